// Reading the sign-in services' JSON answers: a document parses or it does not, a member name
// matches without regard to ASCII case (the installer's rule), and a member that is absent or of
// another kind reads as empty, whatever the root is.
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <string_view>

#include "foundation/json/json_nocase.h"
#include "telvor/core/json/utils.h"

namespace signin_client {

// True when text is one JSON value (RapidJSON's default flags). The telemetry layer's reader is
// used so that an answer nested without bound cannot exhaust the stack and a number beyond a
// double cannot make the profile's rewrite stop half way.
inline bool parseJson(const std::string& text, rapidjson::Document& document) {
  return !telvor::json::parseDocument(text, document).IsError();
}

// The member of an object whose name equals `name` ignoring ASCII case, or null when value is no
// object or has no such member. Of members whose names differ only in case, the one whose name
// sorts last byte-wise counts, as in the installer's other JSON reading.
inline rapidjson::Value* findMember(rapidjson::Value& value, const char* name) {
  if (!value.IsObject()) return nullptr;
  rapidjson::Value* found = nullptr;
  std::string_view foundName;
  for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
    const std::string_view memberName(member->name.GetString(), member->name.GetStringLength());
    if (zuvu::json::equalsNoCase(memberName, name) && (!found || memberName >= foundName)) {
      found = &member->value;
      foundName = memberName;
    }
  }
  return found;
}

inline const rapidjson::Value* findMember(const rapidjson::Value& value, const char* name) {
  return findMember(const_cast<rapidjson::Value&>(value), name);
}

// A string member's text; empty when absent or not a string.
inline std::string memberString(const rapidjson::Value& value, const char* name) {
  const rapidjson::Value* member = findMember(value, name);
  return member && member->IsString() ? std::string(member->GetString(), member->GetStringLength()) : std::string();
}

}  // namespace signin_client
