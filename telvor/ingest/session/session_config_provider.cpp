/*
 * Wraps the base provider for the session configuration. It starts from the built-in configuration
 * and fetches through the owner's callback. On each adoption it pushes the log settings to the
 * logger, and it answers the account checks from the identity lists inside read.
 */
#include "telvor/ingest/session/session_config_provider.h"

#include <algorithm>
#include <utility>

#include <boost/regex.hpp>

#include "telvor/core/http/header_map.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/logging/logger.h"

namespace telvor {
namespace {

constexpr const char* kModule = "session.configprovider";

}  // namespace

SessionConfigProvider::SessionConfigProvider(FetchCallback fetch, UpdateFunction update)
    : ConfigProviderBase(kModule, "Update session config", "Schedule update for session config",
                         service::config::session::defaultConfig(), std::move(update)),
      fetchCallback(std::move(fetch)) {
  // The first fetch happens here, so a throwing or empty callback makes construction fail.
  refresh();
}

SessionConfigProvider::~SessionConfigProvider() {
  TELVOR_SLOG(info, kModule, "In ~SessionConfigProvider");
  stopTimer();
}

SessionConfigProvider::Config SessionConfigProvider::fetch() { return fetchCallback(); }

void SessionConfigProvider::adopted() {
  Logger* logger = detail::currentLogger();
  if (!logger) return;
  int level = 0;
  Logger::FileParams params;
  // Copying the values out inside read lets the logger calls below run after read has returned.
  read([&](const Config& c) {
    level = static_cast<int>(c.reserved.log.level);
    params.prefix = c.reserved.log.prefix;
    params.rotationSize = c.reserved.filerotation.logFileRotationSize;
    params.folderSize = c.reserved.filerotation.logFolderSize;
    params.retentionPeriod = c.reserved.filerotation.logFileRetentionPeriod;
  });
  logger->setLevel(level);
  logger->setLogFileParams(params);
}

bool SessionConfigProvider::isAccountTypeAllowed(const std::string& accountType) const {
  // Lower-cased because the list's parser stores every entry in lower case.
  const std::string type = http::toLower(accountType);
  return read([&](const Config& c) {
    const std::vector<std::string>& list = c.reserved.identity.accountTypeAllowList;
    return std::find(list.begin(), list.end(), type) != list.end();
  });
}

bool SessionConfigProvider::isAccountDomainAllowed(const std::string& accountType, const std::string& domain) const {
  const std::string type = http::toLower(accountType);
  return read([&](const Config& c) {
    const auto& map = c.reserved.identity.accountTypeDomainAllowList;
    const auto entry = map.find(type);
    // No entry for the type means its domain is not restricted.
    if (entry == map.end()) return true;
    // regex_match requires the whole domain to match, and the domain is not lower-cased, so
    // whether case matters depends on the patterns; an empty pattern list gives false.
    return std::any_of(entry->second.begin(), entry->second.end(),
                       [&](const boost::regex& pattern) { return boost::regex_match(domain, pattern); });
  });
}

}  // namespace telvor
