// An HTTP request as the SDK builds it before handing it to the host.
#pragma once

#include <iosfwd>
#include <string>

#include "telvor/core/http/header_map.h"

namespace telvor::http {

enum class Verb : int { GET = 0, POST = 1 };

// "GET" or "POST"; any other value writes nothing.
std::ostream& operator<<(std::ostream& out, Verb verb);

struct Request {
  std::string url;
  Verb verb = Verb::GET;
  HeaderMap headers;
  std::string body;
};

}  // namespace telvor::http
