// The sign-in SDK's property-list reader (preference files any process of the user may write) on
// hostile bytes: loaded from a file, then every value asked for its text, number and truth.
#include <string>

#include "fuzz/fuzz_support.h"
#include "zyn/platform/os/PropertyList.h"

using namespace orvix::zyn;

namespace {

void Visit(const PlistValue& value, int depth, int& visits) {
  if (++visits > 4096 || depth > 64) return;
  value.TextForm();
  value.IntValue();
  value.BoolValue();
  if (const auto* array = std::get_if<PlistArray>(&value.value)) {
    for (const PlistValue& item : *array) Visit(item, depth + 1, visits);
  } else if (const auto* dictionary = std::get_if<PlistDictionary>(&value.value)) {
    for (const auto& [name, item] : *dictionary) Visit(item, depth + 1, visits);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratch() + "/fuzz.plist";
  fuzz::writeFile(path, data, size);
  PlistDictionary dictionary;
  if (!LoadPropertyListDictionary(path, dictionary)) return 0;
  int visits = 0;
  for (const auto& [name, value] : dictionary) Visit(value, 0, visits);
  return 0;
}
