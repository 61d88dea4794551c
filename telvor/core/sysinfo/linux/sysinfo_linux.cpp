// Hardware probes on Linux: the named machine facts come from /proc and /sys, the serial
// number from DMI, the MAC address from /sys/class/net, the disk size from statvfs.
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "compat/platform/settings.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/sysinfo/linux/probe_files.h"
#include "telvor/core/sysinfo/sysinfo.h"
#include "telvor/core/utils/string_utils.h"

namespace telvor::sysinfo {
namespace {

using detail::probePath;
using detail::readText;

constexpr const char* kModule = "sysinfo";
// GetMACAddress's failure result when no interface answered.
constexpr unsigned kNoInterface = 5;
// The longest serial number the probe accepts, in bytes.
constexpr size_t kSerialLimit = 31;

// The "key : value" records of /proc/cpuinfo, one map entry list per processor.
std::vector<std::vector<std::pair<std::string, std::string>>> cpuInfo() {
  // Parsing starts with one empty record so the first "key : value" line has a place to go; a line
  // without a colon ends the current record only when it holds entries, so a run of blank lines
  // makes no empty records.
  std::vector<std::vector<std::pair<std::string, std::string>>> processors(1);
  std::ifstream in(probePath("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      if (!processors.back().empty()) processors.emplace_back();
      continue;
    }
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    utils::trimRight(key);
    utils::trimLeft(value);
    processors.back().emplace_back(std::move(key), std::move(value));
  }
  // Drops the empty record left after a final blank line or by a missing or unreadable file, so
  // those cases yield an empty list.
  if (processors.back().empty()) processors.pop_back();
  return processors;
}

// Linear scan where the first matching key wins; the pointer refers into `record` and is valid
// only while that record lives.
const std::string* field(const std::vector<std::pair<std::string, std::string>>& record, const char* key) {
  for (const auto& [k, v] : record)
    if (k == key) return &v;
  return nullptr;
}

// Physical cores: distinct (package, core) pairs, or the processors when those are not listed.
bool coreCount(uint64_t& out) {
  // For example, two packages with core ids 0 and 1 and two threads per core give 8 processor
  // records but 4 distinct pairs, so 4; records without a "processor" key are not counted at all.
  std::set<std::pair<std::string, std::string>> cores;
  size_t processors = 0;
  for (const auto& record : cpuInfo()) {
    if (!field(record, "processor")) continue;
    ++processors;
    const std::string* package = field(record, "physical id");
    const std::string* core = field(record, "core id");
    if (package && core) cores.emplace(*package, *core);
  }
  out = cores.empty() ? processors : cores.size();
  return out > 0;
}

// The nominal frequency: cpufreq's maximum, else the clock /proc/cpuinfo reports.
bool cpuFrequency(uint64_t& out) {
  std::string text;
  if (readText("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", text) && !text.empty()) {
    // The file is in kHz, so "3600000" becomes 3600000000 Hz; text that parses to 0 returns false
    // without trying /proc/cpuinfo.
    out = std::strtoull(text.c_str(), nullptr, 10) * 1000;  // kHz
    return out > 0;
  }
  for (const auto& record : cpuInfo())
    if (const std::string* mhz = field(record, "cpu MHz")) {
      // Only the first record that has "cpu MHz" is used: "2400.000" becomes 2400000000 Hz.
      out = static_cast<uint64_t>(std::strtod(mhz->c_str(), nullptr) * 1e6);
      return out > 0;
    }
  return false;
}

bool memorySize(uint64_t& out) {
  std::ifstream in(probePath("/proc/meminfo"));
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  // Reads whitespace-separated key, number and unit triples; "MemTotal: 16384000 kB" gives
  // 16777216000 bytes.
  while (in >> key >> kib >> unit)
    if (key == "MemTotal:") {
      out = kib * 1024;
      return out > 0;
    }
  return false;
}

bool cpuBrand(std::string& out) {
  for (const auto& record : cpuInfo())
    if (const std::string* name = field(record, "model name"); name && !name->empty()) {
      out = *name;
      return true;
    }
  return false;
}

// The DMI product name, trimmed; an empty text counts as a failure.
bool model(std::string& out) { return readText("/sys/class/dmi/id/product_name", out) && !out.empty(); }

// Where each named fact comes from on Linux.
struct NumberFact {
  const char* name;
  bool (*read)(uint64_t&);
};
struct TextFact {
  const char* name;
  bool (*read)(std::string&);
};
// Entries are found by exact name with strcmp, so a name missing from these tables fails and logs
// like a fact that could not be read.
constexpr NumberFact kNumberFacts[] = {
    {"machdep.cpu.core_count", coreCount},
    {"hw.cpufrequency", cpuFrequency},
    {"hw.memsize", memorySize},
};
constexpr TextFact kTextFacts[] = {
    {"machdep.cpu.brand_string", cpuBrand},
    {"hw.model", model},
};

template <class Table, class T>
bool readFact(const Table& table, const char* name, T& out) {
  for (const auto& fact : table)
    if (std::strcmp(fact.name, name) == 0) {
      // Reads into a fresh value so that `out` changes only on success; the break leads to the
      // same error log as an unknown name.
      T value{};
      if (!fact.read(value)) break;
      out = std::move(value);
      return true;
    }
  TELVOR_LOG_FN(error, kModule, "getSysCtl", "Failed to get %s", name);
  return false;
}

// Six bytes from "aa:bb:cc:dd:ee:ff".
bool parseMac(const std::string& text, unsigned char bytes[6]) {
  unsigned values[6];
  char tail = 0;
  // The count is 6 only when nothing follows the sixth pair, since a matched trailing %c makes it
  // 7; the length check of 17 also rejects single-digit pairs such as "0:1:2:3:4:5".
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &values[0], &values[1], &values[2], &values[3],
                  &values[4], &values[5], &tail) != 6 || text.size() != 17)
    return false;
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(values[i]);
  return true;
}

}  // namespace

namespace detail {
namespace {
// The root is read and written only under gRootMutex, so setProbeRoot may be called while probes
// run on other threads.
std::mutex gRootMutex;
std::string gRoot;
}  // namespace

void setProbeRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(gRootMutex);
  gRoot = root;
}

std::string probePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(gRootMutex);
  return gRoot + path;
}

bool readText(const std::string& path, std::string& out) {
  // On an open failure or a stream error `out` is left as it was; otherwise it gets the whole
  // content, trimmed at both ends.
  std::ifstream in(probePath(path), std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  out = text.str();
  utils::trimLeft(out);
  utils::trimRight(out);
  return true;
}

std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error, such as a missing folder, ends the walk with the names gathered so far; the sort
  // makes callers' "first by name" choices independent of directory order.
  for (std::filesystem::directory_iterator it(probePath(path), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace detail

bool getSysCtl(const char* name, uint64_t& out) {
  // Zeroed first, so the number form reports 0 on failure while the text form leaves `out` as it
  // was.
  out = 0;
  return readFact(kNumberFacts, name, out);
}

bool getSysCtl(const char* name, std::string& out) { return readFact(kTextFacts, name, out); }

bool getCpuCoreCount(uint64_t& out) { return getSysCtl("machdep.cpu.core_count", out); }
bool getCpuFrequency(uint64_t& out) { return getSysCtl("hw.cpufrequency", out); }
bool getRamSize(uint64_t& out) { return getSysCtl("hw.memsize", out); }
bool getCpuBrand(std::string& out) { return getSysCtl("machdep.cpu.brand_string", out); }
bool getModel(std::string& out) { return getSysCtl("hw.model", out); }

bool getDiskSize(uint64_t& out) {
  // The Mac's "/" is the system root of the folder mapping.
  struct statvfs fs {};
  // Failure still answers true with out 0, as the header promises for this probe.
  if (::statvfs(compat::Settings::instance().systemRoot().c_str(), &fs) != 0) {
    TELVOR_LOG(error, kModule, "failed to get disk size");
    out = 0;
    return true;
  }
  // f_blocks counts units of f_frsize, so 1000 blocks of 4096 bytes give 4096000 bytes.
  out = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
  return true;
}

bool getSerialNumber(std::string& out) {
  std::string serial;
  // A serial longer than kSerialLimit bytes is treated like a missing one and reported as
  // "unknown".
  if (readText("/sys/class/dmi/id/product_serial", serial) && !serial.empty() && serial.size() <= kSerialLimit) {
    out = serial;
    return true;
  }
  out = "unknown";
  return false;
}

bool getPrimaryMACAddress(std::string& out) {
  out.clear();
  // The first interface by name that is not a loopback and has an Ethernet-style address.
  for (const std::string& name : detail::listFolder("/sys/class/net")) {
    std::string type, address;
    // An interface whose type file cannot be read is not taken for a loopback and may still be
    // chosen.
    if (readText("/sys/class/net/" + name + "/type", type) && type == "772") continue;  // ARPHRD_LOOPBACK
    unsigned char bytes[6];
    // The address is parsed and printed again, so an upper-case text such as "AA:BB:CC:DD:EE:FF"
    // comes out in lower case.
    if (!readText("/sys/class/net/" + name + "/address", address) || !parseMac(address, bytes)) continue;
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    TELVOR_LOG_FN(trace, kModule, "getPrimaryMACAddress", "This system's built-in MAC address is %s", text);
    out = text;
    return true;
  }
  // The same fixed code is logged whether the folder was empty or no interface had a usable
  // address.
  TELVOR_LOG_FN(error, kModule, "getPrimaryMACAddress", "GetMACAddress returned 0x%08x\n", kNoInterface);
  return false;
}

bool isPenTouch(std::string&) { return false; }

bool getConnectionType(std::string&) { return false; }

}  // namespace telvor::sysinfo
