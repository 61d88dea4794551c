// Checks, merges and builders over JSON text. Events, common attributes and configuration
// fragments travel through the SDK as text; these functions keep that text well formed.
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <unordered_map>

namespace telvor::json {

using Document = rapidjson::Document;
using Value = rapidjson::Value;

// Parses the whole text into `doc` (the document's own parse error stays unset: the result
// tells). Nesting deeper than kMaxDepth (compat/json/bounded_reader.h) ends the parse with the
// reader's "terminated" error, so every value this layer parses can be walked without
// exhausting the stack.
rapidjson::ParseResult parseDocument(const std::string& text, Document& doc);

// True when the text parses and its root is an object; logs a warning otherwise.
bool validJSON(const std::string& text);
// True when the text parses, whatever its root; logs a warning otherwise.
bool validJSONValue(const std::string& text);
// Parses into the caller's document and reports success; never logs.
bool isValidJson(const std::string& text, Document& doc);
// Parses `text` into `doc`; when that fails, quotes `text` in place and parses again.
// True when one of the two parses succeeded.
bool parseOrQuote(std::string& text, Document& doc);

// A string's characters (unquoted, unescaped); any other value's compact JSON text.
std::string valueToString(const Value& value);

// Replaces `data` by the merge of `extra` into it: members of `extra` are added or replace
// those of `data`, objects merge member by member, arrays and scalars of `extra` win. Text
// that is not a JSON object counts as "{}" for `data` and is ignored for `extra`.
void mergeJSON(std::string& data, const std::string& extra);

// One "key":"value" pair. Throws std::system_error (telvor_error invalid_argument) when the
// key or the value holds a double quote, a backslash or a control character, since they are
// pasted without escaping and could otherwise smuggle in members.
std::string pairToJson(const std::string& key, const std::string& value);
// An object of string members in the map's iteration order ("{}" when empty); throws as
// pairToJson does.
std::string objectFromPairs(const std::unordered_map<std::string, std::string>& pairs);

// Nested objects along a dotted key ("a.b" and 5 give {"a":{"b":5}}); a segment in quotes
// may hold dots. A value that is not JSON becomes a string.
std::string makeNestedJson(std::string key, std::string value);

// {"key": value} with the value parsed as JSON or else taken as a string; an empty key
// answers the value itself when it is an object. Empty on failure.
std::string makeKeyValueJson(std::string key, std::string value);

// The top-level string members of a JSON object, the first of equal names winning. Throws
// std::system_error: telvor_error invalid_json for text that is not an object, or the
// "json_error" code of a failed parse.
std::unordered_map<std::string, std::string> toStringMap(const std::string& text);

}  // namespace telvor::json
