// The telemetry SDK's readers of the identity service's profile answer and of the privacy
// tracking-flag answer, on hostile text: members of the wrong type are skipped, nothing crashes.
#include <string>

#include "fuzz/telvor_fuzz_support.h"
#include "telvor/core/json/parser.h"
#include "telvor/service/keyrix/profile_parser.h"
#include "telvor/service/quor/tracking_flag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::telvorScratch();
  const std::string text = fuzz::text(data, size);

  telvor::service::keyrix::Profile profile;
  telvor::json::parse(text, std::make_shared<telvor::service::keyrix::ProfileParser>(&profile));

  telvor::service::quor::TrackingFlag flag;
  telvor::json::parse(text, std::make_shared<telvor::service::quor::TrackingFlagParser>(&flag));
  telvor::service::quor::isOptOut(flag);
  return 0;
}
