#include "telvor/service/keyrix/profile_parser.h"

namespace telvor {
namespace service {
namespace {

class ServiceAccountParser : public JsonDefaultParser {
 public:
  explicit ServiceAccountParser(keyrix::ServiceAccount* target) : target(target) {}
  void onString(const std::string& name, const std::string& value) override {
    if (name == "ident")
      target->ident = value;
    else if (name == "serviceCode")
      target->serviceCode = value;
    else if (name == "serviceLevel")
      target->serviceLevel = value;
    else if (name == "serviceStatus")
      target->serviceStatus = value;
  }

 private:
  keyrix::ServiceAccount* target;  // not owned
};

}  // namespace

namespace keyrix {

void ProfileParser::onString(const std::string& name, const std::string& value) {
  if (name == "account_type")
    target->account_type = value;
  else if (name == "userId")
    target->userId = value;
  else if (name == "name")
    target->name = value;
  else if (name == "mrktPerm")
    target->mrktPerm = value;
  else if (name == "mrktPermEmail")
    target->mrktPermEmail = value;
  else if (name == "email")
    target->email = value;
}

std::shared_ptr<JsonParser> ProfileParser::onArray(const std::string& name) {
  if (name == "preferred_languages") return std::make_shared<ArrayParser<std::string>>(&target->preferred_languages);
  if (name == "serviceAccounts") return std::make_shared<ArrayParser<ServiceAccount>>(&target->serviceAccounts);
  return JsonDefaultParser::onArray(name);
}

}  // namespace keyrix
}  // namespace service

std::shared_ptr<JsonParser> ArrayParser<service::keyrix::ServiceAccount>::onObject(const std::string&) {
  // The handler of an element is dropped when its object ends, before the next element is
  // read, so the pointer to the last entry stays valid while it is used.
  target->emplace_back();
  return std::make_shared<service::ServiceAccountParser>(&target->back());
}

}  // namespace telvor
