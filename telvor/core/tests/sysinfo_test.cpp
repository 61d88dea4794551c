/*
 * Tests the sysinfo probes against controlled inputs: fixture /proc and /sys trees through the
 * probe root, platform facts and the system root through compat::Settings, and locale variables
 * through the environment, with log output captured where the tests check it. Each override is
 * undone at the end of its test (the probe root reset to "", Settings reset, variables restored)
 * so later tests see the defaults again.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "compat/platform/settings.h"
#include "telvor/core/sysinfo/sysinfo.h"
#include "test_support.h"

namespace telvor {
namespace {

using test::ScopedCapture;
using test::ScratchDir;

// Points the probes at a fixture tree of /proc and /sys for the life of a test.
class ProbeRoot {
 public:
  // The probes read under this scratch folder until the destructor sets the root back to "".
  ProbeRoot() { sysinfo::detail::setProbeRoot(dir.path()); }
  ~ProbeRoot() { sysinfo::detail::setProbeRoot(""); }
  // Drops the leading '/', so "/proc/cpuinfo" lands at dir/proc/cpuinfo; paths must therefore
  // start with '/'.
  void write(const std::string& path, const std::string& text) { dir.write(path.substr(1), text); }
  ScratchDir dir;
};

// Restores an environment variable at the end of a test.
class ScopedEnv {
 public:
  // A null value unsets the variable; the old value is copied first because setenv may overwrite
  // the storage getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // A variable that was absent before is unset again rather than set to "". name_ is only a
  // pointer, so the name must outlive this object.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Kept as a pointer, which is enough for the string literals passed here.
  const char* name_;
  std::optional<std::string> old_;
};

// Four processors share physical id 0 with core ids 0,1,0,1, so they count as two cores; the first
// two report 2400.000 MHz and the last two 1200.000, and the test expects 2400000000 Hz.
constexpr const char* kCpuInfo =
    "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\nmodel name\t: Test CPU @ 2.40GHz\ncpu MHz\t\t: 2400.000\n\n"
    "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\nmodel name\t: Test CPU @ 2.40GHz\ncpu MHz\t\t: 2400.000\n\n"
    "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\nmodel name\t: Test CPU @ 2.40GHz\ncpu MHz\t\t: 1200.000\n\n"
    "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\nmodel name\t: Test CPU @ 2.40GHz\ncpu MHz\t\t: 1200.000\n\n";

TEST(Sysinfo, ArchitectureAndOSVersionFollowThePlatformFacts) {
  compat::PlatformFacts& facts = compat::Settings::instance().mutableFacts();
  struct Case {
    const char* machine;
    const char* text;
  };
  // Each machine string must map to its text; "mips" is not recognised and gives "unknown" with a
  // 32-bit width.
  const Case cases[] = {
      {"x86_64", "Mac-x86:64"},  {"i686", "Mac-x86:32"},      {"arm64", "Mac-ARM:64"},
      {"aarch64", "Mac-ARM:64"}, {"armv7l", "Mac-ARM:32"},    {"sparc64", "Mac-SPARC:64"},
      {"ppc", "Mac-POWERPC:32"}, {"mips", "Mac-unknown:32"},
  };
  for (const Case& c : cases) {
    facts.machine = c.machine;
    EXPECT_EQ(sysinfo::computeCpuArchitecture(), c.text);
  }
  facts.osMajor = 10;
  facts.osMinor = 15;
  facts.osPatch = 7;
  std::string version;
  EXPECT_TRUE(sysinfo::getOSVersion(version));
  EXPECT_EQ(version, "10.15.7");
  // Restores the default facts, which the last check relies on.
  compat::Settings::instance().reset();

  std::string architecture;
  EXPECT_TRUE(sysinfo::getCpuArchitecture(architecture));
  EXPECT_EQ(architecture, "Mac-x86:64");  // the default facts describe an Intel Mac
}

TEST(Sysinfo, MachineFactsFromProcAndSys) {
  ScopedCapture capture;
  ProbeRoot root;
  root.write("/proc/cpuinfo", kCpuInfo);
  root.write("/proc/meminfo", "MemTotal:       16384000 kB\nMemFree:         1000 kB\n");
  root.write("/sys/class/dmi/id/product_name", "TestModel1,1\n");
  root.write("/sys/class/dmi/id/product_serial", "SN0123456789\n");
  // Type 772 marks lo as loopback, which the MAC probe skips; its all-zero address must not be
  // picked.
  root.write("/sys/class/net/lo/type", "772\n");
  root.write("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
  root.write("/sys/class/net/wlan0/type", "1\n");
  root.write("/sys/class/net/wlan0/address", "11:22:33:44:55:66\n");
  root.write("/sys/class/net/eth0/type", "1\n");
  root.write("/sys/class/net/eth0/address", "AA:BB:CC:0D:EE:FF\n");

  uint64_t n = 0;
  EXPECT_TRUE(sysinfo::getCpuCoreCount(n));
  EXPECT_EQ(n, 2u);  // four processors on two cores
  EXPECT_TRUE(sysinfo::getCpuFrequency(n));
  EXPECT_EQ(n, 2400000000u);
  // Once cpufreq's maximum exists it wins over cpuinfo: 3100000 kHz × 1000 = 3100000000 Hz.
  root.write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3100000\n");
  EXPECT_TRUE(sysinfo::getCpuFrequency(n));
  EXPECT_EQ(n, 3100000000u);
  EXPECT_TRUE(sysinfo::getRamSize(n));
  // MemTotal is in kB, so 16384000 × 1024 bytes.
  EXPECT_EQ(n, 16384000ull * 1024);

  std::string text;
  EXPECT_TRUE(sysinfo::getCpuBrand(text));
  EXPECT_EQ(text, "Test CPU @ 2.40GHz");
  EXPECT_TRUE(sysinfo::getModel(text));
  EXPECT_EQ(text, "TestModel1,1");
  EXPECT_TRUE(sysinfo::getSerialNumber(text));
  EXPECT_EQ(text, "SN0123456789");
  EXPECT_TRUE(sysinfo::getPrimaryMACAddress(text));
  // The address comes back lowercased.
  EXPECT_EQ(text, "aa:bb:cc:0d:ee:ff");
  EXPECT_TRUE(capture->has("This system's built-in MAC address is aa:bb:cc:0d:ee:ff", LogLevel::trace));
  EXPECT_EQ(capture->count(static_cast<int>(LogLevel::error)), 0u);
}

TEST(Sysinfo, MissingFactsAnswerFalseAndLog) {
  ScopedCapture capture;
  ProbeRoot root;
  root.write("/proc/cpuinfo", "processor\t: 0\n");  // no clock, no brand
  root.write("/sys/class/net/lo/type", "772\n");
  root.write("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
  // 32 bytes with no newline, over the serial's length limit.
  root.write("/sys/class/dmi/id/product_serial", std::string(32, 'S'));

  // A sentinel that failing probes must not depend on.
  uint64_t n = 99;
  EXPECT_FALSE(sysinfo::getCpuFrequency(n));
  test::Record line;
  ASSERT_TRUE(capture->find("Failed to get hw.cpufrequency", &line, static_cast<int>(LogLevel::error)));
  EXPECT_EQ(line.function, "getSysCtl");
  EXPECT_FALSE(sysinfo::getRamSize(n));
  EXPECT_TRUE(capture->has("Failed to get hw.memsize", LogLevel::error));
  EXPECT_FALSE(sysinfo::getSysCtl("no.such.fact", n));
  std::string text = "old";
  EXPECT_FALSE(sysinfo::getCpuBrand(text));
  // A failed brand probe leaves the output untouched, while a failed serial probe writes
  // "unknown".
  EXPECT_EQ(text, "old");
  EXPECT_FALSE(sysinfo::getModel(text));

  EXPECT_FALSE(sysinfo::getSerialNumber(text));  // 32 bytes is too long
  EXPECT_EQ(text, "unknown");
  root.write("/sys/class/dmi/id/product_serial", "");
  EXPECT_FALSE(sysinfo::getSerialNumber(text));
  EXPECT_EQ(text, "unknown");

  EXPECT_FALSE(sysinfo::getPrimaryMACAddress(text));  // only a loopback
  EXPECT_EQ(text, "");
  EXPECT_TRUE(capture->find("GetMACAddress returned 0x00000005\n", &line, static_cast<int>(LogLevel::error)));

  // The root now points at a folder that does not exist, so every read fails; the ProbeRoot
  // destructor still resets it.
  sysinfo::detail::setProbeRoot(root.dir.sub("nothing"));
  EXPECT_FALSE(sysinfo::getCpuCoreCount(n));
  EXPECT_FALSE(sysinfo::getSerialNumber(text));
  EXPECT_EQ(text, "unknown");
  EXPECT_FALSE(sysinfo::getPrimaryMACAddress(text));
}

TEST(Sysinfo, DiskSizeOfTheSystemRoot) {
  ScopedCapture capture;
  ScratchDir dir;
  compat::Settings::instance().setSystemRoot(dir.path());
  uint64_t size = 0;
  EXPECT_TRUE(sysinfo::getDiskSize(size));
  EXPECT_GT(size, 0u);
  // A missing root still answers true, but with size 0 and an error logged.
  compat::Settings::instance().setSystemRoot(dir.sub("missing"));
  EXPECT_TRUE(sysinfo::getDiskSize(size));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(capture->has("failed to get disk size", LogLevel::error));
  compat::Settings::instance().reset();
}

TEST(Sysinfo, LanguageDisplayAndUnsupportedProbes) {
  struct Case {
    const char* lcAll;
    const char* lang;
    const char* language;
  };
  // LC_ALL wins over LANG, the codeset and @modifier are stripped, and "C" or no setting falls
  // back to en_US.
  const Case cases[] = {
      {nullptr, "de_DE.UTF-8", "de_DE"},
      {"fr_CA.UTF-8@euro", "de_DE.UTF-8", "fr_CA"},
      {"C", nullptr, "en_US"},
      {nullptr, nullptr, "en_US"},
  };
  for (const Case& c : cases) {
    // LC_MESSAGES is cleared so the test runner's value cannot decide the result; all three are
    // restored at the end of each iteration.
    ScopedEnv all("LC_ALL", c.lcAll), messages("LC_MESSAGES", nullptr), lang("LANG", c.lang);
    std::string language;
    EXPECT_TRUE(sysinfo::getLanguage(language));
    EXPECT_EQ(language, c.language);
  }

  ProbeRoot root;
  std::string resolution;
  // With no drm entries the probe still succeeds, answering "0x0".
  EXPECT_TRUE(sysinfo::getDisplayResolution(resolution));
  EXPECT_EQ(resolution, "0x0");  // no display
  // A disconnected connector is ignored even though it lists a mode.
  root.write("/sys/class/drm/card0-DP-1/status", "disconnected\n");
  root.write("/sys/class/drm/card0-DP-1/modes", "640x480\n");
  root.write("/sys/class/drm/card0-eDP-1/status", "connected\n");
  // Of the connected connector's modes, the first one listed is taken.
  root.write("/sys/class/drm/card0-eDP-1/modes", "2880x1800\n1920x1200\n");
  EXPECT_TRUE(sysinfo::getDisplayResolution(resolution));
  EXPECT_EQ(resolution, "2880x1800");

  std::string untouched = "keep";
  EXPECT_FALSE(sysinfo::isPenTouch(untouched));
  EXPECT_FALSE(sysinfo::getConnectionType(untouched));
  EXPECT_EQ(untouched, "keep");
}

TEST(Sysinfo, ProcessCpuTimeAndFootprintFollowTheProcess) {
  EXPECT_TRUE(sysinfo::isCpuSamplingSupported());
  EXPECT_TRUE(sysinfo::isMemorySamplingSupported());

  const double cpuBefore = sysinfo::getProcessCpuTime();
  volatile double sink = 0;
  // The volatile sink keeps the compiler from dropping the loop, so it really spends CPU time.
  for (int i = 0; i < 20000000; ++i) sink = sink + i * 0.5;
  EXPECT_GT(sysinfo::getProcessCpuTime(), cpuBefore);

  // Touching 64 MiB of fresh pages makes them resident.
  const size_t bytes = 64u << 20;
  const double before = sysinfo::getMemoryFootprintKB();
  EXPECT_GT(before, 0);
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  const long page = ::sysconf(_SC_PAGESIZE);
  // One write per page is enough to make each page resident.
  for (size_t at = 0; at < bytes; at += static_cast<size_t>(page)) static_cast<volatile char*>(block)[at] = 1;
  // 64 MiB is 65536 KB; expecting 61440 KB leaves room for pages released elsewhere.
  EXPECT_GE(sysinfo::getMemoryFootprintKB() - before, 60.0 * 1024);
  ::munmap(block, bytes);
}

}  // namespace
}  // namespace telvor
