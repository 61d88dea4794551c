// Recognises the sign-in intercept addresses: the address that ends a sign-in flow is parsed,
// never compared by its first characters, so a page elsewhere ("https://<intercept
// host>.other.example/...") can never pass for one.
#pragma once

#include <string>

namespace ui {

// The intercept address a URL was found to be.
enum class InterceptKind {
  kNone,             // another site: an ordinary page of the sign-in flow
  kType3,            // "/type3": the sign-in continues in the type-3 window
  kDelegationStart,  // "/delegation_start"
  kDelegationEnd,    // "/delegation_end"
  kDelegationError,  // "/delegation_error"
  kFavicon,          // "/favicon.ico"
  kOther,            // any other address on the intercept host (the root and its parameters)
};

struct InterceptMatch {
  InterceptKind kind = InterceptKind::kNone;
  std::string query;  // the raw text after "?", without the fragment
};

// Compares the URL's scheme, host and port (default ports filled in, host without regard to
// case) with those of base, and its path with base's path as a leading segment; the rest of
// the path names the kind.
InterceptMatch matchInterceptUrl(const std::string& url, const std::string& base);

// The value of the first query parameter of that name (percent-decoded when asked); empty when
// absent.
std::string queryValue(const std::string& query, const std::string& name, bool decode);

// The URL with every query value dropped ("?code=<hidden>&state=<hidden>"), for log lines: the
// sign-in addresses carry codes and tokens.
std::string urlForLog(const std::string& url);

}  // namespace ui
