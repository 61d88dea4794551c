// The private copies root checks and then uses, and the test of a place only root can change.
// Needs root (as CI runs) for the owners; uid 65534 plays the other user.
#include "foundation/files/private_copy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/system/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using zuvu::UniqueFd;

constexpr uid_t kOtherUser = 65534;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PrivateCopyTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners are set as root";
    std::string folder = (std::filesystem::temp_directory_path() / "pcT.XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    top_ = folder;
    ::chmod(top_.c_str(), 0755);
  }
  void TearDown() override {
    if (!top_.empty()) fs::remove_all(top_);
  }
  std::string make(const std::string& relative, const std::string& text) {
    const std::string path = top_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  std::string top_;
};

TEST_F(PrivateCopyTest, OnlyRootsOwnChainCountsAsAPlaceOnlyRootChanges) {
  const std::string file = make("root/sub/file", "x");
  EXPECT_TRUE(zuvu::files::changeableOnlyByRoot(file));
  EXPECT_TRUE(zuvu::files::changeableOnlyByRoot(top_ + "/root/sub"));

  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string path;
  } cases[] = {
      {"another user's folder on the way", [&] { ::chown((top_ + "/root").c_str(), kOtherUser, 0); }, file},
      {"another user's file", [&] { ::chown(file.c_str(), kOtherUser, 0); }, file},
      {"a folder others may write", [&] { ::chmod((top_ + "/root/sub").c_str(), 0777); }, file},
      {"a group-writable file", [&] { ::chmod(file.c_str(), 0664); }, file},
      {"a link on the way", [&] { fs::create_directory_symlink(top_ + "/root", top_ + "/hop"); },
       top_ + "/hop/sub/file"},
      {"a relative path", [] {}, "root/sub/file"},
      {"a climb", [] {}, top_ + "/root/../root/sub/file"},
  };
  for (const Case& c : cases) {
    c.setUp();
    EXPECT_FALSE(zuvu::files::changeableOnlyByRoot(c.path)) << c.name;
    ::chown((top_ + "/root").c_str(), 0, 0);
    ::chown(file.c_str(), 0, 0);
    ::chmod((top_ + "/root/sub").c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    fs::remove(top_ + "/hop");
  }
  EXPECT_TRUE(zuvu::files::changeableOnlyByRoot(file));

  // A sticky folder that everyone writes: root's entries in it count, another user's do not,
  // and the sticky folder itself does not.
  const std::string shared = top_ + "/shared";
  fs::create_directories(shared + "/roots");
  fs::create_directories(shared + "/theirs");
  ::chmod(shared.c_str(), 01777);
  ::chown((shared + "/theirs").c_str(), kOtherUser, 0);
  EXPECT_TRUE(zuvu::files::changeableOnlyByRoot(shared + "/roots"));
  EXPECT_FALSE(zuvu::files::changeableOnlyByRoot(shared + "/theirs"));
  EXPECT_FALSE(zuvu::files::changeableOnlyByRoot(shared));
}

TEST_F(PrivateCopyTest, CopiesTheFileAndItsSignatureIntoAFreshPrivateFolder) {
  const std::string item = make("user/item", "content");
  make("user/item.p7s", "signature");
  const std::string base = top_ + "/base";
  fs::create_directories(base);
  const std::string copy = zuvu::files::makePrivateCopy(item, base, ".p7s");
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(readAll(copy), "content");
  EXPECT_EQ(readAll(copy + ".p7s"), "signature");
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(copy).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  zuvu::files::removePrivateCopy(copy, ".p7s");
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path()));
}

// Nothing is written for what cannot be copied whole or is not a regular file of its own name:
// a file mostly of holes (within the size bound, so that the holes refuse it), one over the
// bound, a FIFO (which would block), a folder, a missing file, a link to a root-only file, and
// any of these standing as the signature beside a plain file.
TEST_F(PrivateCopyTest, RefusesBeforeWritingWhatIsSparseOversizedOrNoFile) {
  const std::string base = top_ + "/base";
  fs::create_directories(base);
  const std::string sparse = make("user/sparse", "head");
  fs::resize_file(sparse, uintmax_t{64} << 20);
  const std::string oversized = make("user/oversized", "head");
  fs::resize_file(oversized, uintmax_t{2} << 30);
  const std::string fifo = top_ + "/user/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string secret = make("root-only/secret", "root's");
  ::chmod((top_ + "/root-only").c_str(), 0700);
  const std::string link = top_ + "/user/link";
  fs::create_symlink(secret, link);
  for (const std::string& path : {sparse, oversized, fifo, top_ + "/user", top_ + "/user/missing", link}) {
    EXPECT_EQ(zuvu::files::makePrivateCopy(path, base, ".p7s"), "") << path;
  }
  const std::string plain = make("user/plain", "x");
  const std::string signature = plain + ".p7s";
  const std::pair<std::string, std::function<void()>> signatures[] = {
      {"sparse", [&] { fs::resize_file(make("user/plain.p7s", "head"), uintmax_t{64} << 20); }},
      {"oversized", [&] { fs::resize_file(make("user/plain.p7s", "head"), uintmax_t{2} << 30); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(signature.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(signature); }},
      {"a link", [&] { fs::create_symlink(secret, signature); }},
  };
  for (const auto& [name, plant] : signatures) {
    plant();
    EXPECT_EQ(zuvu::files::makePrivateCopy(plain, base, ".p7s"), "") << "a signature that is " << name;
    fs::remove_all(signature);
  }
  EXPECT_TRUE(fs::is_empty(base));
  const std::string copy = zuvu::files::makePrivateCopy(plain, base, ".p7s");
  EXPECT_NE(copy, "") << "no signature at all is no refusal";
  zuvu::files::removePrivateCopy(copy, ".p7s");

  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = 4096;
  st.st_blocks = 8;
  EXPECT_TRUE(zuvu::files::copyableFile(st));
  st.st_size = zuvu::files::kMaxPrivateCopyBytes + 1;
  st.st_blocks = st.st_size / 512 + 1;
  EXPECT_FALSE(zuvu::files::copyableFile(st));
}

// A copy is never written through, or over, what stands at its name: a link planted there to a
// file of root's, or a file planted there.
TEST_F(PrivateCopyTest, ACopyNeverWritesThroughOrOverWhatIsPlantedAtItsName) {
  const std::string source = make("user/source", "new content");
  const std::string victim = make("root-only/victim", "root's");
  const std::string folder = top_ + "/target";
  fs::create_directories(folder);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a link", [&](const std::string& at) { fs::create_symlink(victim, at); }},
      {"a dangling link", [&](const std::string& at) { fs::create_symlink(top_ + "/root-only/made", at); }},
      {"a file", [&](const std::string& at) { std::ofstream(at) << "planted"; }},
  };
  for (const Case& c : cases) {
    const std::string at = folder + "/copy";
    c.plant(at);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(zuvu::files::copyOpenFile(in, dir, "copy")) << c.name;
    ::close(in);
    ::close(dir);
    EXPECT_EQ(readAll(victim), "root's") << c.name;
    EXPECT_FALSE(fs::exists(top_ + "/root-only/made")) << c.name;
    if (c.name == "a file") {
      EXPECT_EQ(readAll(at), "planted");
    }
    fs::remove(at);
  }
}

// What the requester names is looked at before it is opened: a FIFO, a device node, a folder or
// a link is refused without root ever opening it (an open of a device already acts on it).
// inotify sees every open of what lies in the folder.
TEST_F(PrivateCopyTest, NothingButARegularFileIsEverOpened) {
  const std::string folder = top_ + "/user";
  make("user/plain", "x");
  const std::string secret = make("root-only/secret", "root's");
  ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0600), 0);
  const bool device = ::mknod((folder + "/device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;  // as /dev/null
  fs::create_directory(folder + "/folder");
  fs::create_symlink(secret, folder + "/link");
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), folder.c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(watch.get(), (top_ + "/root-only").c_str(), IN_OPEN), 0);
  const auto opened = [&] {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch.get(), buffer, sizeof buffer)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        names.push_back(event->len > 0 ? event->name : "(the folder)");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    return names;
  };
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  opened();  // the folder's own open above
  UniqueFd plain(zuvu::files::openRegularFileAt(dir.get(), "plain"));
  EXPECT_TRUE(plain.valid());
  EXPECT_EQ(opened(), std::vector<std::string>{"plain"}) << "the watch sees opens";

  struct Case {
    const char* name;
    int error;
  } cases[] = {{"fifo", EINVAL}, {"device", EINVAL}, {"folder", EINVAL}, {"link", ELOOP}};
  for (const Case& c : cases) {
    if (std::string(c.name) == "device" && !device) continue;  // no device nodes in this container
    errno = 0;
    EXPECT_EQ(zuvu::files::openRegularFileAt(dir.get(), c.name), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
    EXPECT_EQ(opened(), std::vector<std::string>{}) << c.name << " was opened";
  }
}

// A signature is a few KB: one far larger is refused before a byte is written, whatever the
// bound of the file it signs.
TEST_F(PrivateCopyTest, ASignatureLargerThanARealOneIsRefusedBeforeItIsCopied) {
  const std::string base = top_ + "/base";
  fs::create_directories(base);
  const std::string plain = make("user/plain", "x");
  const std::pair<int64_t, bool> sizes[] = {
      {4096, true}, {zuvu::files::kMaxSignatureBytes, true}, {zuvu::files::kMaxSignatureBytes + 1, false}, {8 << 20, false}};
  for (const auto& [size, copied] : sizes) {
    make("user/plain.p7s", std::string(static_cast<size_t>(size), 's'));
    const std::string copy = zuvu::files::makePrivateCopy(plain, base, ".p7s");
    EXPECT_EQ(!copy.empty(), copied) << size;
    if (copied) {
      EXPECT_EQ(fs::file_size(copy + ".p7s"), static_cast<uintmax_t>(size));
    }
    zuvu::files::removePrivateCopy(copy, ".p7s");
    EXPECT_TRUE(fs::is_empty(base)) << size;
  }
}

// A file that grows while it is copied makes the copy fail, and no more than the size that was
// checked is written: the reader at the copy's end grows the source once the first bytes came.
TEST_F(PrivateCopyTest, AFileGrownDuringTheCopyFailsItWithNoMoreWrittenThanChecked) {
  constexpr size_t kSize = 1 << 20;
  const std::string source = make("user/source", std::string(kSize, 'a'));
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  size_t received = 0;
  std::thread reader([&] {
    std::vector<char> buffer(65536);
    bool grown = false;
    for (ssize_t n; (n = ::read(readEnd.get(), buffer.data(), buffer.size())) > 0;) {
      received += static_cast<size_t>(n);
      if (!grown) std::ofstream(source, std::ios::app) << std::string(4 * kSize, 'b');
      grown = true;
    }
  });
  const bool copied = zuvu::files::copyOpenFileTo(in.get(), writeEnd.get());
  writeEnd.reset();
  reader.join();
  EXPECT_FALSE(copied);
  EXPECT_LE(received, kSize);
}

// What is opened must be what was looked at: an entry swapped at the name between the look and
// the open (another regular file, a FIFO) is refused, and nothing swapped in is read.
TEST_F(PrivateCopyTest, WhatIsOpenedIsTheFileThatWasLookedAt) {
  const std::string folder = top_ + "/user";
  make("user/plain", "the user's");
  const std::string other = make("other", "root's");
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  struct Swap {
    const char* what;
    std::function<void(int folder, const char* name)> put;
  } swaps[] = {
      {"another regular file", [&](int at, const char* name) { ::linkat(AT_FDCWD, other.c_str(), at, name, 0); }},
      {"a FIFO", [](int at, const char* name) { ::mkfifoat(at, name, 0600); }},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.what);
    zuvu::files::setBetweenLookAndOpen([&](int at, const std::string& name) {
      ::renameat(at, name.c_str(), at, (name + ".aside").c_str());
      swap.put(at, name.c_str());
    });
    errno = 0;
    UniqueFd opened(zuvu::files::openRegularFileAt(dir.get(), "plain"));
    zuvu::files::setBetweenLookAndOpen({});
    EXPECT_FALSE(opened.valid());
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(::unlinkat(dir.get(), "plain", 0), 0);
    ASSERT_EQ(::renameat(dir.get(), "plain.aside", dir.get(), "plain"), 0);
  }
}

// A place whose owners do not hold (a nosuid mount, as removable media or a user's mount) is not
// root's alone, however root's its folders look: a real tmpfs mounted at the folder, in a mount
// namespace of the test's own, refuses while it is nosuid and passes once it is not.
TEST_F(PrivateCopyTest, ANosuidMountOnTheWayRefusesThePlace) {
  const std::string mountPoint = top_ + "/mounted";
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    if (::mount("layer-test", mountPoint.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) ::_exit(2);
    std::ofstream(mountPoint + "/tool") << "root's";
    EXPECT_FALSE(zuvu::files::changeableOnlyByRoot(mountPoint + "/tool"));
    EXPECT_FALSE(zuvu::files::changeableOnlyByRoot(mountPoint));
    EXPECT_EQ(::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT, "mode=0755"), 0);
    EXPECT_TRUE(zuvu::files::changeableOnlyByRoot(mountPoint + "/tool"));
    ::_exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(PrivateCopyMounts, OwnersHoldOnlyWhereTheMountKeepsThem) {
  struct Case {
    const char* name;
    unsigned long flags;
    int64_t type;
    bool holds;
  } cases[] = {
      {"a local disk", 0, EXT4_SUPER_MAGIC, true},
      {"a read-only disk", ST_RDONLY, EXT4_SUPER_MAGIC, true},
      {"removable media or a loop image (nosuid)", ST_NOSUID, EXT4_SUPER_MAGIC, false},
      {"a nosuid tmpfs", ST_NOSUID | ST_NODEV, TMPFS_MAGIC, false},
      {"a FUSE file system", 0, zuvu::files::kFuseSuperMagic, false},
  };
  for (const Case& c : cases) EXPECT_EQ(zuvu::files::ownersHoldOn(c.flags, c.type), c.holds) << c.name;
}

}  // namespace
