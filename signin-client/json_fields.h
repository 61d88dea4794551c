// Reading the sign-in services' JSON answers: a document parses or it does not, and a member
// that is absent or of another kind reads as empty, whatever the root is.
#pragma once

#include <rapidjson/document.h>

#include <string>

namespace signin_client {

// True when text is one JSON value (RapidJSON's default flags).
inline bool parseJson(const std::string& text, rapidjson::Document& document) {
  document.Parse(text.c_str(), text.size());
  return !document.HasParseError();
}

// The member of an object, or null when value is no object or has no such member.
inline const rapidjson::Value* findMember(const rapidjson::Value& value, const char* name) {
  if (!value.IsObject()) return nullptr;
  const auto found = value.FindMember(name);
  return found == value.MemberEnd() ? nullptr : &found->value;
}

// A string member's text; empty when absent or not a string.
inline std::string memberString(const rapidjson::Value& value, const char* name) {
  const rapidjson::Value* member = findMember(value, name);
  return member && member->IsString() ? std::string(member->GetString(), member->GetStringLength()) : std::string();
}

}  // namespace signin_client
