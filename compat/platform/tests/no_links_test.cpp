#include "compat/platform/no_links.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/fsuid.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compat/platform/folder_names.h"
#include "compat/platform/owned_fd.h"
#include "compat/platform/settings.h"
#include "compat/platform/tests/huge_reads.h"
#include "compat/platform/tests/planted_links.h"
#include "compat/platform/termination.h"

namespace compat {
namespace {

namespace fs = std::filesystem;
using test::kOtherGid;
using test::kOtherUid;

}  // namespace
// Armed by a test: runs once, right after the real mkdirat or mkfifoat made `gSwapAt` in a
// folder, where another user would swap what was just made.
std::function<void(int folder, const char* name)> gAfterMake;
std::string gSwapAt;

void afterMake(int result, int folder, const char* name) {
  if (result != 0 || !gAfterMake || gSwapAt != name) return;
  const auto hook = std::exchange(gAfterMake, {});
  hook(folder, name);
}

}  // namespace compat

// The test binary's own mkdirat and mkfifoat: the real ones, then the armed hook.
namespace {
int realThenHook(const char* call, int folder, const char* name, mode_t mode) {
  using Real = int (*)(int, const char*, mode_t);
  const int result = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, call))(folder, name, mode);
  compat::afterMake(result, folder, name);
  return result;
}
}  // namespace

extern "C" int mkdirat(int folder, const char* name, mode_t mode) { return realThenHook("mkdirat", folder, name, mode); }
extern "C" int mkfifoat(int folder, const char* name, mode_t mode) { return realThenHook("mkfifoat", folder, name, mode); }

namespace compat {
namespace {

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

// Runs `body` in a child process killed after `seconds`: a mend broken into a block fails the
// test in seconds instead of hanging it. The child's expectations count through its exit status.
::testing::AssertionResult inChildWithin(unsigned seconds, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "no child";
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure() << "the child ended by signal " << WTERMSIG(status)
                                         << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
  }
  if (WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "the child's expectations failed (above)";
  return ::testing::AssertionSuccess();
}

// A home that belongs to uid 65534, the console user, beside a root-only place; the process is
// root. The home's owner may plant links anywhere in it.
class NoLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string pattern = (std::filesystem::temp_directory_path() / "nolinks-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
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
      {"make a folder below the folder",
       [](const std::string& p) {
         return OwnedFd(nolinks::openFolderBelow(fs::path(p).parent_path(), "inner", true, 0700)).valid();
       }},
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

// The calling thread's file identity: uid, gid and supplementary groups.
struct ThreadIds {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  bool operator==(const ThreadIds&) const = default;
};
ThreadIds threadIds() {
  ThreadIds ids{static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))),
                static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))), {}};
  const int count = ::getgroups(0, nullptr);
  ids.groups.resize(static_cast<size_t>(std::max(count, 0)));
  if (count > 0) ::getgroups(count, ids.groups.data());
  return ids;
}

// The owner and group of what is at `path`, "-" when nothing is.
std::string ownerOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "-";
  return std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
}
const std::string kUsers = std::to_string(kOtherUid) + ":" + std::to_string(kOtherGid);

// A group root's threads are in and the console user is not: a folder open to it alone lets
// a thread in when the switch left root's groups in place.
constexpr gid_t kRootsGroup = 4242;

// Every call of the layer in the console user's home, as root: what it makes there the user
// made (owner and group the user's, never given over afterwards), a folder the user may not
// write refuses it though root could write it, and the thread's identity is root's again after
// each call, failed or not.
TEST_F(NoLinksTest, RootActsInTheUsersHomeAsThatUser) {
  // The test's own groups, so that a group-only folder tells whether the user's replaced them.
  const ThreadIds before = threadIds();
  ASSERT_EQ(::setgroups(2, std::vector<gid_t>{0, kRootsGroup}.data()), 0);
  const ThreadIds root = threadIds();
  const std::string lib = userFolder("Library");
  // Root's folders in the user's home, each closed to the user in one way.
  const std::string rootOnly = lib + "/RootOnly";      // root:root 0755
  const std::string groupOnly = lib + "/GroupOnly";    // root:4242 0070
  ASSERT_EQ(::mkdir(rootOnly.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(groupOnly.c_str(), 0), 0);
  ASSERT_EQ(::chown(groupOnly.c_str(), 0, kRootsGroup), 0);
  ASSERT_EQ(::chmod(groupOnly.c_str(), 0070), 0);

  struct Call {
    const char* name;
    std::function<bool(const std::string& folder)> make;  // makes "made" in folder
  };
  auto opened = [](int fd) {
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  const Call calls[] = {
      {"openFolder", [&](const std::string& f) { return opened(nolinks::openFolder(f + "/made/inner", true, 0755)); }},
      {"openFolderBelow",
       [&](const std::string& f) {
         return opened(nolinks::openFolderBelow(home_, f.substr(home_.size() + 1) + "/made", true, 0755));
       }},
      {"openFile", [&](const std::string& f) { return opened(nolinks::openFile(f + "/made", O_WRONLY | O_CREAT, 0644)); }},
      {"openFile making folders",
       [&](const std::string& f) {
         return opened(nolinks::openFile(f + "/made/file", O_WRONLY | O_CREAT, 0644, true));
       }},
      {"openFileAt",
       [&](const std::string& f) {
         const OwnedFd folder(nolinks::openFolder(f, false, 0));
         return folder.valid() && opened(nolinks::openFileAt(folder.get(), "made", O_WRONLY | O_CREAT, 0644));
       }},
      {"replaceFile", [&](const std::string& f) { return nolinks::replaceFile(f + "/made", "text", 0644); }},
      {"rename",
       [&](const std::string& f) {
         ::close(::open((lib + "/source").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         ::chown((lib + "/source").c_str(), kOtherUid, kOtherGid);
         return nolinks::rename(lib + "/source", f + "/made");
       }},
      {"private folder",
       [&](const std::string& f) {
         nolinks::PrivateFolder folder;
         return folder.open(f + "/made", {.create = true, .makeParents = false, .parentMode = 0, .peer = std::nullopt});
       }},
      {"a private folder's file",
       [&](const std::string& f) {
         nolinks::PrivateFolder folder;
         folder.open(f, {.create = false, .makeParents = false, .parentMode = 0, .peer = std::nullopt});
         return opened(folder.valid() ? folder.openFile("made", O_WRONLY | O_CREAT, 0600) : -1);
       }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    // In the user's own folder: made, and the user's.
    const std::string own = userFolder("Library/Own");
    // A private folder's file needs a private folder.
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    EXPECT_TRUE(call.make(own));
    EXPECT_EQ(threadIds(), root);
    EXPECT_EQ(ownerOf(own + "/made"), kUsers);
    EXPECT_EQ(test::notTheUsers(own, true), std::vector<std::string>{});
    fs::remove_all(own);
    // In root's folders in the home: refused, nothing made, root again afterwards.
    for (const std::string& closed : {rootOnly, groupOnly}) {
      EXPECT_FALSE(call.make(closed)) << closed;
      EXPECT_EQ(threadIds(), root);
      EXPECT_EQ(test::namesIn(closed), std::vector<std::string>{}) << closed;
    }
    ::unlink((lib + "/source").c_str());
  }
  ASSERT_EQ(::setgroups(before.groups.size(), before.groups.data()), 0);
}

// A look-up below the user's home is the user's: a link the user planted at the name, or in place
// of a folder on the way, tells nothing of a root-only place, while the user's own entries and
// the places outside the home answer as they are.
TEST_F(NoLinksTest, ALookUpInTheUsersHomeSeesOnlyWhatTheUserSees) {
  const std::string logs = userFolder("Library/Logs");
  const std::string own = logs + "/Qev.log";
  ::close(::open(own.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::chown(own.c_str(), kOtherUid, kOtherGid), 0);
  ASSERT_EQ(::symlink(place_->secret().c_str(), (logs + "/Qev.debug").c_str()), 0);
  ASSERT_EQ(::symlink(place_->folder().c_str(), (home_ + "/Library/Linked").c_str()), 0);
  struct Case {
    std::string path;
    bool follow;
    bool found;
    mode_t type;
  };
  const Case cases[] = {
      {own, true, true, S_IFREG},
      {logs, true, true, S_IFDIR},
      {logs + "/Qev.debug", false, true, S_IFLNK},    // the link itself is the user's
      {logs + "/Qev.debug", true, false, 0},          // its root-only target is not seen
      {home_ + "/Library/Linked/secret", true, false, 0},  // nor through a linked folder
      {logs + "/missing", true, false, 0},
      {logs + "/../Logs/Qev.log", true, true, S_IFREG},  // ".." by its spelling
      {place_->secret(), true, true, S_IFREG},        // outside the home: root's own look-up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.follow ? "" : " (not followed)"));
    struct stat status {};
    EXPECT_EQ(nolinks::status(c.path, status, c.follow), c.found);
    if (c.found) {
      EXPECT_EQ(status.st_mode & S_IFMT, c.type);
    }
  }
  struct stat status {};
  errno = 0;
  EXPECT_FALSE(nolinks::status("relative/path", status));
  EXPECT_EQ(errno, EINVAL);
}

// The switch is the calling thread's alone: while a call works in the user's home as the user,
// the process's other threads are still root.
TEST_F(NoLinksTest, TheUsersIdentityIsTheCallingThreadsAlone) {
  const auto body = [&] {
    const ThreadIds root = threadIds();
    std::mutex lock;
    std::condition_variable wake;
    bool asked = false;
    bool answered = false;
    ThreadIds other{};
    std::thread bystander([&] {
      std::unique_lock<std::mutex> held(lock);
      wake.wait(held, [&] { return asked; });
      other = threadIds();
      answered = true;
      wake.notify_all();
    });
    ThreadIds during{};
    const OwnedFd made(nolinks::openFolder(home_ + "/Library", true, 0755, nullptr, [&](int, int) {
      during = threadIds();
      std::unique_lock<std::mutex> held(lock);
      asked = true;
      wake.notify_all();
      wake.wait(held, [&] { return answered; });
    }));
    bystander.join();
    EXPECT_TRUE(made.valid());
    EXPECT_EQ(during.uid, kOtherUid);
    EXPECT_EQ(during.gid, kOtherGid);
    EXPECT_EQ(during.groups, std::vector<gid_t>{kOtherGid});
    EXPECT_EQ(other, root);
  };
  EXPECT_TRUE(inChildWithin(10, body));
}

// What root makes below its own home (an administrator's home under sudo, the daemon's) stays
// root's while somebody else is at the console, and no link is followed there either.
TEST_F(NoLinksTest, RootsOwnHomeStaysRoots) {
  const std::string admin = base_ + "/admin";
  ASSERT_EQ(::mkdir(admin.c_str(), 0700), 0);
  Settings::instance().setHomeRoot(admin);
  ASSERT_TRUE(nolinks::inUserHome(admin + "/Library"));
  EXPECT_TRUE(OwnedFd(nolinks::openFolder(admin + "/Library/Logs", true, 0755)).valid());
  EXPECT_TRUE(OwnedFd(nolinks::openFile(admin + "/Library/Logs/log", O_WRONLY | O_CREAT, 0644)).valid());
  EXPECT_TRUE(nolinks::replaceFile(admin + "/Library/whole", "whole", 0644));
  EXPECT_TRUE(OwnedFd(nolinks::openFolderBelow(admin, "Library/Below", true, 0755)).valid());
  nolinks::PrivateFolder own;
  EXPECT_TRUE(own.open(admin + "/Library/Private",
                       {.create = true, .makeParents = false, .parentMode = 0, .peer = std::nullopt}));
  EXPECT_EQ(own.owner(), 0u);
  EXPECT_TRUE(OwnedFd(own.openFile("key", O_WRONLY | O_CREAT, 0600)).valid());
  EXPECT_EQ(readAll(admin + "/Library/whole"), "whole");
  for (const char* path : {"/Library", "/Library/Logs", "/Library/Logs/log", "/Library/whole", "/Library/Below",
                                  "/Library/Private", "/Library/Private/key"}) {
    EXPECT_EQ(ownerOf(admin + path), "0:0") << path;
  }
  ASSERT_EQ(::symlink(place_->folder().c_str(), (admin + "/Library/Link").c_str()), 0);
  EXPECT_EQ(nolinks::openFile(admin + "/Library/Link/new", O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_EQ(errno, ELOOP);
  // A base that is a link is not opened through it either.
  EXPECT_EQ(nolinks::openFolderBelow(admin + "/Library/Link", "made", true, 0700), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(place_->untouched());
  // The console user's home is still entered as that user.
  EXPECT_TRUE(OwnedFd(nolinks::openFolder(home_ + "/Library", true, 0755)).valid());
  EXPECT_EQ(ownerOf(home_ + "/Library"), kUsers);
}

// Without a console user other than root, or in a process that is not root, nobody else's
// identity is taken.
TEST_F(NoLinksTest, NoOtherIdentityWithoutARootProcessAndAnotherConsoleUser) {
  // A process that is really another user (the seam is not asked: it says root here).
  const std::string open = base_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  Settings::instance().setRootOverride(true);
  Settings::instance().setConsoleUser(ConsoleUser{"root", 0, 0, "/root"});
  ASSERT_TRUE(test::asOtherUser([&] {
    Settings::instance().setConsoleUser(ConsoleUser{"daemon", 1, 1, open});
    return !nolinks::consoleIdentity() && OwnedFd(nolinks::openFolder(open + "/NotRoot", true, 0700)).valid();
  }));
  EXPECT_EQ(ownerOf(open + "/NotRoot"), kUsers);
  Settings::instance().setRootOverride(std::nullopt);
  Settings::instance().setConsoleUser(std::nullopt);
  EXPECT_FALSE(nolinks::consoleIdentity());
  EXPECT_TRUE(OwnedFd(nolinks::openFolder(home_ + "/Library/Own", true, 0700)).valid());
  EXPECT_EQ(ownerOf(home_ + "/Library/Own"), "0:0");
}

// A private folder is checked where it stands and kept open: one open to others, another
// user's, or a link at its name is refused; one renamed away and replaced after it was opened
// is still the one used.
TEST_F(NoLinksTest, APrivateFolderIsCheckedOnceAndUsedThroughItsDescriptor) {
  const nolinks::PrivateFolder::Options find{.create = false, .makeParents = false, .parentMode = 0, .peer = std::nullopt};
  const nolinks::PrivateFolder::Options make{.create = true, .makeParents = true, .parentMode = 0755, .peer = std::nullopt};
  const std::string lib = userFolder("Library");
  struct Case {
    const char* what;
    std::function<void(const std::string& at)> plant;
  } refused[] = {
      {"open to others", [](const std::string& at) { test::asOtherUser([&] { return ::mkdir(at.c_str(), 0755) == 0; }); }},
      {"root's", [](const std::string& at) { ::mkdir(at.c_str(), 0700); }},
      {"a link", [&](const std::string& at) { test::plantLink(place_->folder(), at); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    c.plant(lib + "/Private");
    nolinks::PrivateFolder folder;
    EXPECT_FALSE(folder.open(lib + "/Private", make));
    EXPECT_FALSE(folder.valid());
    fs::remove_all(lib + "/Private");
  }
  EXPECT_TRUE(place_->untouched());

  nolinks::PrivateFolder folder;
  ASSERT_TRUE(folder.open(home_ + "/Library/Made/Private", make));
  EXPECT_TRUE(folder.made());
  EXPECT_EQ(folder.owner(), kOtherUid);
  EXPECT_EQ(ownerOf(home_ + "/Library/Made"), kUsers);
  nolinks::PrivateFolder again;
  EXPECT_TRUE(again.open(home_ + "/Library/Made/Private", find));
  EXPECT_FALSE(again.made());
  // The user swaps the folder for a link to the root-only place: the held folder is still used.
  ASSERT_TRUE(test::asOtherUser([&] {
    return ::rename((lib + "/Made/Private").c_str(), (lib + "/Made/Aside").c_str()) == 0 &&
           ::symlink(place_->folder().c_str(), (lib + "/Made/Private").c_str()) == 0;
  }));
  EXPECT_TRUE(OwnedFd(folder.openFile("secret", O_WRONLY | O_CREAT | O_TRUNC, 0600)).valid());
  EXPECT_TRUE(folder.replaceFile("whole", "whole", 0600));
  EXPECT_TRUE(folder.rename("whole", "renamed"));
  EXPECT_TRUE(OwnedFd(folder.makeFifo("fifo", 0600)).valid());
  nolinks::PrivateFolder child;
  EXPECT_TRUE(folder.openChild("child", make, child));
  EXPECT_TRUE(folder.remove("secret"));
  EXPECT_TRUE(place_->untouched());
  EXPECT_EQ(test::notTheUsers(lib + "/Made/Aside", true), std::vector<std::string>{});
  std::vector<std::string> names = test::namesIn(lib + "/Made/Aside");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"child", "fifo", "renamed"}));
}

// What a walk or a private folder has just made is checked through the descriptor it is then
// used by: another user's folder or FIFO swapped in at the name right after the mkdir or mkfifo
// is refused, and nothing goes into it.
TEST_F(NoLinksTest, WhatWasJustMadeIsCheckedBeforeUse) {
  const std::string own = base_ + "/own";
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  // Renames what was made aside and makes one of the user's (a folder, or a FIFO) in its place.
  const auto swapFor = [](bool fifo) {
    return [fifo](int folder, const char* name) {
      const std::string aside = std::string(name) + ".aside";
      ::renameat(folder, name, folder, aside.c_str());
      if (fifo) {
        ::mkfifoat(folder, name, 0600);
      } else {
        ::mkdirat(folder, name, 0700);
      }
      ::fchownat(folder, name, kOtherUid, kOtherGid, AT_SYMLINK_NOFOLLOW);
    };
  };
  const nolinks::PrivateFolder::Options make{.create = true, .makeParents = false, .parentMode = 0, .peer = std::nullopt};
  struct Case {
    const char* what;
    bool fifo;
    std::function<bool()> make;
    std::string swapped;  // where the user's swapped-in thing stands
  } cases[] = {
      {"a walk", false, [&] { return OwnedFd(nolinks::openFolder(own + "/walked/inner", true, 0755)).valid(); },
       own + "/walked"},
      {"a private folder", false,
       [&] {
         nolinks::PrivateFolder folder;
         return folder.open(own + "/private", make) && OwnedFd(folder.openFile("file", O_WRONLY | O_CREAT, 0600)).valid();
       },
       own + "/private"},
      {"a private folder's FIFO", true,
       [&] {
         nolinks::PrivateFolder folder;
         return folder.open(own + "/channel", make) && OwnedFd(folder.makeFifo("fifo", 0600)).valid();
       },
       own + "/channel/fifo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gSwapAt = fs::path(c.swapped).filename().string();
    gAfterMake = swapFor(c.fifo);
    EXPECT_FALSE(c.make());
    gAfterMake = {};
    EXPECT_EQ(ownerOf(c.swapped), kUsers);
    if (!c.fifo) {
      EXPECT_EQ(test::namesIn(c.swapped), std::vector<std::string>{});
    }
  }
}

// A root process that may not change its groups or ids (no CAP_SETGID or CAP_SETUID) is refused
// with EPERM at its first call in the user's home, changes nothing and goes on; it does not abort.
TEST_F(NoLinksTest, ACallThatCannotSwitchFailsWithEpermAndGoesOn) {
  for (const int capability : {CAP_SETGID, CAP_SETUID}) {
    SCOPED_TRACE(capability == CAP_SETGID ? "without CAP_SETGID" : "without CAP_SETUID");
    const auto body = [&] {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
      data[0].effective &= ~(1u << capability);
      data[0].permitted &= ~(1u << capability);
      ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
      const ThreadIds before = threadIds();
      errno = 0;
      EXPECT_EQ(nolinks::openFolder(home_ + "/Library", true, 0755), -1);
      EXPECT_EQ(errno, EPERM);
      EXPECT_EQ(threadIds(), before);
      EXPECT_EQ(test::namesIn(home_), std::vector<std::string>{});
      // Root's own places still work.
      EXPECT_TRUE(OwnedFd(nolinks::openFolder(base_ + "/roots", true, 0755)).valid());
    };
    EXPECT_TRUE(inChildWithin(10, body));
  }
}

// Whom the layer acts as follows the folder a walk reaches, not the spelling of its path: the
// user's home reached through "//", "/./" or a link of root's above it is still entered as the
// user (what is made is the user's, the user's link is refused); a relative path or ".." is
// refused. openFolder, identityAt and openFileAt each decide so.
TEST_F(NoLinksTest, TheHomeIsKnownByWhatTheWalkReachesNotByItsSpelling) {
  const std::string alias = base_ + "/alias";
  ASSERT_EQ(::symlink(home_.c_str(), alias.c_str()), 0);  // root's, above the home
  ASSERT_EQ(::symlink("home", (base_ + "/relative-alias").c_str()), 0);
  const std::string lib = userFolder("Library");
  ASSERT_TRUE(test::plantLink(place_->folder(), lib + "/Planted"));
  struct Spelling {
    const char* what;
    std::string home;
  } spellings[] = {
      {"as configured", home_},
      {"with //", "/" + base_ + "//home/"},
      {"with /./", base_ + "/./home"},
      {"through root's link above the home", alias},
      {"through root's relative link above the home", base_ + "/relative-alias"},
  };
  for (const Spelling& spelling : spellings) {
    SCOPED_TRACE(spelling.what);
    const std::string made = spelling.home + "/Library/Made";
    EXPECT_TRUE(OwnedFd(nolinks::openFolder(made + "/inner", true, 0755)).valid());
    EXPECT_EQ(ownerOf(lib + "/Made/inner"), kUsers);
    const auto who = nolinks::identityAt(made);
    EXPECT_TRUE(who && who->uid == kOtherUid);
    // A folder of root's below the home is still the user's place for openFileAt.
    ASSERT_EQ(::mkdir((lib + "/Roots").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((lib + "/Roots").c_str(), 0777), 0);
    const OwnedFd roots(::open((spelling.home + "/Library/Roots").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(OwnedFd(nolinks::openFileAt(roots.get(), "file", O_WRONLY | O_CREAT, 0644)).valid());
    EXPECT_EQ(ownerOf(lib + "/Roots/file"), kUsers);
    errno = 0;
    EXPECT_EQ(nolinks::openFolder(spelling.home + "/Library/Planted/inner", true, 0755), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(nolinks::replaceFile(spelling.home + "/Library/Planted/secret", "root's no more", 0600));
    EXPECT_TRUE(place_->untouched());
    fs::remove_all(lib + "/Made");
    fs::remove_all(lib + "/Roots");
  }
  const std::string refused[] = {
      home_ + "/../home/Library/Made",
      home_ + "/Library/../Library/Made",
      fs::path(home_).relative_path().string() + "/Library/Made",
      "Library/Made",
  };
  for (const std::string& path : refused) {
    errno = 0;
    EXPECT_EQ(nolinks::openFolder(path, true, 0755), -1) << path;
    EXPECT_EQ(errno, EINVAL) << path;
    EXPECT_FALSE(nolinks::identityAt(path)) << path;
  }
  EXPECT_EQ(test::namesIn(lib), std::vector<std::string>{"Planted"});
}

// Only a regular file with one name passes, and O_TRUNC empties nothing before that check.
TEST_F(NoLinksTest, OnlyARegularFileOfItsOwnIsOpened) {
  const std::string folder = userFolder("Library");
  ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0666), 0);
  // Neither open may block on the FIFO, which nobody else opens.
  const auto body = [&] {
    EXPECT_EQ(nolinks::openFile(folder + "/pipe", O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_EQ(nolinks::openFile(folder + "/pipe", O_RDONLY, 0), -1);
  };
  EXPECT_TRUE(inChildWithin(10, body));
  fs::create_directory(folder + "/sub");
  EXPECT_EQ(nolinks::openFile(folder + "/sub", O_RDONLY, 0), -1);
  // A second name of the root-only file (as a system without link protection would allow).
  // As the user it cannot even be opened; a process acting as itself refuses the second name.
  ASSERT_EQ(::link(place_->secret().c_str(), (folder + "/second").c_str()), 0);
  EXPECT_EQ(nolinks::openFile(folder + "/second", O_WRONLY | O_TRUNC, 0), -1);
  EXPECT_EQ(errno, EACCES);
  Settings::instance().setConsoleUser(std::nullopt);
  EXPECT_EQ(nolinks::openFile(folder + "/second", O_WRONLY | O_TRUNC, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(nolinks::openFile(folder + "/second", O_RDONLY, 0), -1);
  ASSERT_TRUE(test::makeOtherUsersHome(home_));
  ::unlink((folder + "/second").c_str());
  EXPECT_TRUE(place_->untouched());
  EXPECT_EQ(nolinks::openFolder(home_ + "/Library/../Library", false, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A whole-file read takes at most what its reader names. A file the user made huge (past 4 GiB,
// a hole that costs nothing) is refused as one a byte too long is, on its size before a byte of it
// is read, and the caller's text stays as it was; what has no size to check (a pipe) is still cut
// off past the bound. Under a cap on the address space: a broken bound fails at once instead of
// taking the gigabytes.
TEST_F(NoLinksTest, AWholeFileReadStaysWithinItsBound) {
  const std::string folder = userFolder("Library");
  constexpr size_t kLimit = 1024;
  const struct {
    const char* what;
    off_t size;
    bool read;
  } cases[] = {
      {"exactly the bound", static_cast<off_t>(kLimit), true},
      {"a byte more", static_cast<off_t>(kLimit) + 1, false},
      {"past 4 GiB", test::kHugeFileSize, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder + "/" + std::to_string(c.size);
    ASSERT_TRUE(test::plantSparseFile(path, c.size, "head"));
    const test::ReadWatch watch(path);
    ASSERT_TRUE(watch.watching());
    std::string text = "before";
    bool read = false;
    int error = 0;
    {
      const test::AddressSpaceCap cap;
      ASSERT_TRUE(cap.set());
      read = nolinks::readFile(path, kLimit, text);
      error = errno;
    }
    EXPECT_EQ(read, c.read);
    if (c.read) {
      EXPECT_EQ(text, "head" + std::string(kLimit - 4, '\0'));
      EXPECT_TRUE(watch.read());  // the watch sees a read
    } else {
      EXPECT_EQ(error, EFBIG);
      EXPECT_EQ(text, "before");
      EXPECT_FALSE(watch.read());
    }
  }
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const OwnedFd reading(pipe[0]);
  OwnedFd writing(pipe[1]);
  const std::string more(kLimit + 1, 'x');
  ASSERT_EQ(::write(writing.get(), more.data(), more.size()), static_cast<ssize_t>(more.size()));
  writing.reset();
  std::string text = "before";
  EXPECT_FALSE(nolinks::readBounded(reading.get(), kLimit, text));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(text, "before");
}

}  // namespace
}  // namespace compat

namespace compat {
namespace {

// A folder of the user's that they filled: a root listing reads only that folder (not what its
// sub-folders hold), at most the cap of its entries, and nothing once a termination signal was
// recorded, so what it costs is bounded whatever the user put there.
TEST_F(NoLinksTest, AListingOfAFolderTheUserFilledStopsAtItsCapAndAtATerminationSignal) {
  struct Case {
    const char* what;
    size_t files;
    bool terminating;
    std::optional<ListingEnd> end;
    size_t handed;
  };
  const Case cases[] = {
      {"a few names and a sub-folder", 3, false, ListingEnd::kWhole, 4},
      {"more names than the cap", kFolderEntryCap + 100, false, ListingEnd::kCapped, kFolderEntryCap},
      {"the process ending", 3, true, ListingEnd::kTerminated, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = userFolder("Library/Logs/Filled");
    ASSERT_TRUE(test::asOtherUser([&] {
      bool made = ::mkdir((folder + "/sub").c_str(), 0755) == 0;
      for (int i = 0; made && i < 5; ++i) made = ::close(::creat((folder + "/sub/inner" + std::to_string(i)).c_str(), 0644)) == 0;
      for (size_t i = 0; made && i < c.files; ++i) made = ::close(::creat((folder + "/n" + std::to_string(i)).c_str(), 0644)) == 0;
      return made;
    }));
    termination::resetForTesting();
    if (c.terminating) termination::record(SIGTERM);
    size_t handed = 0;
    EXPECT_EQ(listFolder(folder, [&](const std::string&) { return ++handed > 0; }), c.end);
    EXPECT_EQ(handed, c.handed);
    const auto names = folderNames(folder);
    const int error = errno;
    if (c.terminating) {
      EXPECT_FALSE(names);
      EXPECT_EQ(error, EINTR);
    } else {
      ASSERT_TRUE(names);
      EXPECT_EQ(names->size(), c.handed);
      EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
    }
    termination::resetForTesting();
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace compat
