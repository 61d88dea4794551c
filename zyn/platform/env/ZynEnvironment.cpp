/*
 * Works out which environment the SDK uses. Numeric values are folded onto development, stage or
 * production. The override setting is looked up in the process environment, then a
 * temporary-folder file, then the Application Support file, and the first non-blank text wins.
 * That text is trimmed of spaces, upper-cased and matched against a fixed name table, and an
 * unknown name falls to production.
 */
#include "zyn/platform/env/ZynEnvironment.h"

#include <algorithm>
#include <cctype>

#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn {
namespace {

// Indexed by value minus one, so 3 becomes development and 4 becomes stage.
constexpr ZynEnvironment kNormalized[] = {kEnvironmentDevelopment, kEnvironmentStage, kEnvironmentDevelopment,
                                          kEnvironmentStage, kEnvironmentProduction};

struct NamedEnvironment {
  const char* name;
  ZynEnvironment environment;
};

constexpr NamedEnvironment kNames[] = {
    {"DEV", kEnvironmentDevelopment}, {"STAGE", kEnvironmentStage}, {"STG", kEnvironmentStage},
    {"QA", kEnvironmentDevelopment},  {"PPD", kEnvironmentStage},   {"PROD", kEnvironmentProduction},
};

// A source counts when its text is not blank; the text then decides, recognised or not.
bool Decides(const std::string& text, ZynEnvironment& environment) {
  bool found = false;
  ParseEnvironmentName(text, found, environment);
  return found;
}

}  // namespace

ZynEnvironment NormalizeEnvironment(ZynEnvironment environment) {
  // Out-of-range values, including 0 and 6 (not specified), fall to production.
  if (environment < 1 || environment > 5) return kEnvironmentProduction;
  return kNormalized[environment - 1];
}

bool ReadEnvironmentSetting(ZynEnvironment& environment) {
  std::string text;
  // A blank or unreadable source falls through to the next one, but a non-blank unknown name stops
  // the search with production.
  if (OSUtils::GetEnv(kEnvironmentOverrideName, text) && Decides(text, environment)) return true;
  text.clear();
  if (OSUtils::ReadTmpFileValue(kEnvironmentOverrideName, text) && Decides(text, environment)) return true;
  text.clear();
  return ReadEnvironmentFromConfigFile(kEnvironmentOverrideName, text) && Decides(text, environment);
}

void ParseEnvironmentName(const std::string& text, bool& found, ZynEnvironment& environment) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return;
  // Example: "  qa " trims to "qa", upper-cases to "QA" and maps to development.
  std::string name = text.substr(first, text.find_last_not_of(' ') - first + 1);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  found = true;
  environment = EnvironmentFromName(name);
}

ZynEnvironment EnvironmentFromName(const std::string& upperCaseName) {
  for (const NamedEnvironment& entry : kNames) {
    if (upperCaseName == entry.name) return entry.environment;
  }
  return kEnvironmentProduction;
}

bool ReadEnvironmentFromConfigFile(const std::string& settingName, std::string& text) {
  text.clear();
  std::string folder;
  if (OSUtils::GetMakerAppSupportFolder(folder) != 0) return false;
  if (!FileHandlingUtilsWithLocking::ReadFileContents(folder + settingName, text, kSmallFileLimit)) return false;
  // Keeps only the first line; with no newline, find returns npos and min keeps the whole text.
  text.erase(std::min(text.find('\n'), text.size()));
  return true;
}

}  // namespace orvix::zyn
