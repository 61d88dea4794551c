// The sign-in SDK's feature-flag document on hostile text: parsed, applied to the flag maps and
// asked for flags, as a fetched answer is.
#include <string>

#include "fuzz/fuzz_support.h"
#include "zyn/identity/feature/ZynFeatureManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  orvix::zyn::internal::ZynFeatureManager manager;
  if (manager.ParseFlagsText(fuzz::text(data, size))) {
    manager.RebuildFlagMap();
    manager.IsFlagEnabled("Lib", false);
    manager.HasFlag("CustomizationClientIDs", false);
  }
  return 0;
}
