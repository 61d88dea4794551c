// The enumerations that appear in configuration texts, with their names and lenient parsers.
// Names are matched ignoring ASCII case; an unknown name falls back to a default and logs a
// warning (module "types").
#pragma once

#include <string>

namespace telvor {

enum class Environment : int { prod = 0, stage = 1 };

enum class LogLevel : int { off = 0, always = 1, error = 2, warn = 3, info = 4, debug = 5, trace = 6 };

enum class SourceType : int { host = 0, component = 1 };

enum class SourceCategory : int { DESKTOP = 0, MOBILE = 1, WEB = 2, SERVICE = 3, UNKNOWN = 4 };

enum class Consent : int { default_ = 0, true_ = 1, false_ = 2 };

enum class TriBool : int { false_ = 0, true_ = 1, default_ = -1 };

// "prod" or "stage"; "unknown" for any other value.
std::string environmentToString(Environment value);
// Unknown names give stage.
Environment environmentFromString(const std::string& text);

// "off" .. "trace"; "unknown" for any other value.
std::string logLevelToString(int level);
// Unknown names give error.
LogLevel logLevelFromString(const std::string& text);

// Unknown names give component.
SourceType sourceTypeFromString(const std::string& text);

// "DESKTOP", "MOBILE", "WEB", "SERVICE"; "UNKNOWN" for any other value.
std::string sourceCategoryToString(SourceCategory value);
// Unknown names, "UNKNOWN" itself included, give UNKNOWN.
SourceCategory sourceCategoryFromString(const std::string& text);

// Unknown names give default.
Consent consentFromString(const std::string& text);

// "true", "false"; "default" for any other value.
std::string triBoolToString(TriBool value);
// Unknown names give default.
TriBool triBoolFromString(const std::string& text);

}  // namespace telvor
