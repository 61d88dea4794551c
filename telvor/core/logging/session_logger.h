// The logger slot as the SDK's session fills it at start; the session removes the logger with
// resetLogger when it goes away.
#pragma once

#include <string>

#include "telvor/core/logging/default_logger.h"

namespace telvor {

// The level name in force: TELVOR_CONFIG_RESERVED_LOG_LEVEL when set, else `configured`
// (the configuration's reserved.log.level, "info" by default).
std::string sessionLogLevel(const std::string& configured = "info");

// Creates a DefaultLogger at that level with the purge callback, installs it only when no
// logger is installed and starts the installed logger. Answers true when this call installed it.
bool installSessionLogger(const std::string& configuredLevel, DefaultLogger::PurgeCallback purgeCallback);

}  // namespace telvor
