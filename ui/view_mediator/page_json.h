// The JSON of the page messages: how built data is written and how page data is read.
#pragma once

#include <string>

#include <json/value.h>

namespace ui {

// The compact form of built message data: no blanks, members in JsonCpp's key order, and a
// line feed at the end, as the page expects.
std::string compactJson(const Json::Value& value);

// Parses page data (comments allowed; member names matched without regard to case); false
// for text that is not JSON.
bool parsePageJson(const std::string& text, Json::Value& out);

// A member read as text: a string unchanged, a number or boolean written out; empty when it
// is missing, null, an array or an object.
std::string memberText(const Json::Value& object, const char* name);

// A member read as a flag: a boolean, or a number that is not zero; anything else is false.
bool memberFlag(const Json::Value& object, const char* name);

}  // namespace ui
