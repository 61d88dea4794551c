// The folder side of LogTargetBase: user's log folder, level marker files, log location.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/files/user_log_folder.h"
#include "foundation/log/log_folder_permissions.h"
#include "foundation/log/log_target_base.h"
#include "foundation/log/log_target_default.h"

namespace fs = std::filesystem;

namespace {

// The smallest concrete target: opens its file for appending and counts the calls.
class FileTarget : public zuvu::LogTargetBase {
 public:
  bool openLogFile(std::fstream& stream) override {
    ++openCalls;
    lastStreamWasOwn = &stream == &stream_;
    if (stream.is_open()) stream.close();
    stream.open(filePath_, std::ios::in | std::ios::out | std::ios::app);
    return stream.is_open();
  }
  bool open() override {
    if (!locationValid_) return false;
    isOpen_ = openLogFile(stream_);
    return isOpen_;
  }
  bool close() override {
    stream_.close();
    isOpen_ = false;
    return true;
  }
  bool write(int, const char*, const char*, const char*, const char*, const char*, const char*, const char*,
             va_list*, uint64_t, bool) override {
    return true;
  }
  bool writeWithAttributes(int, const char*, const char*, const char*, const char*, const zuvu::LogAttributes&,
                           bool) override {
    return true;
  }
  bool streamOpen() const { return stream_.is_open(); }

  int openCalls = 0;
  bool lastStreamWasOwn = false;
};

int modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

class LogTargetLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "log_target_location_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    home_ = base_ + "/home";
    fs::create_directories(home_);
    auto& s = compat::Settings::instance();
    s.setSystemRoot(base_ + "/root");
    s.setHomeRoot(home_);
    auto self = compat::lookupUser(geteuid());
    ASSERT_TRUE(self.has_value());
    self->home = home_;
    s.setConsoleUser(self);
    logs_ = home_ + "/Library/Logs";
  }
  void TearDown() override {
    compat::Settings::instance().reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void marker(const std::string& name) {
    fs::create_directories(logs_);
    std::ofstream(logs_ + "/" + name) << "";
  }
  // A target whose file is Qev.log, in a folder of the test.
  void useQev(FileTarget& t) {
    fs::create_directories(base_ + "/out");
    ASSERT_TRUE(t.setLogLocation("Qev.log", (base_ + "/out").c_str()));
    ASSERT_EQ(t.fileName(), "Qev.log");
  }

  std::string base_, home_, logs_;
};

TEST_F(LogTargetLocationTest, UserLogFolderIsCreatedInTheConsoleUsersHome) {
  std::string folder;
  ASSERT_TRUE(zuvu::LogTargetBase::userLogFolder(folder));
  EXPECT_EQ(folder, logs_);
  EXPECT_EQ(modeOf(home_ + "/Library"), 0700);
  EXPECT_EQ(modeOf(logs_), 0700);
}

TEST_F(LogTargetLocationTest, UserLogFolderFallsBackToTheHomeSeenAsTheConsoleUser) {
  // Way 1 cannot make its folders below a file; way 2 reads the effective user's home.
  auto console = *compat::Settings::instance().consoleUser();
  std::ofstream(base_ + "/not-a-folder") << "x";
  console.home = base_ + "/not-a-folder";
  compat::Settings::instance().setConsoleUser(console);
  std::string folder;
  ASSERT_TRUE(zuvu::LogTargetBase::userLogFolder(folder));
  EXPECT_EQ(folder, logs_);
}

TEST_F(LogTargetLocationTest, UserLogFolderFailsWhenBothWaysFail) {
  compat::Settings::instance().setConsoleUser(std::nullopt);
  std::ofstream(base_ + "/not-a-folder") << "x";
  compat::Settings::instance().setHomeRoot(base_ + "/not-a-folder");
  std::string folder = "unchanged";
  EXPECT_FALSE(zuvu::LogTargetBase::userLogFolder(folder));
  EXPECT_EQ(folder, "unchanged");
  // And the level is set all the same.
  FileTarget t;
  t.setLogLevel(50);
  EXPECT_EQ(t.getLogLevel(), 50);
}

TEST_F(LogTargetLocationTest, NoMarkersKeepTheRequestedLevel) {
  FileTarget t;
  EXPECT_EQ(t.getLogLevel(), 30);
  t.setLogLevel(40);
  EXPECT_EQ(t.getLogLevel(), 40);
}

TEST_F(LogTargetLocationTest, FileTraceMarkerWinsOverFamilyDebug) {
  FileTarget t;
  useQev(t);
  marker("Qev.trace");
  marker("rvt.debug");
  t.setLogLevel(30);
  EXPECT_EQ(t.getLogLevel(), 10);
}

TEST_F(LogTargetLocationTest, FileDebugMarkerLowersToDebugAndStopsTheSearch) {
  FileTarget t;
  useQev(t);
  marker("Qev.debug");
  t.setLogLevel(30);
  EXPECT_EQ(t.getLogLevel(), 20);
  t.setLogLevel(10);
  EXPECT_EQ(t.getLogLevel(), 10);
  // rvt.trace is not reached while Qev.debug exists.
  marker("rvt.trace");
  t.setLogLevel(30);
  EXPECT_EQ(t.getLogLevel(), 20);
}

TEST_F(LogTargetLocationTest, FamilyMarkers) {
  FileTarget t;
  useQev(t);
  marker("rvt.debug");
  t.setLogLevel(50);
  EXPECT_EQ(t.getLogLevel(), 20);
  t.setLogLevel(20);
  EXPECT_EQ(t.getLogLevel(), 20);
  t.setLogLevel(10);
  EXPECT_EQ(t.getLogLevel(), 10);
  marker("rvt.trace");
  t.setLogLevel(60);
  EXPECT_EQ(t.getLogLevel(), 10);
}

TEST_F(LogTargetLocationTest, MarkersAreReadWhenTheLevelIsSetOnly) {
  FileTarget t;
  useQev(t);
  t.setLogLevel(30);
  marker("Qev.trace");
  EXPECT_EQ(t.getLogLevel(), 30);
  t.setLogLevel(30);
  EXPECT_EQ(t.getLogLevel(), 10);
}

TEST_F(LogTargetLocationTest, AFolderNamedLikeAMarkerDoesNotCount) {
  FileTarget t;
  useQev(t);
  fs::create_directories(logs_ + "/Qev.trace");
  t.setLogLevel(30);
  EXPECT_EQ(t.getLogLevel(), 30);
}

TEST_F(LogTargetLocationTest, DefaultFileNameMarkersCountFromConstruction) {
  marker("ZUVU.trace");
  FileTarget t;
  EXPECT_EQ(t.fileName(), "ZUVU.log");
  EXPECT_EQ(t.getLogLevel(), 10);
}

TEST_F(LogTargetLocationTest, LocationInAGivenFolder) {
  FileTarget t;
  const std::string folder = base_ + "/given/";
  fs::create_directories(folder);
  ASSERT_TRUE(t.setLogLocation("Qev.log", folder.c_str()));
  EXPECT_EQ(t.filePath(), folder + "Qev.log");
  EXPECT_EQ(t.fileName(), "Qev.log");
  EXPECT_TRUE(t.locationValid());
  EXPECT_TRUE(fs::is_regular_file(folder + "Qev.log"));  // probed with a temporary stream
  EXPECT_EQ(t.openCalls, 1);
  EXPECT_FALSE(t.lastStreamWasOwn);
  EXPECT_FALSE(t.streamOpen());
}

TEST_F(LogTargetLocationTest, DefaultLocationIsLumoraOluBelowTheUserLogFolder) {
  FileTarget t;
  ASSERT_TRUE(t.setLogLocation(nullptr, ""));
  const std::string folder = logs_ + "/Lumora/OLU";
  EXPECT_EQ(t.filePath(), folder + "/ZUVU.log");
  EXPECT_EQ(t.fileName(), "ZUVU.log");
  EXPECT_TRUE(fs::is_directory(folder));
  // Only the owner may write, so no other user can plant level or "keeplogs" markers.
  EXPECT_EQ(modeOf(logs_ + "/Lumora"), 0755);
  EXPECT_EQ(modeOf(folder), 0755);
  EXPECT_TRUE(fs::is_regular_file(folder + "/ZUVU.log"));
}

TEST_F(LogTargetLocationTest, NoLogFolderIsMadeOrChangedThroughALink) {
  // "Lumora" is a link to a folder of someone else's choosing; "OLU" in its place is a link too.
  const std::string elsewhere = base_ + "/elsewhere";
  fs::create_directories(elsewhere + "/olu-target");
  fs::permissions(elsewhere, fs::perms(0700));
  fs::permissions(elsewhere + "/olu-target", fs::perms(0700));
  fs::create_directories(logs_);
  struct Case {
    const char* label;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"family folder", [&] { fs::create_directory_symlink(elsewhere, logs_ + "/Lumora"); }},
      {"installer folder",
       [&] {
         fs::create_directories(logs_ + "/Lumora");
         fs::create_directory_symlink(elsewhere + "/olu-target", logs_ + "/Lumora/OLU");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(logs_ + "/Lumora");
    c.plant();
    zuvu::LogTargetDefault t("LinkedFolderTest");
    EXPECT_FALSE(t.setLogLocation("Install.log", nullptr));
    EXPECT_FALSE(t.open());
    EXPECT_FALSE(fs::exists(elsewhere + "/OLU"));
    EXPECT_TRUE(fs::is_empty(elsewhere + "/olu-target"));
    EXPECT_EQ(modeOf(elsewhere), 0700);
    EXPECT_EQ(modeOf(elsewhere + "/olu-target"), 0700);
  }
  // Securing the shared folders changes nothing behind a linked family folder either.
  fs::remove_all(logs_ + "/Lumora");
  fs::create_directory_symlink(elsewhere, logs_ + "/Lumora");
  fs::create_directory(elsewhere + "/OLU");
  fs::permissions(elsewhere + "/OLU", fs::perms(0700));
  zuvu::secureInstallerLogFolders(logs_);
  EXPECT_EQ(modeOf(elsewhere), 0700);
  EXPECT_EQ(modeOf(elsewhere + "/OLU"), 0700);
}

// As root for a console user (uid 65534) whose home it is: every folder made on the way to the
// installer's log, and the log itself, belong to that user from the moment they are made; a
// link the user plants at the family folder is refused and the place it points at unchanged.
TEST_F(LogTargetLocationTest, AsRootWhatTheLogLocationMakesBelongsToTheConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_TRUE(compat::test::makeOtherUsersHome(home_));
  // The application makes the folders first and names them; a target may also find them itself.
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given ? "folder given" : "default folder");
    std::string folder;
    if (given) {
      std::string logs;
      ASSERT_TRUE(zuvu::files::makeUserLogFolder(home_, logs));
      ASSERT_TRUE(zuvu::files::makeFoldersBelow(logs, "/Lumora/OLU"));
      folder = logs + "/Lumora/OLU";
    }
    {
      zuvu::LogTargetDefault t("OwnedFolderTest");
      ASSERT_TRUE(t.setLogLocation("Install.log", given ? folder.c_str() : nullptr));
    }
    EXPECT_TRUE(fs::is_directory(logs_ + "/Lumora/OLU"));
    EXPECT_EQ(compat::test::notTheUsers(home_), std::vector<std::string>{});
    fs::remove_all(home_ + "/Library");
  }

  compat::test::RootOnlyPlace place(base_ + "/system");
  ASSERT_TRUE(place.ok());
  std::string logs;
  ASSERT_TRUE(zuvu::files::makeUserLogFolder(home_, logs));
  ASSERT_TRUE(compat::test::plantLink(place.folder(), logs + "/Lumora"));
  zuvu::LogTargetDefault linked("LinkedFolderTest");
  EXPECT_FALSE(linked.setLogLocation("Install.log", nullptr));
  EXPECT_TRUE(place.untouched());
}

// A folder of root's that the user moved to where the family's logs lie stays root's: its mode is
// set only as the user could set it, so root's file in it never becomes the user's to replace.
TEST_F(LogTargetLocationTest, AsRootAFolderOfRootsTheUserMovedInStaysRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  compat::Settings::instance().setRootOverride(true);
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_TRUE(compat::test::makeOtherUsersHome(home_));
  std::string logs;
  ASSERT_TRUE(zuvu::files::makeUserLogFolder(home_, logs));
  const std::string moved = logs + "/roots";
  ASSERT_EQ(::mkdir(moved.c_str(), 0755), 0);
  std::ofstream(moved + "/kept.log") << "root's";
  const std::string family = logs + "/Lumora";
  ASSERT_TRUE(compat::test::asOtherUser([&] { return ::rename(moved.c_str(), family.c_str()) == 0; }));

  zuvu::secureInstallerLogFolders(logs);
  EXPECT_FALSE(zuvu::secureLogFolder(family));
  struct stat st {};
  ASSERT_EQ(::lstat(family.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(modeOf(family), 0755);
  EXPECT_FALSE(compat::test::asOtherUser([&] { return ::unlink((family + "/kept.log").c_str()) == 0; }));
  EXPECT_TRUE(fs::exists(family + "/kept.log"));
}

// The stream on a log is opened through the descriptor the layer checked, gets its mode there,
// and stays out of every program started later.
TEST_F(LogTargetLocationTest, ALogStreamIsCloseOnExecAndModedThroughItsDescriptor) {
  const mode_t oldMask = ::umask(077);
  const std::string path = base_ + "/new.log";
  std::fstream stream;
  bool secured = false;
  ASSERT_TRUE(zuvu::openLogStream(stream, path, O_WRONLY | O_CREAT | O_APPEND, std::ios::out | std::ios::app, &secured));
  ::umask(oldMask);
  EXPECT_TRUE(secured);
  EXPECT_EQ(modeOf(path), 0644);
  int open = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != path) continue;
    ++open;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(open, 1);
}

TEST_F(LogTargetLocationTest, AFileNameWithAFolderPartFails) {
  FileTarget t;
  EXPECT_FALSE(t.setLogLocation("sub/Qev.log", (base_).c_str()));
  EXPECT_FALSE(t.locationValid());
  EXPECT_EQ(t.fileName(), "ZUVU.log");
  EXPECT_EQ(t.openCalls, 0);
  EXPECT_FALSE(t.open());
}

TEST_F(LogTargetLocationTest, AnOpenTargetReopensItsOwnStream) {
  FileTarget t;
  fs::create_directories(base_ + "/one");
  fs::create_directories(base_ + "/two");
  ASSERT_TRUE(t.setLogLocation("Qev.log", (base_ + "/one").c_str()));
  ASSERT_TRUE(t.open());
  t.openCalls = 0;
  ASSERT_TRUE(t.setLogLocation("Next.log", (base_ + "/two").c_str()));
  EXPECT_EQ(t.openCalls, 1);
  EXPECT_TRUE(t.lastStreamWasOwn);
  EXPECT_TRUE(t.streamOpen());
  EXPECT_EQ(t.filePath(), base_ + "/two/Next.log");
  t.close();
}

TEST_F(LogTargetLocationTest, AnUnopenableFileMakesTheLocationInvalid) {
  FileTarget t;
  EXPECT_FALSE(t.setLogLocation("Qev.log", (base_ + "/missing-folder").c_str()));
  EXPECT_FALSE(t.locationValid());
  // A later good location makes it valid again.
  EXPECT_TRUE(t.setLogLocation("Qev.log", base_.c_str()));
  EXPECT_TRUE(t.locationValid());
}

}  // namespace
