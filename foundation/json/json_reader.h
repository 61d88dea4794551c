// The installer's reading of JSON documents whose text it rewrites (the sign-in services' answers
// and the user profile): a document parses or it does not, within the bound every reader of
// outside text keeps (compat/json/bounded_reader.h), and member names match as the installer's
// other JSON rules match them (json_nocase.h): without regard to ASCII case.
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <string_view>

namespace zuvu::json {

// True when text is one JSON value (RapidJSON's default flags) nested no deeper than the bound
// and without a number beyond a double; `document` holds it then.
bool parseDocument(const std::string& text, rapidjson::Document& document);

// The member of an object whose name equals `name` ignoring ASCII case, or null when value is no
// object or has no such member. Of members whose names differ only in case, the one whose name
// sorts last byte-wise counts, as parse (json_nocase.h) keeps it.
rapidjson::Value* findMember(rapidjson::Value& value, std::string_view name);
const rapidjson::Value* findMember(const rapidjson::Value& value, std::string_view name);

// A string member's text; empty when absent or not a string.
std::string memberString(const rapidjson::Value& value, std::string_view name);

}  // namespace zuvu::json
