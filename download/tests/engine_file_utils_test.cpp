/*
 * Tests the engine's file helpers: parsing numbers from text, creating, sizing, deleting and
 * renaming files and folders, replacing a file's whole content, and refusing, as root, to write
 * through a link a user planted. Quota and free-space checks run against a FakeDiskProbe, with
 * ScopedRoot deciding whether the code acts as root. The real probe is checked once, on a path
 * that does not exist yet. Console-user home lookup is driven through the Settings singleton,
 * which the tests that change it reset at the end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "compat/platform/paths.h"
#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "download/engine/file/engine_file_utils.h"
#include "download/tests/engine_test_support.h"
#include "foundation/tests/support/log_capture.h"

namespace zure {
namespace {

using test::FakeDiskProbe;
using test::ScopedRoot;
using test::TempDir;

TEST(EngineFileUtils, ParseUnsigned) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"", true, 0}, {"0", true, 0}, {"2097152", true, 2097152}, {"12a", false, 0},
      {" 1", false, 0}, {"-1", false, 0}, {"18446744073709551615", true, UINT64_MAX},
      // Beyond 64 bits: refused, never wrapped around (2^64 + 10 is not 10).
      {"18446744073709551616", false, 0}, {"18446744073709551626", false, 0}, {"99999999999999999999", false, 0},
      {"000000000000000000000000001", true, 1},
  };
  for (const Case& c : cases) {
    // Starts at 99 so that the checks show that value is set even on failure, to 0.
    uint64_t value = 99;
    EXPECT_EQ(parseUnsigned(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(EngineFileUtils, TextConversions) {
  std::string text;
  EXPECT_TRUE(uint64ToText(18446744073709551615ull, text));
  EXPECT_EQ(text, "18446744073709551615");
  // Leading spaces are skipped, the sign and digits are read up to the first other character, text
  // without digits gives 0, and values beyond 32 bits stay whole.
  EXPECT_EQ(textToInteger("  -42x"), -42);
  EXPECT_EQ(textToInteger("abc"), 0);
  EXPECT_EQ(textToInteger("5000000000"), 5000000000);
}

TEST(EngineFileUtils, CreateSizeAndDelete) {
  TempDir dir;
  std::string path = dir.file("out.zivoduzeridu");
  int code = 0;
  ASSERT_TRUE(createLocalFile(path, code));
  ASSERT_TRUE(setFileSize(path, 1 << 20, code));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  // setFileSize both grows the file, to 1 MiB, and shrinks it, to 10 bytes.
  ASSERT_TRUE(setFileSize(path, 10, code));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);

  EXPECT_TRUE(fileExists(path));
  EXPECT_TRUE(deleteFile(path, code));
  EXPECT_FALSE(fileExists(path));

  LogCapture log;
  // Deleting a file that is already missing counts as success and is logged at trace level.
  EXPECT_TRUE(deleteFile(path, code)) << "a missing file counts as deleted";
  EXPECT_TRUE(log.contains("File does not exist!", zuvu::LOG_LEVEL_TRACE));
  EXPECT_FALSE(deleteFile("", code));
  // An empty path fails with code -80 and logs a warning.
  EXPECT_EQ(code, -80);
  EXPECT_TRUE(log.contains("deleteFile : invalid filePath to delete", zuvu::LOG_LEVEL_WARN));
}

TEST(EngineFileUtils, SetFileSizeReportsAFileItCannotOpen) {
  TempDir dir;
  int code = 0;
  // Neither helper makes missing parent folders; both fail and put ENOENT in code.
  EXPECT_FALSE(setFileSize(dir.file("missing/file"), 100, code));
  EXPECT_EQ(code, ENOENT);
  code = 0;
  EXPECT_FALSE(createLocalFile(dir.file("missing/file"), code));
  EXPECT_EQ(code, ENOENT);
}

TEST(EngineFileUtils, DirectoriesAndRename) {
  TempDir dir;
  int code = 0;
  std::string folder = dir.file("a/b/c");
  // createDirectory makes every missing folder on the path, as the three levels here show.
  ASSERT_TRUE(createDirectory(folder, code));
  EXPECT_TRUE(directoryExists(folder));
  test::writeWhole(folder + "/x", "x");
  EXPECT_FALSE(directoryExists(folder + "/x"));

  std::string source = dir.file("src"), destination = dir.file("dst");
  test::writeWhole(source, "new");
  test::writeWhole(destination, "old");
  // The destination is the first argument. An existing destination makes the call fail with
  // EEXIST, and its content stays as it was.
  EXPECT_FALSE(renameFile(destination, source, code)) << "an existing destination is never replaced";
  EXPECT_EQ(code, EEXIST);
  EXPECT_EQ(test::readWhole(destination), "old");
  ASSERT_TRUE(deleteFile(destination, code));
  ASSERT_TRUE(renameFile(destination, source, code));
  EXPECT_EQ(test::readWhole(destination), "new");
  EXPECT_FALSE(fileExists(source));
  EXPECT_FALSE(renameFile("", source, code));

  // The tree is removed even though it still holds a/b/c/x.
  ASSERT_TRUE(removeDirectory(dir.file("a"), code));
  EXPECT_FALSE(directoryExists(dir.file("a")));
}

TEST(EngineFileUtils, WriteDataToFileReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.file("data");
  test::writeWhole(path, "a much longer old content");
  ASSERT_TRUE(writeDataToFile(path, "new"));
  // Old content that is longer than the new content leaves no tail behind.
  EXPECT_EQ(test::readWhole(path), "new");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Only the file itself remains in the folder, so no temporary file is left over.
  EXPECT_EQ(entries, 1u);
  EXPECT_FALSE(writeDataToFile("", "x"));
  // An empty path and a missing parent folder both fail.
  EXPECT_FALSE(writeDataToFile(dir.file("missing/data"), "x"));
}

// Root's engine working in a folder of an ordinary console user (uid 65534), who put a link to a
// root-only folder in its place: every writer of the engine fails there and root's folder keeps
// what it had.
TEST(EngineFileUtils, RootsWritersFollowNoLinkTheUserPutInPlaceOfAFolder) {
  // Making root-only folders and acting as another user needs an effective uid of 0; without it
  // the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::function<bool(const std::string& folder)> write;
  };
  // Each writer aims inside the linked folder and must return false.
  const Case cases[] = {
      {"createDirectory", [](const std::string& f) { int c = 0; return createDirectory(f + "/made/deeper", c); }},
      {"createLocalFile", [](const std::string& f) { int c = 0; return createLocalFile(f + "/out", c); }},
      {"setFileSize", [](const std::string& f) { int c = 0; return setFileSize(f + "/secret", 0, c); }},
      {"writeDataToFile", [](const std::string& f) { return writeDataToFile(f + "/data", "x"); }},
      {"deleteFile", [](const std::string& f) { int c = 0; return deleteFile(f + "/secret", c); }},
      {"renameFile", [](const std::string& f) { int c = 0; return renameFile(f + "/moved", f + "/secret", c); }},
      {"removeDirectory", [](const std::string& f) { int c = 0; return removeDirectory(f + "/made", c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir.file(std::string(c.name) + "-home");
    ASSERT_TRUE(std::filesystem::create_directory(home));
    ASSERT_TRUE(compat::test::makeOtherUsersHome(home));
    const compat::test::RootOnlyPlace place(dir.file(std::string(c.name) + "-root-only"));
    ASSERT_TRUE(place.ok());
    // A "made" folder in root's place gives a removal that followed the link something to delete.
    // The test then checks that it survived and removes it, so the untouched check compares as
    // before.
    if (std::string(c.name) == "removeDirectory") std::filesystem::create_directory(place.folder() + "/made");
    ASSERT_TRUE(compat::test::plantLink(place.folder(), home + "/downloads"));
    EXPECT_FALSE(c.write(home + "/downloads"));
    if (std::string(c.name) == "removeDirectory") {
      EXPECT_TRUE(std::filesystem::is_directory(place.folder() + "/made"));
      std::filesystem::remove(place.folder() + "/made");
    }
    EXPECT_TRUE(place.untouched());
  }
  // Settings are reset so later tests start from the defaults.
  compat::Settings::instance().reset();
}

TEST(EngineFileUtils, QuotaCases) {
  // The code acts as a non-root user, so quotas are consulted.
  ScopedRoot user(false);
  struct Case {
    const char* name;
    bool quotasOn;
    int statusError;
    int quotaError;
    UserQuota quota;
    int result;
    uint64_t available;
  } cases[] = {
      {"unsupported", false, EOPNOTSUPP, 0, {}, 0, 0},
      {"sandboxed", false, EPERM, 0, {}, 0, 0},
      {"status fails", false, EIO, 0, {}, -1, 0},
      {"quotas off", false, 0, 0, {}, 0, 0},
      {"quota read fails", true, 0, EIO, {}, -1, 0},
      {"no limits", true, 0, 0, {0, 0, 500}, 0, 0},
      {"soft limit", true, 0, 0, {1000, 5000, 900}, 1, 100},
      {"hard limit only", true, 0, 0, {0, 5000, 900}, 1, 4100},
      {"over the limit", true, 0, 0, {1000, 0, 1200}, 1, 0},
  };
  for (const Case& c : cases) {
    FakeDiskProbe probe;
    probe.quotasOn = c.quotasOn;
    probe.statusError = c.statusError;
    probe.quotaError = c.quotaError;
    probe.quota = c.quota;
    // Starts at 77 so that the checks show available is overwritten in every case.
    uint64_t available = 77;
    EXPECT_EQ(getQuotaSize("/any", available), c.result) << c.name;
    EXPECT_EQ(available, c.available) << c.name;
  }
}

TEST(EngineFileUtils, RootNeverConsultsQuotas) {
  // As root, quotas are never queried: the result is 0 with 0 available, and the space check
  // passes on the fake probe.
  ScopedRoot root(true);
  FakeDiskProbe probe;
  probe.quotasOn = true;
  probe.quota = {10, 0, 10};
  uint64_t available = 5;
  EXPECT_EQ(getQuotaSize("/any", available), 0);
  EXPECT_EQ(available, 0u);
  EXPECT_TRUE(hasEnoughDiskSpace("/any", 1000));
  EXPECT_EQ(probe.quotaQueries, 0);
}

TEST(EngineFileUtils, DiskSpaceRespectsQuotaAndFreeSpace) {
  ScopedRoot user(false);
  FakeDiskProbe probe;
  probe.quotasOn = true;
  probe.quota = {1000, 0, 900};  // 100 bytes left
  // With exactly 100 bytes left, 100 is refused and 99 passes, so the room needed must be strictly
  // smaller than what is left.
  EXPECT_FALSE(hasEnoughDiskSpace("/any", 100));
  EXPECT_TRUE(hasEnoughDiskSpace("/any", 99));

  probe.quotasOn = false;
  probe.freeBytes = 4096;
  // Free space follows the same strict rule, and a disk with 0 free bytes refuses even a request
  // for 0.
  EXPECT_FALSE(hasEnoughDiskSpace("/any", 4096));
  EXPECT_TRUE(hasEnoughDiskSpace("/any", 4095));
  probe.freeBytes = 0;
  EXPECT_FALSE(hasEnoughDiskSpace("/any", 0)) << "a full disk has no room for anything";

  probe.statusError = EIO;
  probe.freeBytes = 1 << 30;
  // A status read that fails refuses the request even with 1 GiB free.
  EXPECT_FALSE(hasEnoughDiskSpace("/any", 1)) << "an unreadable quota refuses";
}

TEST(EngineFileUtils, RealProbeMeasuresAFileNotYetCreated) {
  TempDir dir;
  // The probe climbs from a missing path to the nearest folder that exists and measures there.
  EXPECT_EQ(nearestExistingPath(dir.file("not/yet/there")), dir.path());
  uint64_t bytes = 0;
  EXPECT_EQ(diskProbe().freeSpace(dir.file("not/yet/there"), bytes), 0);
  EXPECT_GT(bytes, 0u);
  EXPECT_TRUE(hasEnoughDiskSpace(dir.file("new.bin"), 0));

  ScopedRoot user(false);
  uint64_t available = 0;
  EXPECT_NE(getQuotaSize(dir.file("new.bin"), available), -1) << "no quota or a readable one, never an error";
}

TEST(EngineFileUtils, ConsoleUserHome) {
  TempDir dir;
  auto& settings = compat::Settings::instance();
  settings.setHomeRoot(dir.path());
  settings.setConsoleUser(std::nullopt);
  std::string home;
  EXPECT_TRUE(getConsoleUserHomeDirectory(home));
  EXPECT_EQ(home, compat::paths::home());

  // A console user with another uid gives that user's home.
  compat::ConsoleUser other{"someone", ::geteuid() + 1, 0, dir.file("someone")};
  settings.setConsoleUser(other);
  EXPECT_TRUE(getConsoleUserHomeDirectory(home));
  EXPECT_EQ(home, dir.file("someone"));

  // The console user's uid matches the process's own, so the lookup gives the process's own home.
  other.uid = ::geteuid();
  settings.setConsoleUser(other);
  EXPECT_TRUE(getConsoleUserHomeDirectory(home));
  EXPECT_EQ(home, compat::paths::home()) << "the process's own user reads its own home";
  settings.reset();
}

}  // namespace
}  // namespace zure
