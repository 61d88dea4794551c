/*
 * Tests for the hardware summary code. Small cases check its number formatting, volume matching
 * and display-report parsing. A fake CPUID reader, fed from a shared table of leaves, drives the
 * SIMD name list. A fixture builds a machine layout in temporary folders and points the settings
 * singleton at it, so the full summary can be fetched and checked. Fixtures install their
 * overrides in SetUp and undo them in TearDown, so no test sees another's reader, settings or
 * files.
 */
#include "foundation/hardware/hardware_utils.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/hardware/cpuid.h"
#include "foundation/hardware/display_report.h"
#include "foundation/hardware/hardware_figures.h"
#include "foundation/hardware/hardware_utils_mac.h"
#include "foundation/log/log_levels.h"
#include "foundation/tests/support/log_capture.h"

namespace fs = std::filesystem;
using zuvu::hw::CpuidRegisters;

namespace {

// ---- figures ----

TEST(HardwareFigures, MemoryTruncatesToWholeGiB) {
  // 16 << 30 is 17179869184 bytes, exactly 16 GiB. One byte less is 15.99 GiB, which must print as
  // "15" because the value is cut down, not rounded.
  const uint64_t gib16 = 16ULL << 30;
  EXPECT_EQ(zuvu::hw::ramInGBText(gib16), "16");
  EXPECT_EQ(zuvu::hw::ramInGBText(gib16 - 1), "15");
}

TEST(HardwareFigures, FreeSpaceAndFrequency) {
  // Free space and frequency are divided by 10^9 and shown with two decimals. For example,
  // 2500000000 bytes gives "2.50".
  EXPECT_EQ(zuvu::hw::freeSpaceInGBText(2500000000ULL), "2.50");
  EXPECT_EQ(zuvu::hw::frequencyInGHzText(2400000000ULL), "2.40");
  // Above 2^32 Hz: a 32-bit count would wrap to 0.71 GHz.
  EXPECT_EQ(zuvu::hw::frequencyInGHzText(5000000000ULL), "5.00");
}

TEST(HardwareFigures, PrimaryVolumeIsContainedInSystemName) {
  EXPECT_TRUE(zuvu::hw::isPrimaryVolume("System Disk", "System Disk"));
  EXPECT_FALSE(zuvu::hw::isPrimaryVolume("System Disk", "Backup"));
  // The match is a substring test of the second name inside the first. "System" lies inside
  // "System Disk", so it counts as primary.
  EXPECT_TRUE(zuvu::hw::isPrimaryVolume("System Disk", "System"));
}

TEST(DisplayReport, VramUnits) {
  // The expected outputs pin down the unit rules. GB is multiplied by 1000 ("8000"), and KB is
  // divided by 1000 and printed with six decimals ("0.512000"). Text not of the plain
  // number-and-unit form, and empty input, both give an empty string.
  const std::map<std::string, std::string> cases = {
      {"1536 MB", "1536"}, {"8 GB", "8000"}, {"512 KB", "0.512000"}, {"Dynamic, Max: 1536 MB", ""}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(zuvu::hw::vramInMB(in), out) << in;
}

// Wraps the given item dicts in the plist shape the parser expects: a top-level array whose dict
// holds an "_items" array.
std::string report(const std::string& items) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict><key>_items</key><array>" + items +
         "</array></dict></array></plist>";
}

TEST(DisplayReport, TwoDisplaysFirstMain) {
  std::string xml = report(
      "<dict><key>sppci_model</key><string>GPU A</string><key>spdisplays_vram</key><string>8 GB</string>"
      "<key>spdisplays_ndrvs</key><array>"
      "<dict><key>_spdisplays_resolution</key><string>2560 x 1600 @ 60.00Hz</string>"
      "<key>spdisplays_main</key><string>spdisplays_yes</string></dict>"
      "<dict><key>_name</key><string>Second</string></dict>"
      "</array></dict>");
  std::vector<zuvu::hw::TextMap> displays;
  ASSERT_TRUE(zuvu::hw::parseDisplayReport(xml, displays));
  ASSERT_EQ(displays.size(), 2u);
  // The first display's map has exactly these five keys. Width and height are split out of "2560 x
  // 1600 @ 60.00Hz", and the main flag's yes value becomes "true".
  EXPECT_EQ(displays[0], (zuvu::hw::TextMap{{"gpuModelName", "GPU A"},
                                            {"vRAMInMB", "8000"},
                                            {"widthInPixels", "2560"},
                                            {"heightInPixels", "1600"},
                                            {"isPrimary", "true"}}));
  // A display with no resolution gets "0" for both sizes and "false" for primary, yet still
  // carries the model of the GPU dict it sits in.
  EXPECT_EQ(displays[1].at("widthInPixels"), "0");
  EXPECT_EQ(displays[1].at("heightInPixels"), "0");
  EXPECT_EQ(displays[1].at("isPrimary"), "false");
  EXPECT_EQ(displays[1].at("gpuModelName"), "GPU A");
}

// The empty spdisplays_vram falls back to _spdisplays_vram. A GPU with no display array still
// yields one entry, with zero size.
TEST(DisplayReport, GpuWithoutDisplaysAndSharedVram) {
  std::string xml = report(
      "<dict><key>sppci_model</key><string>GPU B</string><key>spdisplays_vram</key><string></string>"
      "<key>_spdisplays_vram</key><string>1536 MB</string></dict>");
  std::vector<zuvu::hw::TextMap> displays;
  ASSERT_TRUE(zuvu::hw::parseDisplayReport(xml, displays));
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].at("vRAMInMB"), "1536");
  EXPECT_EQ(displays[0].at("widthInPixels"), "0");
  EXPECT_EQ(displays[0].at("isPrimary"), "false");
}

// An empty items array, text that is not a plist, and a plist without the expected array all
// return false.
TEST(DisplayReport, RejectsEmptyOrForeignOutput) {
  std::vector<zuvu::hw::TextMap> displays;
  EXPECT_FALSE(zuvu::hw::parseDisplayReport(report(""), displays));
  EXPECT_FALSE(zuvu::hw::parseDisplayReport("not a property list", displays));
  EXPECT_FALSE(zuvu::hw::parseDisplayReport("<plist><dict/></plist>", displays));
}

// ---- CPUID ----

std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters>& fakeLeaves() {
  // Function-local static, so fakeCpuid and the fixture read and write one table that lives for
  // the whole run.
  static std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters> leaves;
  return leaves;
}

bool fakeCpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters& out) {
  auto it = fakeLeaves().find({leaf, subleaf});
  // An unlisted leaf reads as all-zero registers, and the reader always reports success. Tests
  // therefore only list the leaves they need.
  out = it == fakeLeaves().end() ? CpuidRegisters{} : it->second;
  return true;
}

class SimdDetails : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the table before installing the reader, so leaves set by an earlier test cannot leak
    // in.
    fakeLeaves().clear();
    zuvu::hw::setCpuidReader(&fakeCpuid);
  }
  // Removes the fake reader so tests outside this fixture do not call into it.
  void TearDown() override { zuvu::hw::setCpuidReader(nullptr); }
  // Leaf 0 with this highest leaf and the vendor "GenuineIntel".
  static void setLeaf0(uint32_t highest) { fakeLeaves()[{0, 0}] = {highest, 0x756e6547, 0x6c65746e, 0x49656e69}; }
};

TEST_F(SimdDetails, NamesInTableOrder) {
  // With the highest leaf at 7, leaf 7 with both subleaves is read. The extended maximum of
  // 0x80000001 lets leaf 0x80000001 be read as well.
  setLeaf0(7);
  fakeLeaves()[{1, 0}] = {0, 0, (1u << 28) | (1u << 12) | 1u, (1u << 23) | (1u << 26)};
  fakeLeaves()[{7, 0}] = {0, (1u << 5) | (1u << 16), 0, 0};
  fakeLeaves()[{7, 1}] = {1u << 5, 0, 0, 0};
  fakeLeaves()[{0x80000000u, 0}] = {0x80000001u, 0, 0, 0};
  fakeLeaves()[{0x80000001u, 0}] = {0, 0, 1u << 11, 1u << 29};
  std::vector<std::string> names;
  std::string vendor;
  EXPECT_TRUE(HardwareUtils::GetHWSIMDDetails(1, names, vendor));
  EXPECT_EQ(vendor, "GenuineIntel");
  // The names come out in the code's fixed table order, not in the order the leaves were set or
  // read.
  EXPECT_EQ(names, (std::vector<std::string>{"HW_MMX", "HW_SSE2", "HW_SSE3", "HW_AVX", "HW_FMA3", "HW_AVX2",
                                             "HW_AVX512_F", "HW_AVX512_BF16", "HW_x64", "HW_XOP"}));
}

TEST_F(SimdDetails, LeavesAboveTheHighestAreNotRead) {
  // The highest leaf is 1, so leaf 7 is never read and its set bit adds nothing. Only leaf 1's bit
  // is reported.
  setLeaf0(1);
  fakeLeaves()[{1, 0}] = {0, 0, 0, 1u << 25};
  fakeLeaves()[{7, 0}] = {0, 1u << 5, 0, 0};
  std::vector<std::string> names;
  std::string vendor;
  EXPECT_TRUE(HardwareUtils::GetHWSIMDDetails(1, names, vendor));
  EXPECT_EQ(names, std::vector<std::string>{"HW_SSE"});
}

TEST_F(SimdDetails, HighestLeafZeroFailsButExtendedLeafCounts) {
  // A highest standard leaf of 0 makes the call return false. The extended leaves are still read,
  // though, and their names are kept.
  setLeaf0(0);
  fakeLeaves()[{0x80000000u, 0}] = {0x80000001u, 0, 0, 0};
  fakeLeaves()[{0x80000001u, 0}] = {0, 0, 0, 1u << 29};
  std::vector<std::string> names;
  std::string vendor;
  EXPECT_FALSE(HardwareUtils::GetHWSIMDDetails(1, names, vendor));
  EXPECT_EQ(names, std::vector<std::string>{"HW_x64"});
}

TEST_F(SimdDetails, AppleSiliconIsNotProbed) {
  setLeaf0(7);
  std::vector<std::string> names;
  std::string vendor;
  // With 2 as the first argument, no leaf is consulted even though leaf 0 is set. The call returns
  // true and leaves names and vendor empty.
  EXPECT_TRUE(HardwareUtils::GetHWSIMDDetails(2, names, vendor));
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(vendor.empty());
}

// ---- the summary ----

std::string readText(const fs::path& p) {
  // An unopened stream yields an empty string, so a missing file reads as "".
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before the caller
  // reads the file.
  std::ofstream(p) << text;
}

// A machine layout in temporary folders: a system volume that leads to the root, a second
// volume, and the stand-in tools folder.
class HardwareSummary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the folder unique across concurrent runs. remove_all
    // clears anything a crashed earlier run left behind.
    base_ = fs::temp_directory_path() / ("hw_summary_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "root";
    home_ = base_ / "home";
    fs::create_directories(root_ / "Volumes" / "Backup");
    fs::create_directories(home_);
    // The link makes "System Disk" lead to the system root, which is how the code picks it out as
    // the primary volume.
    fs::create_directory_symlink(root_, root_ / "Volumes" / "System Disk");
    auto& settings = compat::Settings::instance();
    settings.setSystemRoot(root_.string());
    // The console user is the current effective user, but with its home moved into the temporary
    // folder. If the lookup fails, a null user is set.
    auto self = compat::lookupUser(geteuid());
    if (self) self->home = home_.string();
    settings.setConsoleUser(self);
    settings.setHomeRoot(home_.string());
    const char* binaryDir = std::getenv("TEST_BINARY_DIR");
    // TEST_BINARY_DIR, or the working directory when it is unset, decides where the
    // system_profiler program is looked for.
    tools_ = fs::path(binaryDir ? binaryDir : ".") / "tools" / "system_profiler";
    settings.setToolsDir(tools_.string());
  }
  void TearDown() override {
    // Resetting the singleton keeps these paths from reaching later tests.
    compat::Settings::instance().reset();
    fs::remove_all(base_);
  }
  fs::path summaryFolder() const { return home_ / "Library" / "Logs" / "Lumora" / "OLU"; }

  fs::path base_, root_, home_, tools_;
};

TEST_F(HardwareSummary, DocumentFromProbesAndStandIn) {
  // The summary's display and GPU fields come from running this program, so the test cannot go on
  // without it.
  ASSERT_TRUE(fs::exists(tools_ / "system_profiler")) << "build the system_profiler stand-in";
  // This Info.plist supplies the "6.1.0" that must show up as oluVersion.
  writeText(root_ / "Applications/Utilities/Dazuz Udurod/OLU/Lumora.app/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
            "<string>6.1.0</string></dict></plist>");
  std::string text;
  bool incomplete = false;
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(text, nullptr, &incomplete));

  // Compact: no blanks around separators, one line.
  EXPECT_EQ(text.find("\" : "), std::string::npos);
  EXPECT_EQ(text.find("\",\n"), std::string::npos);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The first newline being the last character proves the document is one line that ends in a
  // newline.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  // The returned text is also saved byte for byte as hardwareConfig.json in the user's log folder.
  EXPECT_EQ(readText(summaryFolder() / "hardwareConfig.json"), text);

  Json::Value doc;
  ASSERT_TRUE(Json::Reader().parse(text, doc));
  EXPECT_EQ(doc["os"]["type"], "mac");
  EXPECT_EQ(doc["os"]["version"], "13.6.0");
  EXPECT_EQ(doc["os"]["architecture"], "64");
  EXPECT_EQ(doc["os"]["osArch"], "OS_ARCH_X64");
  // The two volumes are listed with Backup before System Disk, and only the linked one is primary.
  ASSERT_EQ(doc["volumes"].size(), 2u);
  EXPECT_EQ(doc["volumes"][0]["name"], "Backup");
  EXPECT_EQ(doc["volumes"][0]["isPrimary"], "false");
  EXPECT_EQ(doc["volumes"][1]["name"], "System Disk");
  EXPECT_EQ(doc["volumes"][1]["isPrimary"], "true");
  auto isDecimal = [](const Json::Value& v) {
    std::string s = v.asString();
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  EXPECT_TRUE(isDecimal(doc["ramInGB"])) << doc["ramInGB"];
  EXPECT_TRUE(isDecimal(doc["processor"]["numberOfCores"])) << doc["processor"];
  EXPECT_EQ(doc["dpiRatio"], "2.000000");
  EXPECT_EQ(doc["openGLVersion"], "0");
  ASSERT_EQ(doc["displays"].size(), 1u);
  EXPECT_EQ(doc["displays"][0]["widthInPixels"], "2560");
  EXPECT_EQ(doc["displays"][0]["heightInPixels"], "1600");
  EXPECT_EQ(doc["displays"][0]["isPrimary"], "true");
  EXPECT_EQ(doc["displays"][0]["vRAMInMB"], "1536");
  EXPECT_EQ(doc["oluVersion"], "6.1.0");
  // Every top-level value is expected as a string. Counts and sizes are written as text, not JSON
  // numbers.
  for (const auto& name : doc.getMemberNames()) EXPECT_FALSE(doc[name].isNumeric()) << name;
}

TEST_F(HardwareSummary, MarkerFileIsReturnedVerbatim) {
  // When this marker file exists, its contents are returned as they are. No probing is done and no
  // hardwareConfig.json is written.
  writeText(summaryFolder() / "HWCheckMarker.trace", "{}");
  LogCapture log;
  std::string text;
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(text, nullptr));
  EXPECT_EQ(text, "{}");
  EXPECT_FALSE(fs::exists(summaryFolder() / "hardwareConfig.json"));
  EXPECT_TRUE(log.contains("Loading local file HWCheckMarker.trace...", zuvu::LOG_LEVEL_INFO));
}

// Root fetching the summary for an ordinary console user (uid 65534) who planted a link for the
// marker it reads back or the summary it writes: the marker is never read through it, and nothing
// is written or made outside the user's folder.
TEST_F(HardwareSummary, ARootRunGoesThroughNoLinkOfTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(compat::test::makeOtherUsersHome(home_.string()));
  const compat::test::RootOnlyPlace place((base_ / "root-only").string());
  ASSERT_TRUE(place.ok());
  const std::string folder = summaryFolder().string();
  // Each file name is tried with each kind of plant. Every round deletes the Library tree and
  // recreates the folder as the other user before placing the link.
  for (const char* name : {"HWCheckMarker.trace", "hardwareConfig.json"}) {
    for (const compat::test::Plant plant : compat::test::kPlants) {
      SCOPED_TRACE(std::string(name) + ": " + compat::test::nameOf(plant));
      fs::remove_all(home_ / "Library");
      ASSERT_TRUE(compat::test::asOtherUser([&] {
        std::error_code error;
        return fs::create_directories(folder, error);
      }));
      ASSERT_FALSE(compat::test::plantFor(plant, folder, name, place).empty());
      std::string text;
      HardwareUtils::FetchHardwareSummary(text, nullptr);
      // The root-only file's content must never reach the returned text, the root-only place must
      // stay as it was, and nothing under the home may belong to another owner.
      EXPECT_EQ(text.find(compat::test::RootOnlyPlace::kContent), std::string::npos);
      EXPECT_TRUE(place.untouched());
      EXPECT_TRUE(compat::test::notTheUsers(home_.string()).empty());
    }
  }
}

TEST_F(HardwareSummary, MissingProfilerAndAppFlagIncomplete) {
  // Pointing the tools folder at a missing directory makes the GPU step fail.
  compat::Settings::instance().setToolsDir((base_ / "no-tools").string());
  LogCapture log;
  std::string text;
  bool incomplete = false;
  // The fetch still succeeds but sets the incomplete flag. Displays and oluVersion are left out,
  // since this test writes no Info.plist, while openGLVersion still reads "0".
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(text, nullptr, &incomplete));
  EXPECT_TRUE(incomplete);
  Json::Value doc;
  ASSERT_TRUE(Json::Reader().parse(text, doc));
  EXPECT_FALSE(doc.isMember("displays"));
  EXPECT_FALSE(doc.isMember("oluVersion"));
  EXPECT_EQ(doc["openGLVersion"], "0");
  EXPECT_TRUE(log.contains("In HardwareUtils::FetchHardwareSummary. GetGPUDetails API Failed", zuvu::LOG_LEVEL_ERROR));
}

TEST_F(HardwareSummary, NoSystemVolumeLeavesVolumesOut) {
  // Without the link, no volume leads to the system root. The whole volumes section is dropped and
  // the summary is flagged incomplete.
  fs::remove(root_ / "Volumes" / "System Disk");
  LogCapture log;
  std::string text;
  bool incomplete = false;
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(text, nullptr, &incomplete));
  EXPECT_TRUE(incomplete);
  EXPECT_EQ(text.find("\"volumes\""), std::string::npos);
  EXPECT_TRUE(log.contains("In HardwareUtils::FetchHardwareSummary. GetSystemDrive API Failed", zuvu::LOG_LEVEL_ERROR));
}

// A stand-in profiler that behaves badly, written as a small script in the test's tools folder.
void writeTool(const fs::path& folder, const std::string& body) {
  writeText(folder / "system_profiler", "#!/bin/sh\n" + body + "\n");
  // owner_all adds the execute bit the script needs to be run.
  fs::permissions(folder / "system_profiler", fs::perms::owner_all);
}

TEST_F(HardwareSummary, ProfilerFailureIsReported) {
  writeTool(base_ / "tools", "exit 3");
  compat::Settings::instance().setToolsDir((base_ / "tools").string());
  LogCapture log;
  std::vector<std::map<std::string, std::string>> displays;
  std::string openGL;
  // A nonzero exit makes GetGPUDetails return false and still set openGL to "0". The exit code
  // shows up in the log.
  EXPECT_FALSE(HardwareUtilsMac::GetGPUDetails(displays, openGL));
  EXPECT_EQ(openGL, "0");
  EXPECT_TRUE(log.contains("GetGPUDetails: System Profiler did not complete successfully, Exit code: 3"));
}

TEST_F(HardwareSummary, HangingProfilerIsStoppedAfterItsTimeLimit) {
  // exec makes sleep replace the shell, so the process that must be stopped is the sleeping one
  // itself.
  writeTool(base_ / "tools", "exec sleep 30");
  compat::Settings::instance().setToolsDir((base_ / "tools").string());
  compat::FakeClock clock;
  // The fake clock is installed only for this scope. The test expects the timeout path, logged at
  // info level, with no displays added.
  compat::ScopedClock scoped(&clock);
  LogCapture log;
  std::vector<std::map<std::string, std::string>> displays;
  std::string openGL;
  EXPECT_FALSE(HardwareUtilsMac::GetGPUDetails(displays, openGL));
  EXPECT_TRUE(log.contains("GetGPUDetails: Task timed out!", zuvu::LOG_LEVEL_INFO));
  EXPECT_TRUE(displays.empty());
}

}  // namespace
