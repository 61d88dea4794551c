// Which set of services the SDK talks to: development (1), stage (2) or production (5). The
// application states it, or leaves it to the machine-wide "ZYN_ENVIRONMENT" override (the process
// environment, then a file in the machine's temporary folder, then a file in the maker's
// Application Support folder). Nothing here keeps state or logs.
#pragma once

#include <cstdint>
#include <string>

namespace orvix::zyn {

using ZynEnvironment = int32_t;

enum ZynEnvironmentValue : ZynEnvironment {
  kEnvironmentDevelopment = 1,
  kEnvironmentStage = 2,
  kEnvironmentDevelopmentAlias = 3,  // treated as development
  kEnvironmentStageAlias = 4,        // treated as stage
  kEnvironmentProduction = 5,
  kEnvironmentNotSpecified = 6,      // read the override setting
};

// 1-5 map to 1, 2, 1, 2, 5; every other value to 5.
ZynEnvironment NormalizeEnvironment(ZynEnvironment environment);

// True, with `environment` written, when a source names an environment (a non-blank text, known
// or not); false, `environment` untouched, when none does. Each call reads the sources again.
bool ReadEnvironmentSetting(ZynEnvironment& environment);

// Trims blanks (the space character only), upper-cases and maps the text; `found` and
// `environment` are set only when the trimmed text is not empty.
void ParseEnvironmentName(const std::string& text, bool& found, ZynEnvironment& environment);

// "DEV", "QA" 1; "STAGE", "STG", "PPD" 2; anything else 5. Whole-text comparison.
ZynEnvironment EnvironmentFromName(const std::string& upperCaseName);

// The first line of the file `settingName` in the maker's machine-wide Application Support
// folder. False, `text` emptied, when the folder or the file is not there.
bool ReadEnvironmentFromConfigFile(const std::string& settingName, std::string& text);

}  // namespace orvix::zyn
