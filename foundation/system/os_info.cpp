/*
 * Answers OS questions from compat::Settings' platform facts instead of asking the system, so each
 * bool function here returns true. It also formats an OSVersion as dotted text, optionally with
 * ":" and the bitness, and compares two OSVersion values field by field.
 */
#include "foundation/system/os_info.h"

#include <cstdio>

#include "compat/platform/settings.h"
#include "foundation/strings/string_utils.h"

namespace {
const char* const kOSNamePrefix = "Mac OS";
// The machine name of a 32-bit Intel system.
const char* const kMachine32Bit = "i386";
}  // namespace

bool GetCurrentOSVersion(OSVersion& out) {
  // The platform facts stand in for the process-information object, which always answers.
  const compat::PlatformFacts& facts = compat::Settings::instance().facts();
  out.major = facts.osMajor;
  out.minor = facts.osMinor;
  out.patch = facts.osPatch;
  return true;
}

bool GetCurrentOSName(const OSVersion& version, std::string& out) {
  char buf[96];
  // Each part is cast to long to match %ld, so 10, 15 and 7 give "Mac OS 10.15.7".
  std::snprintf(buf, sizeof buf, "%ld.%ld.%ld", static_cast<long>(version.major), static_cast<long>(version.minor),
                static_cast<long>(version.patch));
  out = std::string(kOSNamePrefix) + " " + buf;
  return true;
}

bool GetCurrentOSBitness(int& out) {
  // Exact comparison: any other machine name, including an empty one, gives 64.
  out = compat::Settings::instance().facts().machine == kMachine32Bit ? 32 : 64;
  return true;
}

bool GetCurrentOSArchitecture(int& out) {
  out = compat::Settings::instance().facts().translated ? kOSArchitectureTranslated : kOSArchitectureNative;
  return true;
}

bool GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& out) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%lld.%lld.%lld", static_cast<long long>(version.major),
                static_cast<long long>(version.minor), static_cast<long long>(version.patch));
  out = buf;
  return true;
}

bool GetOSVersionStringWithBitness(std::string& out, bool withBitness) {
  OSVersion version;
  if (!GetCurrentOSVersion(version)) return false;
  // Its result is not checked, since it always returns true.
  GetOSVersionStringFromOSVersion(version, out);
  if (withBitness) {
    int bitness = 0;
    if (!GetCurrentOSBitness(bitness)) return false;
    // For example "10.15.7" becomes "10.15.7:64".
    out.push_back(':');
    out.append(std::to_string(bitness));
  }
  return true;
}

int StringUtils::compareVersions(const OSVersion& a, const OSVersion& b) {
  const int64_t left[] = {a.major, a.minor, a.patch};
  const int64_t right[] = {b.major, b.minor, b.patch};
  // The first differing field decides: 11.0.0 against 10.15.7 returns 1 at major, and minor and
  // patch are never looked at.
  for (int i = 0; i < 3; ++i) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  return 0;
}
