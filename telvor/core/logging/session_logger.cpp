/*
 * Picks the session's log level, letting the environment variable override the configured name,
 * then builds a DefaultLogger at that level, offers it to the global logger slot and starts the
 * global logger.
 */
#include "telvor/core/logging/session_logger.h"

#include <memory>

#include "telvor/core/types/types.h"
#include "telvor/core/utils/string_utils.h"

namespace telvor {

std::string sessionLogLevel(const std::string& configured) {
  std::string level;
  return utils::getEnv("TELVOR_CONFIG_RESERVED_LOG_LEVEL", level) ? level : configured;
}

bool installSessionLogger(const std::string& configuredLevel, DefaultLogger::PurgeCallback purgeCallback) {
  const int level = static_cast<int>(logLevelFromString(sessionLogLevel(configuredLevel)));
  std::unique_ptr<Logger> logger = DefaultLogger::create(level, std::move(purgeCallback));
  setLoggerIfUnset(logger);
  startGlobalLogger();
  // The result is whether setLoggerIfUnset left the local pointer empty; a logger it did not take
  // is destroyed on return.
  return logger == nullptr;
}

}  // namespace telvor
