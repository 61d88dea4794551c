// Bounded reading of JSON into RapidJSON, shared by the installer and the telemetry SDK. Text
// from outside (host events, common data, configurations, service answers, sign-in profiles)
// must not choose how deep the reader, a merge or a writer recurse, so deeper text ends the parse
// and counts as not JSON.
// The same filter refuses a number beyond a double: the reader takes "1844674407e300" as
// infinity, which no writer can put back, so a rewrite of such text would end half written.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstddef>
#include <string>

namespace compat::json {

// Objects and arrays open at once, the root included.
inline constexpr size_t kMaxDepth = 512;

// Forwards the reader's events to `target`; an object or array that would open deeper than
// kMaxDepth, or a number that is not finite, ends the parse (the reader's "terminated" error).
template <class Handler>
class DepthLimit {
 public:
  explicit DepthLimit(Handler& target) : target_(target) {}

  bool Null() { return target_.Null(); }
  bool Bool(bool b) { return target_.Bool(b); }
  bool Int(int i) { return target_.Int(i); }
  bool Uint(unsigned u) { return target_.Uint(u); }
  bool Int64(int64_t i) { return target_.Int64(i); }
  bool Uint64(uint64_t u) { return target_.Uint64(u); }
  bool Double(double d) { return std::isfinite(d) && target_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType length, bool copy) { return target_.RawNumber(s, length, copy); }
  bool String(const char* s, rapidjson::SizeType length, bool copy) { return target_.String(s, length, copy); }
  bool Key(const char* s, rapidjson::SizeType length, bool copy) { return target_.Key(s, length, copy); }
  bool StartObject() { return enter() && target_.StartObject(); }
  bool EndObject(rapidjson::SizeType members) {
    --depth_;
    return target_.EndObject(members);
  }
  bool StartArray() { return enter() && target_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    return target_.EndArray(elements);
  }

 private:
  bool enter() { return ++depth_ <= kMaxDepth; }

  Handler& target_;
  size_t depth_ = 0;
};

// Parses the whole text (RapidJSON's default flags) into `doc` through DepthLimit; the
// document's own parse error stays unset: the result tells.
inline rapidjson::ParseResult parseBounded(const std::string& text, rapidjson::Document& doc) {
  rapidjson::ParseResult result;
  auto fill = [&text, &result](rapidjson::Document& target) {
    rapidjson::MemoryStream bytes(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
    DepthLimit<rapidjson::Document> limited(target);
    rapidjson::Reader reader;
    result = reader.Parse<rapidjson::kParseDefaultFlags>(stream, limited);
    return !result.IsError();
  };
  doc.SetNull();
  doc.Populate(fill);
  return result;
}

}  // namespace compat::json
