// The handlers that read the identity service's profile answer into a Profile. Only the members
// named in the record count, and only with the JSON type the record expects; everything else is
// skipped without failing the parse.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvor/core/json/array_parser.h"
#include "telvor/core/json/parser.h"
#include "telvor/ingest/event/keyrix_profile.h"

namespace telvor {

// The service-account list: one fresh entry per object element, filled by its own handler;
// elements of any other type add nothing. The list is not emptied first.
template <>
class ArrayParser<service::keyrix::ServiceAccount> : public JsonDefaultParser {
 public:
  explicit ArrayParser(std::vector<service::keyrix::ServiceAccount>* target)
      : JsonDefaultParser(true), target(target) {}
  void onString(const std::string&, const std::string&) override {}
  std::shared_ptr<JsonParser> onObject(const std::string& name) override;

 private:
  std::vector<service::keyrix::ServiceAccount>* target;  // not owned
};

namespace service::keyrix {

// The members of the top-level object. A later duplicate of a string member wins; a second
// list member appends to the first.
class ProfileParser : public JsonDefaultParser {
 public:
  explicit ProfileParser(Profile* target) : target(target) {}
  void onString(const std::string& name, const std::string& value) override;
  std::shared_ptr<JsonParser> onArray(const std::string& name) override;

 private:
  Profile* target;  // not owned
};

}  // namespace service::keyrix
}  // namespace telvor
