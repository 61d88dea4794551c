#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "compat/platform/folder_names.h"
#include "compat/platform/termination.h"
#include "telvor/core/filesystem/fs.h"
#include "telvor/core/filesystem/locked_path.h"
#include "telvor/core/filesystem/storage_paths.h"
#include "telvor/core/utils/string_utils.h"
#include "test_support.h"

namespace telvor {
namespace {

using test::ScopedCapture;
using test::ScratchDir;

TEST(Path, ArithmeticAndQueries) {
  ScratchDir dir;
  const Path folder(dir.path());
  const Path file = folder / "v" + "1";
  EXPECT_EQ(file.toString(), dir.path() + "/v1");
  EXPECT_EQ(file.filename(), "v1");
  EXPECT_EQ(file.parentPath(), folder);
  Path grown = folder;
  grown /= "a";
  grown += ".log";
  EXPECT_EQ(grown.toString(), dir.path() + "/a.log");

  dir.write("a.log", "12345");
  EXPECT_TRUE(grown.exists());
  EXPECT_TRUE(grown.isRegularFile());
  EXPECT_FALSE(grown.isDirectory());
  EXPECT_TRUE(folder.isDirectory());
  EXPECT_EQ(grown.getFileSize(), 5);
  EXPECT_GT(grown.getModTime(), 1700000000);

  Path moved(std::move(grown));
  EXPECT_EQ(moved.filename(), "a.log");
  EXPECT_EQ(grown.toString(), "");  // a moved-from path is empty
  EXPECT_EQ(Path().toString(), "");

  ScopedCapture capture;
  const Path missing = folder / "missing";
  EXPECT_FALSE(missing.exists());
  EXPECT_EQ(missing.getFileSize(), -1);
  EXPECT_EQ(missing.getModTime(), 0);
  test::Record r;
  ASSERT_TRUE(capture->find("file_size threw exception: ", &r, static_cast<int>(LogLevel::error)));
  EXPECT_EQ(r.module, "fs");
  EXPECT_TRUE(capture->find("last_write_time threw exception: "));
}

TEST(Fs, OperationsAnswerInsteadOfThrowing) {
  ScratchDir dir;
  const Path root(dir.path());
  EXPECT_TRUE(fs::makeDirectories(root / "x" / "y"));
  EXPECT_FALSE(fs::makeDirectories(root / "x" / "y"));  // nothing new

  const Path file(dir.write("x/f", "abc"));
  EXPECT_TRUE(fs::resizeFile(file, 10));
  EXPECT_EQ(file.getFileSize(), 10);
  EXPECT_TRUE(fs::resizeFile(file, 1));
  EXPECT_EQ(test::readFile(file.toString()), "a");

  ScopedCapture capture;
  EXPECT_FALSE(fs::resizeFile(root / "x", 1));
  EXPECT_TRUE(capture->has("source for resizeFile should exist and should be a file", LogLevel::warn));
  EXPECT_FALSE(fs::makeDirectories(file / "under-a-file"));
  EXPECT_TRUE(capture->find("Creating directories at " + file.toString() + "/under-a-file failed with error: "));

  EXPECT_TRUE(fs::remove(root / "missing"));
  EXPECT_FALSE(fs::remove(root / "x"));  // not empty
  EXPECT_TRUE(capture->find("Deleting " + dir.path() + "/x failed with error: "));
  EXPECT_TRUE(fs::removeAll(root / "x"));
  EXPECT_FALSE((root / "x").exists());
}

TEST(Fs, ListDirectorySkipsDotNamesAndStopsOnRequest) {
  ScratchDir dir;
  dir.write(".hidden", "");
  dir.write("a.log", "");
  dir.write("b/inner", "");
  std::vector<std::string> names;
  EXPECT_TRUE(fs::listDirectory(Path(dir.path()), [&](const std::string& name) {
    names.push_back(name);
    return true;
  }));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b"}));

  int calls = 0;
  EXPECT_TRUE(fs::listDirectory(Path(dir.path()), [&](const std::string&) { return ++calls < 1; }));
  EXPECT_EQ(calls, 1);

  EXPECT_TRUE(fs::listDirectory(Path(dir.sub("missing")), [&](const std::string&) { return ++calls > 0; }));
  EXPECT_EQ(calls, 1);

  ScopedCapture capture;
  EXPECT_FALSE(fs::listDirectory(Path(dir.sub("a.log")), [](const std::string&) { return true; }));
  EXPECT_TRUE(capture->find("cannot open folder: errno=20 path=" + dir.sub("a.log")));
}

// The user's folders can hold any number of names: a listing hands at most the cap of entries
// (the purge of the log folder keeps one record per name handed). A recorded termination signal
// does not cut it short: a store closing at the process's end would take its folder for empty and
// remove the events it still holds.
TEST(Fs, ListDirectoryReadsAtMostTheCapAndWholeAsTheProcessEnds) {
  struct Case {
    const char* what;
    size_t files;
    bool terminating;
    size_t handed;
  };
  const Case cases[] = {
      {"more names than the cap", compat::kFolderEntryCap + 100, false, compat::kFolderEntryCap},
      {"the process ending", 3, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    for (size_t i = 0; i < c.files; ++i) ASSERT_EQ(::close(::creat(dir.sub("n" + std::to_string(i)).c_str(), 0644)), 0);
    compat::termination::resetForTesting();
    if (c.terminating) compat::termination::record(SIGTERM);
    size_t handed = 0;
    EXPECT_TRUE(fs::listDirectory(Path(dir.path()), [&](const std::string&) { return ++handed > 0; }));
    compat::termination::resetForTesting();
    EXPECT_EQ(handed, c.handed);
  }
}

// A lock held here is seen busy from another process, and free again once released.
TEST(LockedPathDeathTest, HeldInOneProcessBusyInAnother) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<ScratchDir> dir;
  std::string folder;
  const bool child = utils::getEnv("TELVOR_LOCK_TEST_DIR", folder);
  if (!child) {
    folder = dir.emplace().path();
    setenv("TELVOR_LOCK_TEST_DIR", folder.c_str(), 1);
  }
  // The other process runs this body again up to its own statement; only this process locks.
  // It reports what it saw in its exit code: 2 = holds the lock, 1 = busy.
  auto tryFromAnotherProcess = [&folder] {
    LockedPath other{Path(folder)};
    std::exit((other.hasLockFile() ? 2 : 0) + (other.isLocked() ? 1 : 0));
  };
  std::optional<LockedPath> held;
  if (!child) {
    held.emplace(Path(folder));
    ASSERT_TRUE(held->hasLockFile());
    EXPECT_FALSE(held->isLocked());
  }
  EXPECT_EXIT(tryFromAnotherProcess(), ::testing::ExitedWithCode(1), "");

  std::optional<LockedPath> moved;
  if (!child) {
    moved.emplace(std::move(*held));
    EXPECT_TRUE(moved->hasLockFile());
    EXPECT_FALSE(held->hasLockFile());
  }
  EXPECT_EXIT(tryFromAnotherProcess(), ::testing::ExitedWithCode(1), "");

  moved.reset();
  EXPECT_EXIT(tryFromAnotherProcess(), ::testing::ExitedWithCode(2), "");
  unsetenv("TELVOR_LOCK_TEST_DIR");

  LockedPath missing{Path(folder + "/missing")};
  EXPECT_FALSE(missing.hasLockFile());
  EXPECT_FALSE(missing.isLocked());
}

TEST(StoragePaths, RootsLiveBelowTheUsersLibrary) {
  test::ScopedHome home;
  const Path logs = StoragePaths::logRoot(false);
  EXPECT_EQ(logs.toString(), home.logFolder());
  EXPECT_FALSE(logs.exists());
  EXPECT_TRUE(StoragePaths::logRoot(true).isDirectory());

  const Path data = StoragePaths::dataRoot(true);
  EXPECT_EQ(data.toString(), home.dir().sub("Library/Application Support/com.orvix.telvor"));
  EXPECT_TRUE(data.isDirectory());

  // With no home there is no root, and nothing is created relative to the working folder.
  compat::Settings::instance().setHomeRoot("");
  ScopedCapture capture;
  EXPECT_EQ(StoragePaths::dataRoot(true).toString(), "");
  EXPECT_TRUE(capture->has("Got nil appSupportDirectory", LogLevel::error));
  EXPECT_EQ(StoragePaths::logRoot(true).toString(), "");
  EXPECT_TRUE(capture->has("Got nil userLibraryFolder", LogLevel::error));
}

// A home that is not there (a console user's whose look-up went wrong, or a deleted one) is
// never made: the SDK goes on without its folders rather than make a home for somebody.
TEST(StoragePaths, AMissingHomeIsNotMade) {
  test::ScopedHome home;
  const std::string missing = home.dir().sub("gone");
  compat::Settings::instance().setHomeRoot(missing);
  ScopedCapture capture;
  EXPECT_FALSE(StoragePaths::dataRoot(true).isDirectory());
  EXPECT_FALSE(StoragePaths::logRoot(true).isDirectory());
  EXPECT_FALSE(Path(missing).exists());
}

// A home that another user controls may hold links planted where the SDK makes its folders:
// nothing is made or locked through them.
TEST(StoragePaths, PlantedLinksAreNotFollowed) {
  test::ScopedHome home;
  ScratchDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), home.dir().sub("Library").c_str()), 0);
  ScopedCapture capture;
  StoragePaths::dataRoot(true);
  StoragePaths::logRoot(true);
  EXPECT_FALSE(Path(elsewhere.path() + "/Application Support").exists());
  EXPECT_FALSE(Path(elsewhere.path() + "/Logs").exists());
  EXPECT_TRUE(capture->find("Creating directories at " + home.dir().sub("Library/Application Support/com.orvix.telvor") +
                            " failed with error: "));

  // A link deeper down, in place of the instance folder's parent or of a folder to lock.
  ASSERT_EQ(::unlink(home.dir().sub("Library").c_str()), 0);
  const Path data = StoragePaths::dataRoot(true);
  ASSERT_TRUE(data.isDirectory());
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (data / "guid").toString().c_str()), 0);
  EXPECT_FALSE(fs::makeDirectories(data / "guid" / "v1" / "0"));
  EXPECT_FALSE(Path(elsewhere.path() + "/v1").exists());
  LockedPath locked(Path(elsewhere.path()));
  EXPECT_TRUE(locked.hasLockFile());
  LockedPath throughLink(data / "guid");
  EXPECT_FALSE(throughLink.hasLockFile());
  EXPECT_FALSE(fs::listDirectory(data / "guid", [](const std::string&) { return true; }));
}

// A root process that makes the SDK's folders in the console user's home gives them to that user.
TEST(StoragePaths, FoldersMadeByRootInAnotherHomeBelongToItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test::ScopedHome home;
  const uid_t user = 65534;
  const gid_t group = 65534;
  ASSERT_EQ(::chown(home.dir().path().c_str(), user, group), 0);
  compat::Settings::instance().setConsoleUser(compat::ConsoleUser{"nobody", user, group, home.dir().path()});
  const Path data = StoragePaths::dataRoot(true);
  const Path logs = StoragePaths::logRoot(true);
  for (const std::string& folder : {home.dir().sub("Library"), home.dir().sub("Library/Application Support"),
                                    data.toString(), home.dir().sub("Library/Logs/Orvix"), logs.toString()}) {
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_uid, user) << folder;
    EXPECT_EQ(info.st_gid, group) << folder;
  }
}

}  // namespace
}  // namespace telvor
