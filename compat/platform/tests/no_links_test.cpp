#include "compat/platform/no_links.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"

namespace compat {
namespace {

namespace fs = std::filesystem;
using test::kOtherGid;
using test::kOtherUid;

std::string readAll(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[256];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    std::fclose(f);
  }
  return text;
}

// Whether the layer opens the file at `path` with `flags` (closed again at once).
bool opens(const std::string& path, int flags) {
  const int fd = nolinks::openFile(path, flags, 0600);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// A home that belongs to uid 65534, the console user, beside a root-only place; the process is
// root. The home's owner may plant links anywhere in it.
class NoLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    char pattern[] = "/tmp/nolinks-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    home_ = base_ + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_TRUE(test::makeOtherUsersHome(home_));
    place_.emplace(base_ + "/system");
    ASSERT_TRUE(place_->ok());
    Settings::instance().setHomeRoot(home_);
  }
  void TearDown() override {
    Settings::instance().reset();
    if (!base_.empty()) fs::remove_all(base_);
  }
  // A folder of the user's in the home, as the user would make it.
  std::string userFolder(const std::string& relative) {
    const std::string path = home_ + "/" + relative;
    fs::create_directories(path);
    for (fs::path p = path; p.string().size() > home_.size(); p = p.parent_path()) {
      ::chown(p.c_str(), kOtherUid, kOtherGid);
    }
    return path;
  }

  std::string base_;
  std::string home_;
  std::optional<test::RootOnlyPlace> place_;
};

// Every writer of the layer, with a link planted by the user at the name it writes (at the
// root-only file, or dangling into the root-only folder) or in place of a folder on the way:
// the root-only place is unchanged and nothing is made through the link.
TEST_F(NoLinksTest, NoWriterGoesThroughAPlantedLink) {
  struct Writer {
    const char* name;
    std::function<bool(const std::string& path)> write;
  };
  const Writer writers[] = {
      {"open to replace", [](const std::string& p) { return opens(p, O_WRONLY | O_CREAT | O_TRUNC); }},
      {"open to append", [](const std::string& p) { return opens(p, O_WRONLY | O_CREAT | O_APPEND); }},
      {"open a new file", [](const std::string& p) { return opens(p, O_WRONLY | O_CREAT | O_EXCL); }},
      {"open an existing file", [](const std::string& p) { return opens(p, O_RDWR); }},
      {"make folders", [](const std::string& p) { return nolinks::openFolder(p + "/inner", true, 0700) >= 0; }},
      {"replace a file", [](const std::string& p) { return nolinks::replaceFile(p, "written", 0600); }},
      {"remove", [](const std::string& p) { return nolinks::remove(p); }},
      {"remove a tree", [](const std::string& p) { return nolinks::removeAll(p); }},
  };
  for (const Writer& writer : writers) {
    for (const test::Plant plant : test::kPlants) {
      SCOPED_TRACE(std::string(writer.name) + ": " + test::nameOf(plant));
      const std::string path = test::plantFor(plant, userFolder("Library/Logs/Vendor"), "written", *place_);
      ASSERT_FALSE(path.empty());
      writer.write(path);
      EXPECT_TRUE(place_->untouched());
      fs::remove_all(home_ + "/Library");
    }
  }
  // The rename moves a link at the source as a link and replaces one at the target.
  const std::string folder = userFolder("Library");
  ASSERT_TRUE(test::plantLink(place_->secret(), folder + "/from"));
  ASSERT_TRUE(test::plantLink(place_->missing(), folder + "/to"));
  EXPECT_TRUE(nolinks::rename(folder + "/from", folder + "/to"));
  EXPECT_TRUE(fs::is_symlink(folder + "/to"));
  ASSERT_TRUE(test::plantLink(place_->folder(), folder + "/way"));
  EXPECT_FALSE(nolinks::rename(folder + "/way/secret", folder + "/taken"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(place_->untouched());
}

// Folders and files root makes in the home are the user's, each from the moment it is made;
// what was there keeps its owner, and what root makes outside any home stays root's.
TEST_F(NoLinksTest, WhatRootMakesInTheHomeBelongsToItsUser) {
  const int folder = nolinks::openFolder(home_ + "/Library/Logs/Vendor", true, 0700);
  ASSERT_GE(folder, 0);
  const int file = nolinks::openFileAt(folder, "made", O_WRONLY | O_CREAT, 0600, true);
  EXPECT_GE(file, 0);
  ::close(file);
  ::close(folder);
  const int appended = nolinks::openFile(home_ + "/Library/Logs/Vendor/log", O_WRONLY | O_CREAT | O_APPEND, 0644);
  EXPECT_GE(appended, 0);
  ::close(appended);
  EXPECT_TRUE(nolinks::replaceFile(home_ + "/Library/Logs/Vendor/whole", "whole", 0644));
  EXPECT_EQ(readAll(home_ + "/Library/Logs/Vendor/whole"), "whole");
  EXPECT_EQ(test::notTheUsers(home_, true), std::vector<std::string>{});

  const std::string outside = base_ + "/outside/inner";
  const int made = nolinks::openFolder(outside, true, 0755);
  EXPECT_GE(made, 0);
  ::close(made);
  struct stat info {};
  ASSERT_EQ(::lstat(outside.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);

  // Without a console user other than root, nothing is given away.
  Settings::instance().setConsoleUser(std::nullopt);
  EXPECT_FALSE(nolinks::homeOwner());
  const int own = nolinks::openFolder(home_ + "/Library/Own", true, 0700);
  EXPECT_GE(own, 0);
  ::close(own);
  ASSERT_EQ(::lstat((home_ + "/Library/Own").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

// Only a regular file with one name passes, and O_TRUNC empties nothing before that check.
TEST_F(NoLinksTest, OnlyARegularFileOfItsOwnIsOpened) {
  const std::string folder = userFolder("Library");
  ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0666), 0);
  EXPECT_EQ(nolinks::openFile(folder + "/pipe", O_WRONLY | O_CREAT, 0600), -1);  // and does not block
  EXPECT_EQ(nolinks::openFile(folder + "/pipe", O_RDONLY, 0), -1);
  fs::create_directory(folder + "/sub");
  EXPECT_EQ(nolinks::openFile(folder + "/sub", O_RDONLY, 0), -1);
  // A second name of the root-only file (as a system without link protection would allow).
  ASSERT_EQ(::link(place_->secret().c_str(), (folder + "/second").c_str()), 0);
  EXPECT_EQ(nolinks::openFile(folder + "/second", O_WRONLY | O_TRUNC, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(nolinks::openFile(folder + "/second", O_RDONLY, 0), -1);
  ::unlink((folder + "/second").c_str());
  EXPECT_TRUE(place_->untouched());
  EXPECT_EQ(nolinks::openFolder(home_ + "/Library/../Library", false, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace compat
