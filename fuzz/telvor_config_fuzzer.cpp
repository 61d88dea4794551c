// The telemetry SDK's configuration documents on hostile text: the ingest configuration (with
// its validation rules, whose patterns are compiled) and the session configuration, each read
// into an empty configuration and over the built-in one. Reading keeps what parsed and never
// throws.
#include <string>

#include "fuzz/telvor_fuzz_support.h"
#include "telvor/ingest/service/config/ingest_config.h"
#include "telvor/ingest/service/config/session_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::telvorScratch();
  namespace config = telvor::service::config;
  const std::string text = fuzz::text(data, size);

  config::ingest::Config ingest(text);
  static const config::ingest::Config builtInIngest = config::ingest::defaultConfig();
  config::ingest::Config overIngest = builtInIngest;
  overIngest.overwriteWith(text);

  config::session::Config session(text);
  static const config::session::Config builtInSession = config::session::defaultConfig();
  config::session::Config overSession = builtInSession;
  overSession.overwriteWith(text);
  return 0;
}
