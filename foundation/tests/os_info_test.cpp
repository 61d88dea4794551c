#include "foundation/files/file_utils.h"
#include "foundation/system/os_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "compat/platform/settings.h"
#include "foundation/log/log_levels.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/qev_utils.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/process_watch.h"

namespace fs = std::filesystem;

namespace {

class OsInfoTest : public ::testing::Test {
 protected:
  void TearDown() override { compat::Settings::instance().reset(); }
  // Returns a reference into the singleton, so each assignment through it is what the next OS-info
  // call reads.
  compat::PlatformFacts& facts() { return compat::Settings::instance().mutableFacts(); }
  void setVersion(int64_t major, int64_t minor, int64_t patch) {
    facts().osMajor = major;
    facts().osMinor = minor;
    facts().osPatch = patch;
  }
};

}  // namespace

TEST_F(OsInfoTest, VersionAndNameComeFromThePlatformFacts) {
  setVersion(11, 2, 3);
  OSVersion v;
  ASSERT_TRUE(GetCurrentOSVersion(v));
  EXPECT_EQ(v.major, 11);
  EXPECT_EQ(v.minor, 2);
  EXPECT_EQ(v.patch, 3);
  std::string name;
  EXPECT_TRUE(GetCurrentOSName(v, name));
  EXPECT_EQ(name, "Mac OS 11.2.3");
  std::string text;
  EXPECT_TRUE(GetOSVersionStringFromOSVersion({10, 15, 7}, text));
  EXPECT_EQ(text, "10.15.7");
}

TEST_F(OsInfoTest, BitnessFollowsTheMachine) {
  // Among these cases only i386 gives 32 bits. i686 is expected to give 64, so the check is on
  // that exact machine name.
  const struct {
    const char* machine;
    int bits;
  } cases[] = {{"i386", 32}, {"x86_64", 64}, {"arm64", 64}, {"i686", 64}};
  for (const auto& c : cases) {
    facts().machine = c.machine;
    int bits = 0;
    EXPECT_TRUE(GetCurrentOSBitness(bits));
    EXPECT_EQ(bits, c.bits) << c.machine;
  }
}

TEST_F(OsInfoTest, ArchitectureTellsATranslatedProcess) {
  int arch = 0;
  facts().translated = false;
  EXPECT_TRUE(GetCurrentOSArchitecture(arch));
  EXPECT_EQ(arch, kOSArchitectureNative);
  facts().translated = true;
  EXPECT_TRUE(GetCurrentOSArchitecture(arch));
  EXPECT_EQ(arch, kOSArchitectureTranslated);
}

TEST_F(OsInfoTest, VersionStringWithAndWithoutBitness) {
  setVersion(11, 2, 3);
  std::string out;
  EXPECT_TRUE(GetOSVersionStringWithBitness(out, false));
  EXPECT_EQ(out, "11.2.3");
  setVersion(10, 15, 7);
  facts().machine = "x86_64";
  EXPECT_TRUE(GetOSVersionStringWithBitness(out, true));
  // With bitness on, the bits from the machine name follow a colon: x86_64 gives 64, so 10.15.7
  // becomes 10.15.7:64.
  EXPECT_EQ(out, "10.15.7:64");
}

// Components are compared major, then minor, then patch, and the first unequal pair decides. For
// 12.1.0 against 12.0.9 the comparison stops at minor 1 > 0 and returns 1 without looking at the
// patches.
TEST(CompareVersionsTest, FirstDifferenceDecides) {
  const struct {
    OSVersion a, b;
    int expected;
  } cases[] = {
      {{10, 15, 7}, {11, 0, 0}, -1}, {{11, 0, 0}, {10, 15, 7}, 1}, {{12, 1, 0}, {12, 1, 0}, 0},
      {{12, 1, 0}, {12, 0, 9}, 1},   {{12, 1, 1}, {12, 1, 2}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtils::compareVersions(c.a, c.b), c.expected);
}

// ---- Temporary-folder checks ----

namespace {

class QevUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qev_utils_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself and creates the folder with mode 0700, so a
    // unique root exists before it is handed to the settings.
    root_ = mkdtemp(tmpl.data());
    // From here on, absolute paths the code under test looks up, such as /private/tmp, resolve
    // below root_, as the first QevUtils test shows.
    compat::Settings::instance().setSystemRoot(root_);
  }
  void TearDown() override {
    compat::Settings::instance().reset();
    fs::remove_all(root_);
  }
  std::string makeFolder(const std::string& rel, mode_t mode) {
    const std::string path = root_ + "/" + rel;
    fs::create_directories(path);
    chmod(path.c_str(), mode);
    return path;
  }
  std::string makeFile(const std::string& rel, mode_t mode) {
    const std::string path = root_ + "/" + rel;
    std::ofstream(path) << "x";
    chmod(path.c_str(), mode);
    return path;
  }
  // A stand-in tool that records one argument per line and exits with status.
  void writeTool(const std::string& name, int status) {
    const std::string tools = root_ + "/tools";
    fs::create_directories(tools);
    const std::string tool = tools + "/" + name;
    // The script writes to args.part and then renames it to args, so the file that recordedArgs
    // waits for only ever appears complete.
    std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << root_
                        << "/args.part'\nmv '" << root_ << "/args.part' '" << root_ << "/args'\nexit " << status << "\n";
    chmod(tool.c_str(), 0755);
    compat::Settings::instance().setToolsDir(tools);
  }
  // The tool's arguments, once it wrote them whole (an opener is not waited for).
  std::vector<std::string> recordedArgs() {
    // Polls because the tool may still be running when the call under test returns.
    testwatch::eventually([&] { return fs::exists(root_ + "/args"); });
    std::vector<std::string> args;
    std::ifstream in(root_ + "/args");
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  std::string root_;
};

}  // namespace

TEST_F(QevUtilsTest, PrivateTmpPermissionIsReadBelowTheSystemRoot) {
  makeFolder("private/tmp", 01777);
  LogCapture capture;
  std::string text;
  ASSERT_TRUE(QevUtils::getPrivateTmpDirectoryPermission(text));
  // Permissions come back as decimal text: 01777 octal is 512 + 448 + 56 + 7 = 1023.
  EXPECT_EQ(text, "1023");
  EXPECT_TRUE(QevUtils::isPrivateTmpPermissionDefault(text));
  EXPECT_TRUE(capture.contains("Inside getPrivateTmpDirectoryPermission. Permission of /private/tmp is 1023",
                               zuvu::LOG_LEVEL_INFO));
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines()[0].module, "QevUtils");
}

TEST_F(QevUtilsTest, MissingPrivateTmpFailsWithAnError) {
  LogCapture capture;
  std::string text = "kept";
  EXPECT_FALSE(QevUtils::getPrivateTmpDirectoryPermission(text));
  // On failure the output string keeps its earlier value.
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(capture.contains("Inside getPrivateTmpDirectoryPermission. Error in fetching privateTmp permission",
                               zuvu::LOG_LEVEL_ERROR));
}

TEST_F(QevUtilsTest, TmpPermissionIsTheFolderItself) {
  struct stat st{};
  ASSERT_EQ(lstat("/tmp", &st), 0);
  LogCapture capture;
  std::string text;
  ASSERT_TRUE(QevUtils::getTmpDirectoryPermission(text));
  // Masking with 07777 keeps the permission, sticky, setuid and setgid bits and drops the file
  // type, matching the decimal text the call returns.
  EXPECT_EQ(text, std::to_string(st.st_mode & 07777));
  EXPECT_TRUE(capture.contains("Inside getTmpDirectoryPermission. Permission of /tmp is " + text,
                               zuvu::LOG_LEVEL_INFO));
}

// Both checks compare the decimal text exactly. 0755 octal is 448 + 40 + 5 = 493, so the octal
// spellings and any other mode do not match.
TEST(QevUtilsDefaultsTest, OnlyTheDecimalTextsCount) {
  EXPECT_TRUE(QevUtils::isPrivateTmpPermissionDefault("1023"));
  EXPECT_FALSE(QevUtils::isPrivateTmpPermissionDefault("01777"));
  EXPECT_FALSE(QevUtils::isPrivateTmpPermissionDefault("1777"));
  EXPECT_FALSE(QevUtils::isPrivateTmpPermissionDefault(""));
  EXPECT_TRUE(QevUtils::isTmpPermissionDefault("493"));
  EXPECT_FALSE(QevUtils::isTmpPermissionDefault("0755"));
  EXPECT_FALSE(QevUtils::isTmpPermissionDefault("1023"));
}

TEST_F(QevUtilsTest, WritableTmpIsAccessibleAndKeepsItsProbeFolder) {
  const std::string tmp = makeFolder("tmp", 0700);  // unusual modes do not matter
  const std::string privateTmp = makeFolder("private/tmp", 0700);
  // A writable tmp passes whatever its mode, and the probe folder made there is left behind.
  EXPECT_TRUE(QevUtils::detail::isTmpAccessibleAt(tmp, privateTmp));
  std::vector<fs::path> entries(fs::directory_iterator(tmp), fs::directory_iterator{});
  ASSERT_EQ(entries.size(), 1u);
  // The single new entry is a folder with a 36-character name. RealTmpIsAccessible uses that
  // length to find probe folders.
  EXPECT_EQ(entries[0].filename().string().size(), 36u);
  EXPECT_TRUE(fs::is_directory(entries[0]));
}

TEST_F(QevUtilsTest, UncreatableTmpWithDefaultModesStillCounts) {
  // A file in place of the folder: nothing can be created in it, even as root.
  const std::string tmp = makeFile("tmp", 0755);
  const std::string privateTmp = makeFolder("private/tmp", 01777);
  // Creating anything in tmp fails here. tmp at 0755 (493) and private/tmp at 01777 (1023) both
  // have their default modes, so the folder still counts as accessible.
  EXPECT_TRUE(QevUtils::detail::isTmpAccessibleAt(tmp, privateTmp));
}

TEST_F(QevUtilsTest, UncreatableTmpWithChangedModesIsReported) {
  const std::string tmp = makeFile("tmp", 0644);
  const std::string privateTmp = makeFolder("private/tmp", 01777);
  LogCapture capture;
  EXPECT_FALSE(QevUtils::detail::isTmpAccessibleAt(tmp, privateTmp));
  // 0644 is 384 + 32 + 4 = 420 in decimal, not the default 493, so the failure is logged with both
  // modes.
  EXPECT_TRUE(capture.contains("Inside isTmpAccessible. /tmp(420) & /private/tmp(1023) are inaccessible on the machine",
                               zuvu::LOG_LEVEL_INFO));
}

TEST_F(QevUtilsTest, RealTmpIsAccessible) {
  auto probes = [] {
    std::set<std::string> names;
    std::string tmp;
    FileUtils::getFolderPath(folder_type::kTmp, tmp);
    // Only names of probe length are collected, so comparing the sets before and after the call
    // finds the probe it just made.
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().size() == 36) names.insert(e.path().string());
    return names;
  };
  const auto before = probes();
  EXPECT_TRUE(QevUtils::isTmpAccessible());
  // rmdir removes only empty folders, so a new entry of the same length that holds files stays.
  for (const auto& p : probes())
    if (!before.count(p)) ::rmdir(p.c_str());  // only our empty probe folder goes
}

TEST_F(QevUtilsTest, ActivityMonitorOpensThroughTheOpenTool) {
  writeTool("open", 0);
  EXPECT_TRUE(QevUtils::openActivityMonitor());
  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"-a", "Activity Monitor"}));
  // Not waited for: what is known is whether it started.
  compat::Settings::instance().setToolsDir(root_ + "/none");
  EXPECT_FALSE(QevUtils::openActivityMonitor());
}
