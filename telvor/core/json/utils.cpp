/*
 * Text-level JSON helpers over rapidjson documents. Every parse goes through parseDocument and its
 * depth bound, and every built document is turned back into text by valueToString. The check
 * functions share checkText for their warning. mergeJSON validates both inputs, then parses and
 * merges them member by member. The builders either paste strings directly, or build a document
 * and serialize it.
 */
#include "telvor/core/json/utils.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "compat/json/bounded_reader.h"
#include "telvor/core/json/parser.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/types/errors.h"
#include "telvor/core/utils/string_utils.h"

namespace telvor::json {
namespace {

constexpr const char* kModule = "json";

// Parses the whole text; on failure (or a non-object root when `objectOnly`) logs the warning
// of `function` and answers false.
bool checkText(const std::string& text, bool objectOnly, const char* function) {
  Document doc;
  const rapidjson::ParseResult result = parseDocument(text, doc);
  if (!result.IsError() && (!objectOnly || doc.IsObject())) return true;
  TELVOR_SLOG_FN(warn, kModule, function,
                 "invalid json=" << text << " parse err='" << rapidjson::GetParseError_En(result.Code()) << "' at "
                                 << result.Offset());
  return false;
}

void mergeObjects(Value& target, const Value& source, Document::AllocatorType& alloc) {
  // An empty target takes a deep copy of the whole source, even when the source is empty too.
  if (target.ObjectEmpty()) {
    target.CopyFrom(source, alloc);
    return;
  }
  for (auto member = source.MemberBegin(); member != source.MemberEnd(); ++member) {
    // Only the first member of a repeated name is merged into; later duplicates in the target stay
    // as they are.
    auto found = target.FindMember(member->name);  // the first member of that name
    // Against the constant end: two mutable member iterators compare ambiguously in C++20.
    if (found == std::as_const(target).MemberEnd()) {
      target.AddMember(Value(member->name, alloc), Value(member->value, alloc), alloc);
    } else if (found->value.IsObject() && member->value.IsObject()) {
      mergeObjects(found->value, member->value, alloc);
    } else {
      // Example: {"a":{"x":1},"b":[1]} merged with {"a":{"y":2},"b":[2]} gives
      // {"a":{"x":1,"y":2},"b":[2]}.
      found->value.CopyFrom(member->value, alloc);
    }
  }
}

// Text that may be pasted between double quotes as it is.
bool pastesSafely(const std::string& text) {
  for (unsigned char c : text)
    if (c == '"' || c == '\\' || c < 0x20) return false;
  return true;
}

// The segments of a dotted key; dots inside a quoted run do not split.
std::vector<std::string> splitKey(const std::string& key) {
  // Starts with one empty segment, so an empty key or a trailing dot yields an empty segment
  // rather than none.
  std::vector<std::string> segments(1);
  char quote = 0;
  for (char c : key) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '.') {
      segments.emplace_back();
      continue;
    }
    segments.back() += c;
  }
  for (std::string& s : segments)
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  return segments;
}

}  // namespace

rapidjson::ParseResult parseDocument(const std::string& text, Document& doc) {
  return compat::json::parseBounded(text, doc);
}

bool validJSON(const std::string& text) { return checkText(text, true, "validJSON"); }

bool validJSONValue(const std::string& text) { return checkText(text, false, "validJSONValue"); }

bool isValidJson(const std::string& text, Document& doc) { return !parseDocument(text, doc).IsError(); }

bool parseOrQuote(std::string& text, Document& doc) {
  if (isValidJson(text, doc)) return true;
  // Example: hello fails, so text becomes "hello", which parses as a string; text already holding
  // a double quote or backslash can fail both times.
  text = '"' + text + '"';
  return isValidJson(text, doc);
}

std::string valueToString(const Value& value) {
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void mergeJSON(std::string& data, const std::string& extra) {
  if (!validJSON(data)) {
    TELVOR_SLOG(warn, kModule, "invalid json data=" << data);
    data = "{}";
  }
  if (!validJSON(extra)) {
    TELVOR_SLOG(warn, kModule, "invalid json extra=" << extra);
    return;
  }
  // Both texts passed validJSON above, so these parse results are not examined.
  Document target;
  parseDocument(data, target);
  Document source;
  parseDocument(extra, source);
  mergeObjects(target, source, target.GetAllocator());
  data = valueToString(target);
}

std::string pairToJson(const std::string& key, const std::string& value) {
  if (!pastesSafely(key) || !pastesSafely(value))
    throw std::system_error(telvor_error::invalid_argument, "attribute needs escaping");
  return '"' + key + "\":\"" + value + '"';
}

std::string objectFromPairs(const std::unordered_map<std::string, std::string>& pairs) {
  std::string text = "{";
  for (const auto& [key, value] : pairs) {
    // A size above 1 means a pair already follows the opening brace.
    if (text.size() > 1) text += ',';
    text += pairToJson(key, value);
  }
  return text + '}';
}

std::string makeNestedJson(std::string key, std::string value) {
  if (!validJSONValue(value)) value = '"' + value + '"';
  utils::trimLeft(key);
  utils::trimRight(key);
  if (key.empty()) return value;
  const std::vector<std::string> segments = splitKey(key);
  // Wraps from the last segment outwards: "a.b" with 5 gives {"b":5}, then {"a":{"b":5}}; segments
  // are pasted without escaping.
  for (auto s = segments.rbegin(); s != segments.rend(); ++s) value = "{\"" + *s + "\":" + value + '}';
  return value;
}

std::string makeKeyValueJson(std::string key, std::string value) {
  // parseOrQuote may quote the copy; an empty key returns the original, unquoted value.
  std::string copy = value;
  Document parsed;
  if (!parseOrQuote(copy, parsed)) return "";
  if (key.empty()) return parsed.IsObject() ? value : "";
  Document out(rapidjson::kObjectType);
  auto& alloc = out.GetAllocator();
  // Value(parsed, alloc) deep-copies the parsed document into the output's allocator, since parsed
  // owns its own memory.
  out.AddMember(Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), alloc), Value(parsed, alloc), alloc);
  return valueToString(out);
}

std::unordered_map<std::string, std::string> toStringMap(const std::string& text) {
  // validJSON rejects a non-object with a warning first; the handler parse alone would throw
  // inside the handler and return code 18.
  if (!validJSON(text)) throw std::system_error(telvor_error::invalid_json);
  std::unordered_map<std::string, std::string> map;
  const std::error_code ec = parse(text, std::make_shared<StringMapParser>(&map));
  if (ec) throw std::system_error(ec);
  return map;
}

}  // namespace telvor::json
