// Log levels of the installer and the text a target prints for each.
#pragma once

namespace zuvu {

constexpr int LOG_LEVEL_TRACE = 10;
constexpr int LOG_LEVEL_DEBUG = 20;
constexpr int LOG_LEVEL_INFO = 30;
constexpr int LOG_LEVEL_WARN = 40;
constexpr int LOG_LEVEL_ERROR = 50;
constexpr int LOG_LEVEL_FATAL = 60;
constexpr int LOG_LEVEL_NONE = 70;

// "TRACE" .. "NONE"; "ALL" for any other value.
const char* logLevelName(int level);

}  // namespace zuvu
