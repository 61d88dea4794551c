// The session configuration that the rest of the SDK reads while it runs (one value per lock),
// refreshed every reserved.config.ttl milliseconds from the owner's fetch callback. Each
// adoption applies the configuration's log level and log file parameters to the process-wide
// logger; each periodic refresh then calls the owner's update callback.
#pragma once

#include <functional>
#include <string>

#include "telvor/ingest/service/config/config_provider_base.h"
#include "telvor/ingest/service/config/session_config.h"

namespace telvor {

class SessionConfigProvider final : public ConfigProviderBase<service::config::session::Config> {
 public:
  using Config = service::config::session::Config;
  using FetchCallback = std::function<Config()>;

  // Fetches once and applies the log settings (an exception from `fetch` leaves the
  // constructor); arms nothing and calls no update callback.
  SessionConfigProvider(FetchCallback fetch, UpdateFunction update);
  // Stops the refresh timer before anything it uses goes away.
  ~SessionConfigProvider() override;

  // Whether reserved.identity.accountTypeAllowList holds the account type (compared in lower
  // case); an empty type never is.
  bool isAccountTypeAllowed(const std::string& accountType) const;
  // Whether the domain passes the patterns of reserved.identity.accountTypeDomainAllowList for
  // the account type (lower case): true without an entry, else true at the first pattern that
  // matches the whole domain, false when none does (or the entry has none).
  bool isAccountDomainAllowed(const std::string& accountType, const std::string& domain) const;

 private:
  Config fetch() override;
  // Hands the level and the log file parameters to the installed logger, if any.
  void adopted() override;

  FetchCallback fetchCallback;
};

}  // namespace telvor
