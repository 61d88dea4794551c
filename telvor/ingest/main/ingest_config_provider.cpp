/*
 * Holds the ingest configuration for one GUID, fetching it through the owner's function when
 * constructed and on each refresh.
 */
#include "telvor/ingest/main/ingest_config_provider.h"

#include <utility>

#include "telvor/core/logging/log.h"

namespace telvor {
namespace {

constexpr const char* kModule = "configprovider";

}  // namespace

IngestConfigProvider::IngestConfigProvider(std::string configGuid, FetchFunction fetch, UpdateFunction update)
    : ConfigProviderBase(kModule, "Update config for configGuid=" + configGuid,
                         "Schedule update for configGuid=" + configGuid, service::config::ingest::defaultConfig(),
                         std::move(update)),
      configGuid(std::move(configGuid)),
      fetchFunction(std::move(fetch)) {
  // The first fetch runs here, so a failing fetch function makes construction fail.
  refresh();
}

IngestConfigProvider::~IngestConfigProvider() {
  TELVOR_SLOG(info, kModule, "In ~IngestConfigProvider");
  stopTimer();
}

// Passes the stored GUID to the owner's fetch function.
IngestConfigProvider::Config IngestConfigProvider::fetch() { return fetchFunction(configGuid); }

}  // namespace telvor
