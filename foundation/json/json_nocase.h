// The installer's JSON reading: member names match without regard to ASCII case, and two
// members whose names differ only in case are one member. JsonCpp itself compares exactly,
// as the SDKs in the same process expect, so the installer goes through these helpers.
#pragma once

#include <string>
#include <string_view>

namespace Json {
class Value;
}

namespace zuvu::json {

// Parses `text`; members that differ only in case are folded into one. JsonCpp keeps members
// sorted by name, so of such members the one whose name sorts last byte-wise keeps its value. False, with a reason in `errors` when given, for invalid JSON
// and for text the reader refuses by throwing (nesting deeper than it allows); never throws.
bool parse(const std::string& text, Json::Value& out, std::string* errors = nullptr);

// The member of an object whose name equals `name` ignoring ASCII case; null when the value is
// not an object or has no such member.
const Json::Value* findMember(const Json::Value& object, std::string_view name);
Json::Value* findMember(Json::Value& object, std::string_view name);

// The member's text when it is a string (or a number or bool, as text); `fallback` otherwise.
std::string getString(const Json::Value& object, std::string_view name, const std::string& fallback = "");

// Sets a member, replacing one whose name differs only in case.
void setMember(Json::Value& object, std::string_view name, const Json::Value& value);

// ASCII case-insensitive equality.
bool equalsNoCase(std::string_view a, std::string_view b);

}  // namespace zuvu::json
