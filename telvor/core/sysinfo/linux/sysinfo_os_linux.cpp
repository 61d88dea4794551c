// Facts the installer's platform settings stand in for (architecture, OS version), the
// locale, the display, and the process's own CPU time and resident memory.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "compat/platform/settings.h"
#include "telvor/core/sysinfo/linux/probe_files.h"
#include "telvor/core/sysinfo/sysinfo.h"
#include "telvor/core/utils/string_utils.h"

namespace telvor::sysinfo {
namespace {

struct Family {
  const char* prefix;  // start of the uname machine text
  const char* name;
};
// Machine texts by CPU family; 64-bit machines are listed before their 32-bit prefixes.
constexpr Family kFamilies[] = {
    {"x86_64", "x86"}, {"amd64", "x86"},  {"i386", "x86"},        {"i486", "x86"},   {"i586", "x86"},
    {"i686", "x86"},   {"arm", "ARM"},    {"aarch64", "ARM"},     {"sparc", "SPARC"}, {"ppc", "POWERPC"},
    {"powerpc", "POWERPC"},
};
constexpr const char* k64BitMachines[] = {"x86_64", "amd64", "arm64", "aarch64", "sparc64", "ppc64", "powerpc64"};

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string computeCpuArchitecture() {
  const std::string& machine = compat::Settings::instance().facts().machine;
  std::string family = "unknown";
  for (const Family& f : kFamilies)
    if (startsWith(machine, f.prefix)) {
      family = f.name;
      break;
    }
  std::string bits = "32";
  for (const char* m : k64BitMachines)
    if (startsWith(machine, m)) bits = "64";
  return "Mac-" + family + ":" + bits;
}

bool getCpuArchitecture(std::string& out) {
  static const std::string architecture = computeCpuArchitecture();
  out = architecture;
  return true;
}

bool getOSVersion(std::string& out) {
  const compat::PlatformFacts& facts = compat::Settings::instance().facts();
  out = std::to_string(facts.osMajor) + "." + std::to_string(facts.osMinor) + "." + std::to_string(facts.osPatch);
  return true;
}

bool getLanguage(std::string& out) {
  // The POSIX locale variables in their order of precedence; "en_US" when none names a language.
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (utils::getEnv(name, locale) && !locale.empty()) break;
  locale = locale.substr(0, locale.find_first_of(".@"));
  out = locale.empty() || locale == "C" || locale == "POSIX" ? "en_US" : locale;
  return true;
}

bool getDisplayResolution(std::string& out) {
  // The preferred mode of the first connected display connector, as the kernel lists it.
  for (const std::string& connector : detail::listFolder("/sys/class/drm")) {
    std::string state, modes;
    if (!detail::readText("/sys/class/drm/" + connector + "/status", state) || state != "connected") continue;
    unsigned width = 0, height = 0;
    if (detail::readText("/sys/class/drm/" + connector + "/modes", modes) &&
        std::sscanf(modes.c_str(), "%ux%u", &width, &height) == 2) {
      out = std::to_string(width) + "x" + std::to_string(height);
      return true;
    }
  }
  out = "0x0";
  return true;
}

double getProcessCpuTime() {
  timespec t{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double getMemoryFootprintKB() {
  // The resident set: the second field of statm, in pages.
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

bool isCpuSamplingSupported() { return true; }

bool isMemorySamplingSupported() { return true; }

}  // namespace telvor::sysinfo
