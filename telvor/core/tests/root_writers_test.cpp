// The SDK as root writes in the console user's home: no writer goes through a link the user
// planted, and what it makes there belongs to the user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "telvor/core/filesystem/fs.h"
#include "telvor/core/filesystem/locked_path.h"
#include "telvor/core/filesystem/storage_paths.h"
#include "telvor/core/logging/log_file.h"
#include "telvor/core/queue/queue_storage.h"
#include "telvor/core/types/errors.h"
#include "test_support.h"

namespace telvor {
namespace {

namespace stdfs = std::filesystem;

// The process is root; the console user is uid 65534, whose home this is.
class RootWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(compat::test::makeOtherUsersHome(home_.dir().path()));
    place_.emplace(elsewhere_.sub("system"));
    ASSERT_TRUE(place_->ok());
  }

  test::ScopedCapture capture_;
  test::ScopedHome home_;
  test::ScratchDir elsewhere_;
  std::optional<compat::test::RootOnlyPlace> place_;
};

// Each writer at a name in the SDK's log folder (which belongs to the user), with a link planted
// there by the user: at a root-only file, dangling into a root-only folder, or in place of the
// folder itself.
TEST_F(RootWritersTest, NoWriterGoesThroughAPlantedLink) {
  const auto now = std::chrono::system_clock::now();
  struct Writer {
    const char* name;
    std::function<void(const std::string& folder, const std::string& path)> write;
  };
  const Writer writers[] = {
      {"log file", [&](const std::string& folder, const std::string&) {
         LogFile file(Path(folder), "telvor", 1000);
         if (file.rotateIfNeeded(now)) file.writeLine("a log line");
       }},
      {"queue file", [](const std::string&, const std::string& path) {
         try {
           fq::QueueStorage queue(fq::kEventQueue, Path(path), 0);
         } catch (const std::exception&) {
         }
       }},
      {"folders", [](const std::string&, const std::string& path) { fs::makeDirectories(Path(path) / "inner"); }},
      {"resize", [](const std::string&, const std::string& path) { fs::resizeFile(Path(path), 0); }},
      {"remove", [](const std::string&, const std::string& path) { fs::remove(Path(path)); }},
      {"remove all", [](const std::string& folder, const std::string&) { fs::removeAll(Path(folder)); }},
      {"lock", [](const std::string&, const std::string& path) { LockedPath locked{Path(path)}; }},
  };
  // The log file's own name for `now`, learnt where no link stands.
  std::string logName;
  {
    test::ScratchDir probe;
    LogFile file(Path(probe.path()), "telvor", 1000);
    ASSERT_TRUE(file.rotateIfNeeded(now));
    logName = stdfs::path(file.currentPath().toString()).filename().string();
  }
  for (const Writer& writer : writers) {
    for (const compat::test::Plant plant : compat::test::kPlants) {
      SCOPED_TRACE(std::string(writer.name) + ": " + compat::test::nameOf(plant));
      const std::string folder = StoragePaths::logRoot(true).toString();
      ASSERT_FALSE(folder.empty());
      const std::string path = compat::test::plantFor(plant, folder, logName, *place_);
      ASSERT_FALSE(path.empty());
      writer.write(folder, path);
      EXPECT_TRUE(place_->untouched());
      stdfs::remove_all(home_.dir().sub("Library"));
    }
  }
}

// The log file's name is looked up as the user: a link the user put in place of the log folder
// tells root nothing of what lies in the root-only folder it leads to (a name taken there would
// move the new file's name on), and nothing is made there.
TEST_F(RootWritersTest, TheLogFileNameIsLookedUpAsTheUser) {
  const auto now = std::chrono::system_clock::now();
  std::string logName;
  {
    test::ScratchDir probe;
    LogFile file(Path(probe.path()), "telvor", 1000);
    ASSERT_TRUE(file.rotateIfNeeded(now));
    logName = stdfs::path(file.currentPath().toString()).filename().string();
  }
  const std::string rootsLogs = elsewhere_.sub("logs");
  elsewhere_.write("logs/" + logName, "root's own");
  ASSERT_EQ(::chmod(rootsLogs.c_str(), 0700), 0);
  const std::string folder = StoragePaths::logRoot(true).toString();
  ASSERT_TRUE(compat::test::asOtherUser([&] { return stdfs::remove(folder); }));
  ASSERT_TRUE(compat::test::plantLink(rootsLogs, folder));
  LogFile file(Path(folder), "telvor", 1000);
  EXPECT_FALSE(file.rotateIfNeeded(now));
  EXPECT_EQ(stdfs::path(file.currentPath().toString()).filename().string(), logName);
  EXPECT_EQ(compat::test::namesIn(rootsLogs), std::vector<std::string>{logName});
}

// A planted link that stops the instance folder being made is named in the refusal, which the
// API reports as cache_lock_error.
TEST_F(RootWritersTest, ARefusedInstanceFolderSaysWhy) {
  const std::string data = StoragePaths::dataRoot(true).toString();
  ASSERT_TRUE(compat::test::plantLink(place_->folder(), data + "/guid"));
  try {
    StoragePaths::workPath("guid", true);
    ADD_FAILURE() << "no refusal";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(telvor_error::cache_lock_error));
    EXPECT_NE(std::string(e.what()).find("a symbolic link stands at the name or on its way"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(place_->untouched());
}

// After the SDK's folders, its instance folder, a queue file and a log file are made by root,
// everything it made in the home is the user's (owner and group).
TEST_F(RootWritersTest, WhatRootMakesInTheHomeBelongsToTheUser) {
  const std::unique_ptr<LockedPath> work = StoragePaths::workPath("guid", true);
  ASSERT_TRUE(work);
  fq::QueueStorage manifest(fq::kEventQueue, *work / "manifest", 0);
  LogFile log(StoragePaths::logRoot(true), "telvor", 1000);
  ASSERT_TRUE(log.rotateIfNeeded(std::chrono::system_clock::now()));
  log.writeLine("line");
  EXPECT_EQ(compat::test::notTheUsers(home_.dir().path(), true), std::vector<std::string>{});
}

}  // namespace
}  // namespace telvor
