// The telemetry SDK's event validator on hostile event texts, with the built-in attribute
// rules: it completes or refuses an event (a std::system_error), never crashes, and an event
// it accepts comes back as a JSON object.
#include <string>
#include <system_error>

#include "fuzz/telvor_fuzz_support.h"
#include "telvor/core/json/utils.h"
#include "telvor/ingest/event/event_validator.h"
#include "telvor/ingest/main/ingest_config_provider.h"

namespace {

telvor::IngestConfigProvider& provider() {
  // Never deleted: its timer engine must outlive every input.
  static auto* made = new telvor::IngestConfigProvider(
      "fuzz-guid", [](const std::string&) { return telvor::service::config::ingest::defaultConfig(); }, nullptr);
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::telvorScratch();
  const telvor::EventValidator validator(provider());
  std::string event = fuzz::text(data, size);
  try {
    validator.validate(event, 1);
  } catch (const std::system_error&) {
    return 0;
  }
  if (!telvor::json::validJSON(event)) std::abort();
  return 0;
}
