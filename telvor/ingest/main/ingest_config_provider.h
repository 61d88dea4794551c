// The current ingest configuration of one configuration GUID, which every component of an
// ingest instance reads (one value per lock), kept fresh by asking the owner for it again every
// reserved.config.ttl milliseconds.
#pragma once

#include <functional>
#include <string>

#include "telvor/ingest/service/config/config_provider_base.h"
#include "telvor/ingest/service/config/ingest_config.h"

namespace telvor {

class IngestConfigProvider final : public ConfigProviderBase<service::config::ingest::Config> {
 public:
  using Config = service::config::ingest::Config;
  using FetchFunction = std::function<Config(const std::string& configGuid)>;

  // Fetches once (an exception from `fetch` leaves the constructor); arms nothing.
  IngestConfigProvider(std::string configGuid, FetchFunction fetch, UpdateFunction update);
  // Stops the refresh timer before anything it uses goes away.
  ~IngestConfigProvider() override;

  const std::string& guid() const { return configGuid; }

 private:
  Config fetch() override;

  const std::string configGuid;
  FetchFunction fetchFunction;
};

}  // namespace telvor
