// The telemetry SDK's JSON layer on hostile text: the checks, the typed streaming parse, the
// string-map reader and the merges and builders that take host events, common data and
// service answers. None may crash, and what it accepts must be JSON again.
#include <string>
#include <system_error>
#include <unordered_map>

#include "fuzz/telvor_fuzz_support.h"
#include "telvor/core/json/parser.h"
#include "telvor/core/json/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::telvorScratch();
  namespace json = telvor::json;
  const std::string text = fuzz::text(data, size);

  const bool object = json::validJSON(text);
  const bool value = json::validJSONValue(text);
  if (object && !value) std::abort();  // an object is a value

  json::parse(text, std::make_shared<telvor::JsonDefaultParser>());
  std::unordered_map<std::string, std::string> strings;
  json::parse(text, std::make_shared<telvor::StringMapParser>(&strings));
  try {
    json::toStringMap(text);
  } catch (const std::system_error&) {
  }

  std::string merged = R"({"event":{"type":"click","guid":"g"},"list":[1,2]})";
  json::mergeJSON(merged, text);
  if (!json::validJSON(merged)) std::abort();  // a merge into an object stays an object
  std::string into = text;
  json::mergeJSON(into, R"({"event":{"subtype":"s"}})");
  if (!json::validJSON(into)) std::abort();

  std::string quoted = text;
  json::Document doc;
  json::parseOrQuote(quoted, doc);
  const std::string keyed = json::makeKeyValueJson("k", text);
  if (!keyed.empty() && !json::validJSONValue(keyed)) std::abort();
  json::makeNestedJson("a.\"b.c\".d", text);
  return 0;
}
