/*
 * Tests OSUtils helpers: environment and /tmp value reads, file-name timestamps from an injected
 * clock and time zone, the platform-error and keychain-status tables, the file store key setting,
 * and folder creation in the console user's home. Folder tests get a fresh system root and home
 * from ScopedSdkRoots. Root-only tests make uid 65534 the console user and are skipped otherwise.
 * They show that folders made for the user become the user's, folders already there keep their
 * owner and mode, and links planted in the home are refused rather than followed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "compat/platform/clock.h"
#include "zyn/platform/config/FileStoreKey.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

using test::ModeOf;
using test::OwnerOf;
using test::ScopedSdkRoots;
using test::WriteAll;
namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // an unprivileged user that is not the process's

// A variable set to "" counts as present, so GetEnv reports true with an empty value; an unset one
// reports false and leaves the value as it was.
TEST(OSUtilsEnvironmentTest, EnvironmentAndTemporaryFileValues) {
  ScopedSdkRoots roots;
  std::string value = "kept";
  ::setenv("ZYN_TEST_EMPTY", "", 1);
  EXPECT_TRUE(OSUtils::GetEnv("ZYN_TEST_EMPTY", value));
  EXPECT_EQ(value, "");
  ::unsetenv("ZYN_TEST_EMPTY");
  value = "kept";
  EXPECT_FALSE(OSUtils::GetEnv("ZYN_TEST_EMPTY", value));
  EXPECT_EQ(value, "kept");

  // "/tmp" of the machine lies below the system root like every machine folder.
  EXPECT_FALSE(OSUtils::ReadTmpFileValue("ZYN_ENVIRONMENT", value));
  // A missing file leaves the value untouched.
  EXPECT_EQ(value, "kept");
  fs::create_directories(roots.Root() + "/tmp");
  WriteAll(roots.Root() + "/tmp/ZYN_ENVIRONMENT", "stage\nprod\n");
  EXPECT_TRUE(OSUtils::ReadTmpFileValue("ZYN_ENVIRONMENT", value));
  // Only the first line is taken.
  EXPECT_EQ(value, "stage");
  WriteAll(roots.Root() + "/tmp/empty", "");
  // An empty file still counts as found, with an empty value.
  EXPECT_TRUE(OSUtils::ReadTmpFileValue("empty", value));
  EXPECT_EQ(value, "");
}

// The stamp is date, space, then hour, minute, second and zero-padded milliseconds joined by '-':
// 42 ms gives "042". Under UTC0 local time equals the given instant.
TEST(OSUtilsEnvironmentTest, FileNameTimeStampsUseTheClockAndLocalTime) {
  test::ScopedTimeZone zone("UTC0");
  test::FixedWallClock at(test::UtcInstant(2024, 5, 1, 13, 7, 9, 42));
  compat::ScopedClock scoped(&at);
  std::string stamp;
  EXPECT_TRUE(OSUtils::GetTimestampForFileName(stamp));
  EXPECT_EQ(stamp, "2024-05-01 13-07-09-042");

  std::string path = "/logs/ZYNClient_app1.0.log";
  // The stamp goes before the last extension, so ".log" stays at the end.
  EXPECT_TRUE(MakeTimestampedFileName(path));
  EXPECT_EQ(path, "/logs/ZYNClient_app1.0 2024-05-01 13-07-09-042.log");
  std::string bare = "/logs/name";
  // A name with no extension gets the stamp appended.
  EXPECT_TRUE(MakeTimestampedFileName(bare));
  EXPECT_EQ(bare, "/logs/name 2024-05-01 13-07-09-042");
}

TEST(OSUtilsEnvironmentTest, PlatformErrorTable) {
  const std::pair<int64_t, int32_t> cases[] = {{302, 5002},   {-1005, 5002},  {300, 5013},    {-1001, 2011},
                                               {-2000, 5012}, {-25300, 7013}, {-25320, 7011}, {-25293, -1},
                                               {0, -1},       {404, -1}};
  // Codes missing from the table map to -1.
  for (const auto& [platform, code] : cases)
    EXPECT_EQ(OSUtils::MapPlatformErrorToStatusCode(platform), code) << platform;
  // Only these statuses count as non-errors; -25293 is an error.
  for (int64_t status : {0, -25300, -25299}) EXPECT_TRUE(OSUtils::IsNonErrorKeychainStatus(status));
  EXPECT_FALSE(OSUtils::IsNonErrorKeychainStatus(-25293));
}

// GetFileStoreKey gives the 32-character shipped key unless the setting holds a non-empty value;
// an empty setting counts as unset. The final unset leaves later tests with the shipped key.
TEST(FileStoreKeyTest, ShippedKeyUnlessTheSettingGivesOne) {
  ::unsetenv(kFileStoreKeySetting);
  const std::string shipped = GetFileStoreKey();
  EXPECT_EQ(shipped.size(), 32u);
  ::setenv(kFileStoreKeySetting, "", 1);
  EXPECT_EQ(GetFileStoreKey(), shipped);
  ::setenv(kFileStoreKeySetting, "another-key", 1);
  EXPECT_EQ(GetFileStoreKey(), "another-key");
  ::unsetenv(kFileStoreKeySetting);
}

class OSUtilsFoldersTest : public ::testing::Test {
 protected:
  ScopedSdkRoots roots_;
};

// With a zero mask, each mode seen is the one the code sets: 0700 at every level it makes.
// Application Support is only named, not made, whereas the notification path's folder is created.
TEST_F(OSUtilsFoldersTest, UserFoldersAre0700InTheConsoleUsersHome) {
  const mode_t oldMask = ::umask(0);  // the modes must come from the code, not from the mask
  std::string folder;
  EXPECT_EQ(OSUtils::GetSdkLogFolder(folder), 0);
  EXPECT_EQ(folder, roots_.SdkLogFolder());
  for (const char* sub : {"/Library", "/Library/Logs", "/Library/Logs/ZYN"})
    EXPECT_EQ(ModeOf(roots_.Home() + sub), 0700u) << sub;
  EXPECT_EQ(OSUtils::GetUserSdkFolder(folder), 0);
  EXPECT_EQ(folder, roots_.Home() + "/Library/ZYN");
  EXPECT_EQ(ModeOf(folder), 0700u);
  ::umask(oldMask);

  EXPECT_EQ(OSUtils::GetUserAppSupportFolder(folder), 0);
  EXPECT_EQ(folder, roots_.Home() + "/Library/Application Support");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(OSUtils::GetMakerAppSupportFolder(folder), 0);
  EXPECT_EQ(folder, roots_.Root() + "/Library/Application Support/Orvix/");
  EXPECT_EQ(OSUtils::GetTemporaryDirectory(folder), 0);
  EXPECT_EQ(folder.back(), '/');

  EXPECT_EQ(OSUtils::GetAppGroupNotificationFilePath(folder), 0);
  EXPECT_EQ(folder, roots_.Home() + "/Library/Group Containers/" + kApplicationGroupId + "/licflags/" +
                        kLicenseNotificationFileV2);
  EXPECT_TRUE(fs::is_directory(fs::path(folder).parent_path()));

  bool flag = true;
  EXPECT_EQ(OSUtils::IsAppSandboxed(flag), 1);
  EXPECT_EQ(OSUtils::HasApplicationGroup("test", flag), 1);
  EXPECT_TRUE(flag);
}

// Without a console user, the process home serves; the log folder is still made and returned, but
// the call reports 1.
TEST_F(OSUtilsFoldersTest, WithoutConsoleUserTheProcessHomeServesAndTheLogFolderReports1) {
  roots_.SetConsoleUser(std::nullopt);
  std::string home;
  EXPECT_TRUE(OSUtils::GetConsoleUserHome(home));
  EXPECT_EQ(home, roots_.Home());
  std::string folder = "kept";
  EXPECT_EQ(OSUtils::GetSdkLogFolder(folder), 1);
  EXPECT_EQ(folder, roots_.SdkLogFolder());
  EXPECT_TRUE(fs::is_directory(folder));
}

// The folder belongs to the console user while the effective uid stays 0, so ownership is set
// without the process switching user.
TEST_F(OSUtilsFoldersTest, AsRootTheConsoleUserGetsTheLogFolderWithoutAnyUserSwitch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  roots_.SetConsoleUser(kOtherUser);
  std::string folder;
  EXPECT_EQ(OSUtils::GetSdkLogFolder(folder), 0);
  EXPECT_EQ(OwnerOf(folder), kOtherUser);
  EXPECT_EQ(::geteuid(), 0u);
}

// Folders made for the console user belong to that user; folders that were there keep their owner.
TEST_F(OSUtilsFoldersTest, AsRootTheFoldersMadeInTheUsersHomeBelongToTheUser) {
  // Folders the call makes belong to the user. When Library is root's own and open to all (0777),
  // it keeps root as owner, and only the new Logs and ZYN folders become the user's.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  roots_.SetConsoleUser(kOtherUser);
  std::string folder;
  ASSERT_EQ(OSUtils::GetUserLogsFolder(folder), 0);
  EXPECT_EQ(OwnerOf(roots_.Home() + "/Library"), kOtherUser);
  EXPECT_EQ(OwnerOf(roots_.Home() + "/Library/Logs"), kOtherUser);
  EXPECT_EQ(ModeOf(roots_.Home() + "/Library/Logs"), 0700u);
  ASSERT_EQ(OSUtils::GetUserSdkFolder(folder), 0);
  EXPECT_EQ(OwnerOf(folder), kOtherUser);

  // A folder of root's there that the user may write.
  fs::remove_all(roots_.Home() + "/Library");
  fs::create_directories(roots_.Home() + "/Library");
  fs::permissions(roots_.Home() + "/Library", fs::perms::all);
  ASSERT_EQ(OSUtils::GetSdkLogFolder(folder), 0);
  EXPECT_EQ(OwnerOf(roots_.Home() + "/Library"), 0u);
  EXPECT_EQ(OwnerOf(roots_.Home() + "/Library/Logs"), kOtherUser);
  EXPECT_EQ(OwnerOf(folder), kOtherUser);
}

// A folder of root's that the user moved to where the SDK keeps its logs stays root's: root
// changes no owner in the user's home, so root's file in it never becomes the user's to replace.
TEST_F(OSUtilsFoldersTest, AsRootAFolderOfRootsTheUserMovedInStaysRoots) {
  // The user may rename into the user-owned 0700 Logs folder. The accepted folder keeps root as
  // owner and its 0755 mode, so the user cannot unlink root's file inside it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  roots_.SetConsoleUser(kOtherUser);
  std::string logs;
  ASSERT_EQ(OSUtils::GetUserLogsFolder(logs), 0);
  const std::string moved = logs + "/roots";
  ASSERT_EQ(::mkdir(moved.c_str(), 0755), 0);
  WriteAll(moved + "/kept.log", "root's");
  ASSERT_TRUE(compat::test::asOtherUser([&] { return ::rename(moved.c_str(), roots_.SdkLogFolder().c_str()) == 0; }));
  std::string folder;
  ASSERT_EQ(OSUtils::GetSdkLogFolder(folder), 0);
  EXPECT_EQ(OwnerOf(folder), 0u);
  EXPECT_EQ(ModeOf(folder), 0755u);
  EXPECT_FALSE(compat::test::asOtherUser([&] { return ::unlink((folder + "/kept.log").c_str()) == 0; }));
  EXPECT_TRUE(fs::exists(folder + "/kept.log"));
}

// Links the user can plant in the home are refused, never followed: a system folder is never
// created into, chowned or chmodded on the user's behalf.
TEST_F(OSUtilsFoldersTest, PlantedLinksAreNeverFollowed) {
  // As root the console user is uid 65534; otherwise it is the process's own user.
  roots_.SetConsoleUser(::geteuid() == 0 ? kOtherUser : ::geteuid());
  const std::string outside = roots_.Dir() / "system";
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0755);
  fs::create_directories(roots_.Home() + "/Library/Logs");
  // With a link at the log folder's name, the call reports 1 and keeps the out text.
  // CreateDirectoryPath fails on the link and on any path through it, and the target keeps its
  // content, owner and mode.
  fs::create_directory_symlink(outside, roots_.SdkLogFolder());
  std::string folder = "kept";
  EXPECT_EQ(OSUtils::GetSdkLogFolder(folder), 1);
  EXPECT_EQ(folder, "kept");
  EXPECT_NE(OSUtils::CreateDirectoryPath(roots_.SdkLogFolder()), 0);
  EXPECT_NE(OSUtils::CreateDirectoryPath(roots_.SdkLogFolder() + "/inner"), 0);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(OwnerOf(outside), ::geteuid());
  EXPECT_EQ(ModeOf(outside), 0755u);

  fs::remove_all(roots_.Home() + "/Library");
  // A link standing at Library itself is refused the same way by both folder calls.
  fs::create_directory_symlink(outside, roots_.Home() + "/Library");
  EXPECT_EQ(OSUtils::GetUserLogsFolder(folder), 1);
  EXPECT_EQ(OSUtils::GetUserSdkFolder(folder), 1);
  EXPECT_EQ(folder, "kept");
  EXPECT_TRUE(fs::is_empty(outside));
}

// A file where Library belongs makes both calls report 1 without touching the out text.
TEST_F(OSUtilsFoldersTest, LibraryThatCannotBeMadeLeavesTheOutTextAlone) {
  WriteAll(roots_.Home() + "/Library", "a file in the way");
  std::string folder = "kept";
  EXPECT_EQ(OSUtils::GetUserLogsFolder(folder), 1);
  EXPECT_EQ(OSUtils::GetUserSdkFolder(folder), 1);
  EXPECT_EQ(folder, "kept");
}

// A file blocking Group Containers gives 1, leaves the path, and fills a nonzero code and the text
// "Domain:POSIX". The notification path, which needs that folder, reports 1 too.
TEST_F(OSUtilsFoldersTest, GroupContainerThatCannotBeMadeReportsTheError) {
  fs::create_directories(roots_.Home() + "/Library");
  WriteAll(roots_.Home() + "/Library/Group Containers", "a file in the way");
  std::string path = "kept";
  int64_t code = 0;
  std::string text;
  EXPECT_EQ(OSUtils::GetAppGroupStorageFolder(path, code, text), 1);
  EXPECT_EQ(path, "kept");
  EXPECT_NE(code, 0);
  EXPECT_EQ(text, "Domain:POSIX");
  EXPECT_EQ(OSUtils::GetAppGroupNotificationFilePath(path), 1);
}

// Paths are never cut short: a long home still gets its folders where they belong.
TEST_F(OSUtilsFoldersTest, LongHomePathsAreKeptWhole) {
  // A home of more than 550 characters below the root must still get its full log folder path.
  const std::string home =
      roots_.Home() + "/" + std::string(200, 'h') + "/" + std::string(200, 'o') + "/" + std::string(150, 'm');
  fs::create_directories(home);
  // The console user is set with the process's own ids, so this test needs no root.
  compat::Settings::instance().setConsoleUser(compat::ConsoleUser{"someone", ::geteuid(), ::getegid(), home});
  std::string folder;
  EXPECT_EQ(OSUtils::GetSdkLogFolder(folder), 0);
  EXPECT_EQ(folder, home + "/Library/Logs/ZYN");
  EXPECT_TRUE(fs::is_directory(folder));
}

// Even under mask 022, every level made, and an existing folder found at 0700, ends at 0775, so
// the mode is set after creation. An empty path fails.
TEST_F(OSUtilsFoldersTest, CreateDirectoryPathMakesEveryLevel0775) {
  const mode_t oldMask = ::umask(022);
  const std::string first = roots_.Dir() / "one";
  fs::create_directories(first);
  EXPECT_EQ(OSUtils::CreateDirectoryPath(first + "/two/three"), 0);
  EXPECT_EQ(ModeOf(first + "/two"), 0775u);
  EXPECT_EQ(ModeOf(first + "/two/three"), 0775u);
  ::chmod(first.c_str(), 0700);
  EXPECT_EQ(OSUtils::CreateDirectoryPath(first), 0);
  EXPECT_EQ(ModeOf(first), 0775u);
  EXPECT_NE(OSUtils::CreateDirectoryPath(""), 0);
  ::umask(oldMask);
}

// IsFileMissing treats a directory as missing, and IsDirectoryMissing treats a file as missing; an
// empty path is missing for both.
TEST_F(OSUtilsFoldersTest, MissingChecks) {
  const std::string file = roots_.Dir() / "file";
  WriteAll(file, "x");
  EXPECT_TRUE(OSUtils::IsFileMissing(roots_.Home()));
  EXPECT_FALSE(OSUtils::IsFileMissing(file));
  EXPECT_TRUE(OSUtils::IsDirectoryMissing(file));
  EXPECT_FALSE(OSUtils::IsDirectoryMissing(roots_.Home()));
  EXPECT_TRUE(OSUtils::IsFileMissing(""));
  EXPECT_TRUE(OSUtils::IsDirectoryMissing(""));
}

}  // namespace
}  // namespace orvix::zyn
