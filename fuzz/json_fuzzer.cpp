// The installer's case-insensitive JSON helper on hostile text: parsed (never throwing), then
// every member looked up by a name of other case and read as text.
#include <json/json.h>

#include <string>

#include "foundation/json/json_nocase.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr int kMaxVisits = 4096;

std::string otherCase(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void visit(Json::Value& value, int& visits) {
  if (++visits > kMaxVisits) return;
  if (value.isArray()) {
    for (auto& item : value) visit(item, visits);
    return;
  }
  if (!value.isObject()) return;
  for (const std::string& name : value.getMemberNames()) {
    const std::string other = otherCase(name);
    if (!zuvu::json::findMember(value, other)) std::abort();  // a member must be found in any case
    zuvu::json::getString(value, other, "fallback");
    if (Json::Value* member = zuvu::json::findMember(value, other)) visit(*member, visits);
  }
  zuvu::json::setMember(value, "ADDED", Json::Value("x"));
  if (zuvu::json::getString(value, "added") != "x") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  Json::Value root;
  std::string errors;
  if (!zuvu::json::parse(fuzz::text(data, size), root, &errors)) return 0;
  int visits = 0;
  visit(root, visits);
  return 0;
}
