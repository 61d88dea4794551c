/*
 * Tests the static helpers of FileHandlingUtilsWithLocking: path string arithmetic, folder listing
 * with wildcard patterns, and whole-file reads, writes and status. It also tests a copy that makes
 * only new files and follows no link, fd loops that move every byte, and locked read, write and
 * delete calls that return kFileStatus codes. TempDir gives each test a scratch folder, and its /
 * operator builds paths inside it. LockedFileTest also inherits FactoryLogTest, so the journal_ it
 * provides captures what the locked calls log.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "compat/platform/clock.h"
#include "compat/platform/folder_names.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/tests/RecordingTarget.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

using Files = FileHandlingUtilsWithLocking;
using test::ForeignLock;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;

TEST(FilePathTest, PathArithmeticFollowsThePlatformRules) {
  struct Case {
    std::string path;
    bool hasExtension;
    std::string extension;
  };
  // The extension is taken after the last dot of the whole path, even one inside a folder name, so
  // "/x/a.b/c" gives "b/c". A trailing dot gives true with an empty extension. With no dot, the
  // call returns false and leaves the out value ("kept") untouched.
  const Case extensions[] = {{"archive.tar.gz", true, "gz"},
                             {"noext", false, "kept"},
                             {"/x/a.b/c", true, "b/c"},
                             {"name.", true, ""},
                             {"", false, "kept"}};
  for (const Case& c : extensions) {
    std::string extension = "kept";
    EXPECT_EQ(Files::GetExtension(c.path, extension), c.hasExtension) << c.path;
    EXPECT_EQ(extension, c.extension) << c.path;
  }

  EXPECT_TRUE(Files::IsBareFileName("file.txt"));
  EXPECT_FALSE(Files::IsBareFileName("dir/file.txt"));

  // A trailing slash is ignored, "/" stays "/" and an empty path gives "."; the stale out value is
  // always overwritten.
  const std::pair<std::string, std::string> baseNames[] = {{"/a/b", "b"}, {"/a/b/", "b"}, {"/", "/"}, {"", "."}};
  for (const auto& [path, name] : baseNames) {
    std::string out = "stale";
    EXPECT_TRUE(Files::GetBaseName(path, out));
    EXPECT_EQ(out, name) << path;
  }

  std::string path = "/logs/";
  // The leading slash of the component is not doubled after the trailing one of the path;
  // RemoveLastPathComponent below also drops the separator, leaving "/logs".
  EXPECT_TRUE(Files::AppendPathComponent(path, "/x.log"));
  EXPECT_EQ(path, "/logs/x.log");
  EXPECT_TRUE(Files::ReplaceExtension(path, "trace"));
  EXPECT_EQ(path, "/logs/x.trace");
  EXPECT_TRUE(Files::RemoveLastPathComponent(path));
  EXPECT_EQ(path, "/logs");
  std::string dotted = "/a.b/.hidden";
  // Unlike GetExtension, this leaves a name that starts with a dot unchanged and ignores the dot
  // in the folder name, and it still reports true.
  EXPECT_TRUE(Files::RemoveExtension(dotted));
  EXPECT_EQ(dotted, "/a.b/.hidden");
  std::string root = "/";
  // The root has no name to extend, so the call fails and the path is unchanged.
  EXPECT_FALSE(Files::AppendExtension(root, "log"));
  EXPECT_EQ(root, "/");
}

TEST(FileFolderTest, ListingMatchesOnlyStarAndQuestionMark) {
  TempDir dir;
  std::vector<std::string> paths;
  // Returns false both for an empty folder and for a missing one.
  EXPECT_FALSE(Files::ListDirectory(dir.Path(), {"*"}, paths));  // empty
  EXPECT_FALSE(Files::ListDirectory(dir / "missing", {"*"}, paths));
  for (const char* name : {"abc", "abc_x", "xabc", "a[b]c", ".abc"}) WriteAll(dir / name, "");

  paths = {"kept"};
  // Results are appended after the existing "kept", pattern by pattern. "abc" appears twice
  // because both "abc*" and "?bc" match it. The brackets in "a[b]c" match only themselves, and the
  // pattern "nothing*", which matches nothing, does not make the call fail.
  EXPECT_TRUE(Files::ListDirectory(dir.Path(), {"abc*", "?bc", "a[b]c", "nothing*"}, paths));
  EXPECT_EQ(paths, (std::vector<std::string>{"kept", dir / "abc", dir / "abc_x", dir / "abc", dir / "a[b]c"}));

  EXPECT_TRUE(Files::CreateDirectories(dir / "a/b/c"));
  EXPECT_TRUE(Files::CreateDirectories(dir / "a/b/c"));     // already there
  // Fails because "abc" is a file, not a folder.
  EXPECT_FALSE(Files::CreateDirectories(dir / "abc/sub"));  // below a file
}

// The log poster and the file store list folders of the user's, who can fill them: at most the
// listing's cap of entries is read, whatever matches.
TEST(FileFolderTest, ListingReadsAtMostTheCapOfEntries) {
  TempDir dir;
  // Writes 100 more matching files than the cap, so exactly the cap must come back.
  for (size_t i = 0; i < compat::kFolderEntryCap + 100; ++i) WriteAll(dir / ("log" + std::to_string(i)), "");
  std::vector<std::string> paths;
  EXPECT_TRUE(Files::ListDirectory(dir.Path(), {"log*"}, paths));
  EXPECT_EQ(paths.size(), compat::kFolderEntryCap);
}

TEST(FileFolderTest, WholeFilesAndStatus) {
  TempDir dir;
  EXPECT_TRUE(Files::WriteStringToFile(dir / "a", "first"));
  std::string content = ">";
  // ReadFileContents appends to what content already holds, which gives ">first".
  EXPECT_TRUE(Files::ReadFileContents(dir / "a", content, kSmallFileLimit));
  EXPECT_EQ(content, ">first");
  EXPECT_FALSE(Files::ReadFileContents(dir / "missing", content, kSmallFileLimit));
  EXPECT_FALSE(Files::WriteStringToFile(dir / "missing/a", "x"));

  std::string status = "stale";
  int64_t error = 0;
  // The status text holds only digits with at least one underscore. On failure it is emptied, and
  // error is set to the errno value, ENOENT here.
  EXPECT_TRUE(Files::StatFile(dir / "a", status, error));
  const size_t underscore = status.find('_');
  ASSERT_NE(underscore, std::string::npos);
  EXPECT_EQ(status.find_first_not_of("0123456789_"), std::string::npos);
  EXPECT_FALSE(Files::StatFile(dir / "missing", status, error));
  EXPECT_EQ(status, "");
  EXPECT_EQ(error, ENOENT);

  int64_t size = -1;
  int64_t modified = -1;
  EXPECT_TRUE(Files::GetFileSize(dir / "a", size));
  EXPECT_EQ(size, 5);
  EXPECT_TRUE(Files::GetModificationTime(dir / "a", modified));
  EXPECT_GT(modified, 0);
  // A failed size query leaves the output at its earlier value of 5.
  EXPECT_FALSE(Files::GetFileSize(dir / "missing", size));
  EXPECT_EQ(size, 5);

  EXPECT_TRUE(Files::RenameFile(dir / "a", dir / "b"));
  EXPECT_TRUE(Files::FileExists(dir / "b"));
  // FileExists is false for a folder.
  EXPECT_FALSE(Files::FileExists(dir.Path()));
  EXPECT_TRUE(Files::RemoveFile(dir / "b"));
  // A second removal fails because the file is gone.
  EXPECT_FALSE(Files::RemoveFile(dir / "b"));
}

TEST(FileCopyTest, CopyReportsEveryFailure) {
  TempDir dir;
  std::string content(10000, 'x');
  WriteAll(dir / "source", content);
  EXPECT_TRUE(Files::CopyFile(dir / "source", dir / "copy"));
  EXPECT_EQ(ReadAll(dir / "copy"), content);

  EXPECT_FALSE(Files::CopyFile(dir / "missing", dir / "copy2"));
  EXPECT_FALSE(Files::CopyFile(dir.Path(), dir / "copy3"));    // a folder cannot be read
  // /dev/full already exists, and an existing destination name is refused.
  EXPECT_FALSE(Files::CopyFile(dir / "source", "/dev/full"));  // the name is taken
  EXPECT_FALSE(Files::CopyFile(dir / "source", dir / "missing/copy"));
}

// The copy is always a new file: whatever is at its name (a link above all) is neither followed
// nor replaced; nor is a link or a FIFO read as a source.
TEST(FileCopyTest, CopyMakesANewFileAndFollowsNoLink) {
  TempDir dir;
  WriteAll(dir / "source", "log text");
  WriteAll(dir / "outside", "system file");
  WriteAll(dir / "taken", "kept");
  std::filesystem::create_symlink(dir / "outside", dir / "planted");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_FALSE(Files::CopyFile(dir / "source", dir / "planted"));
  EXPECT_FALSE(Files::CopyFile(dir / "source", dir / "dangling"));
  EXPECT_FALSE(Files::CopyFile(dir / "source", dir / "taken"));
  EXPECT_EQ(ReadAll(dir / "outside"), "system file");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_EQ(ReadAll(dir / "taken"), "kept");
  // A link is refused as a source too, and no partial copy is left behind.
  EXPECT_FALSE(Files::CopyFile(dir / "planted", dir / "copy"));
  EXPECT_FALSE(std::filesystem::exists(dir / "copy"));

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::string content;
  // content stays empty through the three failures, which matters because ReadFileContents
  // appends.
  EXPECT_FALSE(Files::ReadFileContents(dir / "planted", content, kSmallFileLimit));
  EXPECT_FALSE(Files::ReadFileContents(dir / "fifo", content, kSmallFileLimit));  // would block a plain read
  EXPECT_FALSE(Files::ReadFileContents(dir / "missing", content, kSmallFileLimit));
  EXPECT_EQ(content, "");
  EXPECT_TRUE(Files::ReadFileContents(dir / "source", content, kSmallFileLimit));
  EXPECT_EQ(content, "log text");
}

// A pipe takes only part of a large write at a time; every byte still arrives.
TEST(FileCopyTest, WriteAllToFdWritesEveryByte) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::string received;
  // The reader drains the pipe concurrently; without it the writer would block for good once the
  // pipe buffer filled.
  std::thread reader([&] {
    int64_t error = 0;
    Files::ReadAllFromFd(pipeFds[0], received, error, SIZE_MAX);
  });
  std::string content(1 << 20, '\0');
  // The bytes follow i*7, so any byte that is lost, duplicated or reordered changes the received
  // string.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  int64_t error = 0;
  EXPECT_TRUE(Files::WriteAllToFd(pipeFds[1], content, error));
  ::close(pipeFds[1]);
  reader.join();
  ::close(pipeFds[0]);
  EXPECT_EQ(received, content);
  EXPECT_FALSE(Files::WriteAllToFd(-1, content, error));
}

class LockedFileTest : public test::FactoryLogTest {
 protected:
  TempDir dir_;
};

TEST_F(LockedFileTest, MissingPathsAndFoldersAreNotFoundAndNothingIsCreated) {
  ASSERT_TRUE(Files::CreateDirectories(dir_ / "folder"));
  // Both a missing path and a folder count as not found, and content is left as it was.
  for (const std::string& path : {dir_ / "missing", dir_ / "folder"}) {
    std::string content = "kept";
    int64_t error = 0;
    EXPECT_EQ(Files::ReadFileWithLock(path, content, error), kFileStatusNotFound) << path;
    EXPECT_EQ(Files::DeleteFileWithLock(path, error), kFileStatusNotFound) << path;
    EXPECT_EQ(content, "kept");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  EXPECT_TRUE(Files::DirectoryExists(dir_ / "folder"));
}

TEST_F(LockedFileTest, WriteReadDeleteRoundTrip) {
  int64_t error = 0;
  EXPECT_EQ(Files::WriteFileWithLock(dir_ / "item", "value", error), kFileStatusSuccess);
  // The locked write creates the file with mode 0600.
  EXPECT_EQ(test::ModeOf(dir_ / "item"), 0600u);
  std::string content = "prefix:";
  // The locked read appends too, which gives "prefix:value".
  EXPECT_EQ(Files::ReadFileWithLock(dir_ / "item", content, error), kFileStatusSuccess);
  EXPECT_EQ(content, "prefix:value");
  EXPECT_EQ(Files::WriteFileWithLock(dir_ / "item", "new", error), kFileStatusSuccess);
  // A second write replaces the whole value instead of appending.
  EXPECT_EQ(ReadAll(dir_ / "item"), "new");
  EXPECT_EQ(Files::DeleteFileWithLock(dir_ / "item", error), kFileStatusSuccess);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "item"));

  // When the folder is missing, the open fails and error carries ENOENT.
  EXPECT_EQ(Files::WriteFileWithLock(dir_ / "missing/item", "value", error), kFileStatusOpenFailed);
  EXPECT_EQ(error, ENOENT);
  // These calls log nothing above debug level: the journal is either empty or ends with a debug
  // record.
  EXPECT_TRUE(journal_->records.empty() || journal_->records.back().level == kLogDebug);
}

TEST_F(LockedFileTest, LockHeldElsewhereGives14AndLeavesEverythingAlone) {
  // The fake clock is installed for the whole test through ScopedClock.
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  const std::string path = dir_ / "item";
  WriteAll(path, "old");
  // Another holder takes an exclusive lock on the file, so none of the three calls below can get
  // it.
  ForeignLock holder(path, /*exclusive=*/true);
  ASSERT_TRUE(holder.Held());

  std::string content = "untouched";
  int64_t error = 0;
  EXPECT_EQ(Files::ReadFileWithLock(path, content, error), kFileStatusLockTimedOut);
  EXPECT_EQ(content, "untouched");
  int errors = 0;
  // Only the read has run at this point, so it must have logged exactly one error, under the
  // FileHandlingUtilsWithLocking sub-component and naming the path.
  for (const test::LogRecord& record : journal_->records) {
    if (record.level != kLogError) continue;
    ++errors;
    EXPECT_EQ(record.subComponent, "FileHandlingUtilsWithLocking");
    EXPECT_NE(record.message.find(path), std::string::npos) << record.message;
  }
  EXPECT_EQ(errors, 1);

  EXPECT_EQ(Files::WriteFileWithLock(path, "new", error), kFileStatusLockTimedOut);
  EXPECT_EQ(Files::DeleteFileWithLock(path, error), kFileStatusLockTimedOut);
  // The timed-out write and delete left the old value in place.
  EXPECT_EQ(ReadAll(path), "old");
}

// Writers exclude readers and each other across threads: a reader sees one whole value, never a
// mixture or an emptied file. The lock is polled for a bounded time, so on a loaded machine an
// operation may time out; it then reports so and changes nothing, which is no fault here.
TEST_F(LockedFileTest, ConcurrentWritersAndReadersSeeWholeValues) {
  const std::string path = dir_ / "item";
  constexpr size_t kSize = 64 * 1024;
  int64_t error = 0;
  // The file starts as a whole value of 'a', so even the very first read has one letter to compare
  // against.
  ASSERT_EQ(Files::WriteFileWithLock(path, std::string(kSize, 'a'), error), kFileStatusSuccess);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::atomic<int> wholeReads{0};
  // Four writers each write their own letter, 'b' to 'e', while four readers run alongside them.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        int64_t threadError = 0;
        const uint32_t status = Files::WriteFileWithLock(path, std::string(kSize, static_cast<char>('b' + t)), threadError);
        if (status != kFileStatusSuccess && status != kFileStatusLockTimedOut) ++failures;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::string content;
        int64_t threadError = 0;
        const uint32_t status = Files::ReadFileWithLock(path, content, threadError);
        if (status == kFileStatusLockTimedOut) continue;
        // A read counts as whole only if it has the full size and consists of one repeated letter.
        if (status != kFileStatusSuccess || content.size() != kSize ||
            content.find_first_not_of(content[0]) != std::string::npos) {
          ++failures;
        } else {
          ++wholeReads;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(wholeReads.load(), 0);
  // Whatever timed out, the file holds one whole value.
  std::string last;
  ASSERT_EQ(Files::ReadFileWithLock(path, last, error), kFileStatusSuccess);
  EXPECT_EQ(last.size(), kSize);
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
}

}  // namespace
}  // namespace orvix::zyn
