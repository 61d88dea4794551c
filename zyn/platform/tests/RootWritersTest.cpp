// The SDK as root writes in the console user's home: no writer goes through a link the user
// planted, and what it makes there belongs to the user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/files/BinaryLock.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/tests/RecordingTarget.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;
using Files = FileHandlingUtilsWithLocking;

// The process is root; the console user is uid 65534, whose home this is.
class RootWritersTest : public test::FactoryLogTest {
 protected:
  void SetUp() override {
    FactoryLogTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(roots_.PlayedByOtherUser());
    place_.emplace(roots_.Dir() / "system/place");
    ASSERT_TRUE(place_->ok());
  }

  test::ScopedSdkRoots roots_;
  std::optional<compat::test::RootOnlyPlace> place_;
};

// Each writer at the feature-flag file's name in the SDK's log folder (which belongs to the
// user), with a link planted there by the user: at a root-only file, dangling into a root-only
// folder, or in place of the log folder itself.
TEST_F(RootWritersTest, NoWriterGoesThroughAPlantedLink) {
  const std::string source = roots_.Dir() / "source";
  test::WriteAll(source, "copied");
  struct Writer {
    const char* name;
    std::function<void(const std::string& path)> write;
  };
  const Writer writers[] = {
      {"WriteFileWithLock", [](const std::string& p) { int64_t e = 0; Files::WriteFileWithLock(p, "cipher", e); }},
      {"DeleteFileWithLock", [](const std::string& p) { int64_t e = 0; Files::DeleteFileWithLock(p, e); }},
      {"WriteStringToFile", [](const std::string& p) { Files::WriteStringToFile(p, "text"); }},
      {"CopyFile", [&](const std::string& p) { Files::CopyFile(source, p); }},
      {"RenameFile", [&](const std::string& p) { Files::RenameFile(p, p + ".renamed"); }},
      {"RemoveFile", [](const std::string& p) { Files::RemoveFile(p); }},
      {"CreateDirectories", [](const std::string& p) { Files::CreateDirectories(p + "/inner"); }},
      {"BinaryLock::create", [](const std::string& p) { BinaryLock lock; lock.create(p); }},
      {"BinaryLock::getFdWithWriteLock", [](const std::string& p) {
         BinaryLock lock;
         bool timedOut = false;
         int64_t e = 0;
         lock.getFdWithWriteLock(p, timedOut, e);
       }},
  };
  for (const Writer& writer : writers) {
    for (const compat::test::Plant plant : compat::test::kPlants) {
      SCOPED_TRACE(std::string(writer.name) + ": " + compat::test::nameOf(plant));
      std::string folder;
      ASSERT_EQ(OSUtils::GetSdkLogFolder(folder), 0);
      const std::string path = compat::test::plantFor(plant, folder, "ZynFeatureConfig", *place_);
      ASSERT_FALSE(path.empty());
      writer.write(path);
      EXPECT_TRUE(place_->untouched());
      fs::remove_all(roots_.Home() + "/Library");
    }
  }
}

// A refused locked write fails as an open failure, and the log says why.
TEST_F(RootWritersTest, ARefusedWriteNamesItsCause) {
  std::string folder;
  ASSERT_EQ(OSUtils::GetSdkLogFolder(folder), 0);
  ASSERT_TRUE(compat::test::plantLink(place_->secret(), folder + "/ZynFeatureConfig"));
  int64_t error = 0;
  EXPECT_EQ(Files::WriteFileWithLock(folder + "/ZynFeatureConfig", "cipher", error), kFileStatusOpenFailed);
  EXPECT_EQ(error, ELOOP);
  bool said = false;
  for (const test::LogRecord& record : journal_->records) {
    said = said || (record.level == kLogError && record.message.find("ZynFeatureConfig: a symbolic link stands at the "
                                                                     "name or on its way, refused") != std::string::npos);
  }
  EXPECT_TRUE(said);
  EXPECT_TRUE(place_->untouched());
}

// After the SDK's folders and files are made by root, everything it made in the home is the
// user's (owner and group), each level given away as it was made.
TEST_F(RootWritersTest, WhatRootMakesInTheHomeBelongsToTheUser) {
  std::string folder;
  ASSERT_EQ(OSUtils::GetSdkLogFolder(folder), 0);
  int64_t error = 0;
  EXPECT_EQ(Files::WriteFileWithLock(folder + "/ZynFeatureConfig", "flags", error), 0u);
  ASSERT_EQ(OSUtils::GetUserSdkFolder(folder), 0);
  std::string text;
  ASSERT_EQ(OSUtils::GetAppGroupStorageFolder(folder, error, text), 0);
  ASSERT_TRUE(Files::CreateDirectories(folder + "/.FsSyncLocks"));
  BinaryLock lock;
  EXPECT_TRUE(lock.create(folder + "/.FsSyncLocks/lock1"));
  std::string notification;
  ASSERT_EQ(OSUtils::GetAppGroupNotificationFilePath(notification), 0);
  EXPECT_EQ(Files::WriteFileWithLock(notification, "n", error), 0u);
  std::string path;
  ASSERT_EQ(ZynOSUtils::GetFeatureFlagNotificationFilePath(path), 0);
  EXPECT_EQ(Files::WriteFileWithLock(path, "n", error), 0u);
  EXPECT_TRUE(Files::WriteStringToFile(folder + "/written", "w"));
  EXPECT_TRUE(Files::CopyFile(folder + "/written", folder + "/copied"));

  EXPECT_TRUE(fs::exists(roots_.Home() + "/Library/Application Support/" + kMakerFolderName));
  EXPECT_EQ(compat::test::notTheUsers(roots_.Home(), true), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvix::zyn
