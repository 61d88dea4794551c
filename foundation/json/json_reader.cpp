/*
 * Parses outside text through the bounded reader and finds object members without regard to ASCII
 * case. memberString builds on findMember, and the non-const findMember reuses the const scan, so
 * every lookup follows one rule.
 */
#include "foundation/json/json_reader.h"

#include "compat/json/bounded_reader.h"
#include "foundation/json/json_nocase.h"

namespace zuvu::json {

bool parseDocument(const std::string& text, rapidjson::Document& document) {
  return !compat::json::parseBounded(text, document).IsError();
}

const rapidjson::Value* findMember(const rapidjson::Value& value, std::string_view name) {
  if (!value.IsObject()) return nullptr;
  const rapidjson::Value* found = nullptr;
  std::string_view foundName;
  for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
    const std::string_view memberName(member->name.GetString(), member->name.GetStringLength());
    // Of case-insensitive matches, the name sorting last byte-wise wins, and >= lets a later equal
    // name replace an earlier one: between "Id" and "ID", "Id" wins since 'd' sorts after 'D'.
    if (equalsNoCase(memberName, name) && (!found || memberName >= foundName)) {
      found = &member->value;
      foundName = memberName;
    }
  }
  return found;
}

rapidjson::Value* findMember(rapidjson::Value& value, std::string_view name) {
  return const_cast<rapidjson::Value*>(findMember(static_cast<const rapidjson::Value&>(value), name));
}

std::string memberString(const rapidjson::Value& value, std::string_view name) {
  const rapidjson::Value* member = findMember(value, name);
  return member && member->IsString() ? std::string(member->GetString(), member->GetStringLength()) : std::string();
}

}  // namespace zuvu::json
