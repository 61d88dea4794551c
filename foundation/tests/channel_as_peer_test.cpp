// The elevated side of a channel in a folder the other user shares (as /tmp): root makes and uses
// the channel's folder and FIFOs as that user and changes no owner. Played as root, uid 65534 the
// other user; the made-entry hook sees each entry as it is made, with the identity that made it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "compat/platform/identity.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/ipc/comm_bridge.h"
#include "foundation/tests/support/made_entry_hook.h"
#include "foundation/tests/support/scratch_dir.h"

namespace {

std::atomic<int> gOwnerChanges{0};

}  // namespace

// Every owner change this test binary makes is counted, then made as asked.
extern "C" int fchown(int fd, uid_t uid, gid_t gid) noexcept {
  using Call = int (*)(int, uid_t, gid_t);
  static const Call real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "fchown"));
  ++gOwnerChanges;
  return real(fd, uid, gid);
}

namespace {

namespace fs = std::filesystem;
using compat::test::kOtherGid;
using compat::test::kOtherUid;

// A folder every user may make entries in, as /tmp, inside a scratch folder all may enter.
std::string sharedFolder(const ScratchDir& dir, const std::string& name) {
  const std::string folder = dir.sub(name);
  fs::create_directories(folder);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(folder.c_str(), 01777);
  return folder;
}

CommBridgePacket packetOf(const std::string& text) {
  return CommBridgePacket{1, kCommBridgeReserved, static_cast<int32_t>(text.size() + 1), text};
}

// The next packet's text, or "" when none comes in about ten seconds.
std::string nextText(CommBridge& bridge) {
  for (int i = 0; i < 10000; ++i) {
    CommBridgePacket packet;
    const int rc = bridge.readPacket(packet);
    if (rc == kCBOk) return packet.payload;
    if (rc != kCBNoPacket) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "";
}

// Root makes the folder and both FIFOs as the user (the file identity at each mkdirat and
// mkfifoat), changes no owner, and the channel then carries packets both ways between root and
// a process of the user's.
TEST(ChannelAsPeer, RootMakesAndUsesTheChannelAsTheUserAndGivesNothingAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "what root does";
  ScratchDir dir;
  const std::string channels = sharedFolder(dir, "channels");
  const std::string name = CommBridge::makeChannelName();
  std::map<std::string, uid_t> madeBy;
  CommBridge root;
  root.setFolder(channels);
  root.setPeerUid(kOtherUid);
  gOwnerChanges = 0;
  {
    test_support::ScopedMadeEntryHook hook([&](int, const char* made) { madeBy[made] = compat::nolinks::fileUid(); });
    EXPECT_EQ(root.initCommBridge(3, name, false, 0, nullptr, nullptr), kCBPeerMissing);
  }
  const std::map<std::string, uid_t> expected{
      {"kwz.CB." + name, kOtherUid}, {name + "_IN", kOtherUid}, {name + "_OUT", kOtherUid}};
  EXPECT_EQ(madeBy, expected);
  EXPECT_EQ(gOwnerChanges.load(), 0);
  EXPECT_EQ(compat::test::notTheUsers(channels, true), std::vector<std::string>{});

  // The user's end, in a process of the user's (started before root's end runs any thread).
  const pid_t user = ::fork();
  if (user == 0) {
    ::alarm(30);  // never outlives a broken channel
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(2);
    CommBridge peer;
    peer.setFolder(channels);
    if (peer.initCommBridge(1, name, true, 10000, nullptr, nullptr) != kCBOk) ::_exit(3);
    if (peer.writePacket(packetOf("from the user")) != kCBOk) ::_exit(4);
    const bool answered = nextText(peer) == "from root";
    peer.closeBridge();
    ::_exit(answered ? 0 : 5);
  }
  ASSERT_GT(user, 0);
  EXPECT_EQ(root.initCommBridge(3, name, true, 10000, nullptr, nullptr), kCBOk);
  EXPECT_EQ(nextText(root), "from the user");
  EXPECT_EQ(root.writePacket(packetOf("from root")), kCBOk);
  int status = 0;
  ASSERT_EQ(::waitpid(user, &status, 0), user);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  root.closeBridge();
  EXPECT_EQ(gOwnerChanges.load(), 0);
  EXPECT_EQ(compat::test::notTheUsers(channels, true), std::vector<std::string>{});
}

// What the user swaps in for a FIFO just made (a link to root's file, or a second name of it)
// is refused, and root's file stays root's, untouched.
TEST(ChannelAsPeer, WhatIsSwappedInForAFifoJustMadeIsNeverGivenAwayOrFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "what root does";
  ScratchDir dir;
  const std::string victim = dir.write("root-only/secret", "root's");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void(int folder, const char* name)> swap;
  } cases[] = {
      {"a link to root's file", [&](int folder, const char* name) { ::symlinkat(victim.c_str(), folder, name); }},
      {"a second name of root's file",
       [&](int folder, const char* name) { ::linkat(AT_FDCWD, victim.c_str(), folder, name, 0); }},
  };
  for (const Case& c : cases) {
    const std::string channels = sharedFolder(dir, std::string("channels-") + std::to_string(&c - cases));
    CommBridge bridge;
    bridge.setFolder(channels);
    bridge.setPeerUid(kOtherUid);
    int swapped = 0;
    gOwnerChanges = 0;
    {
      test_support::ScopedMadeEntryHook hook([&](int folder, const char* name) {
        struct stat st {};
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISFIFO(st.st_mode)) return;
        ++swapped;
        ::unlinkat(folder, name, 0);
        c.swap(folder, name);
      });
      EXPECT_NE(bridge.initCommBridge(1, CommBridge::makeChannelName(), false, 0, nullptr, nullptr), kCBOk) << c.name;
    }
    EXPECT_GE(swapped, 1) << c.name;
    EXPECT_EQ(gOwnerChanges.load(), 0) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_gid, 0u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(st.st_nlink, 1u) << c.name;
  }
}

// The user writes packets of the largest size as fast as the channel takes them while root's end
// reads none: root queues no more than its bound, and the user's writer is held by the full FIFO
// instead of filling root's memory. What was queued then reads whole.
TEST(ChannelAsPeer, AUserWhoFloodsRootsEndIsHeldAtTheQueuesBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "what root does";
  constexpr int kPackets = 64;  // 26 MB: far past the bound, yet no harm when the bound is gone
  ScratchDir dir;
  const std::string channels = sharedFolder(dir, "channels");
  const std::string name = CommBridge::makeChannelName();
  const std::string largest(kCommBridgeMaxPayload - 1, 'f');
  int written[2];
  ASSERT_EQ(::pipe2(written, O_CLOEXEC), 0);
  // The user's end, started before root's end runs any thread: one byte for each packet written.
  const pid_t user = ::fork();
  if (user == 0) {
    ::alarm(60);
    ::close(written[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(2);
    CommBridge peer;
    peer.setFolder(channels);
    if (peer.initCommBridge(1, name, true, 10000, nullptr, nullptr) != kCBOk) ::_exit(3);
    for (int i = 0; i < kPackets && peer.writePacket(packetOf(largest)) == kCBOk; ++i)
      if (::write(written[1], "w", 1) != 1) break;
    peer.closeBridge();
    ::_exit(0);
  }
  ASSERT_GT(user, 0);
  ::close(written[1]);
  CommBridge root;
  root.setFolder(channels);
  root.setPeerUid(kOtherUid);
  EXPECT_EQ(root.initCommBridge(3, name, true, 10000, nullptr, nullptr), kCBOk);
  // Counts what the user wrote until the writer has been still for two seconds.
  int count = 0;
  for (pollfd p{written[0], POLLIN, 0}; count < kPackets && ::poll(&p, 1, 2000) > 0;) {
    char byte;
    if (::read(written[0], &byte, 1) != 1) break;
    ++count;
  }
  EXPECT_LE(root.queuedPackets(), kCommBridgeQueueLimit);
  EXPECT_LE(count, static_cast<int>(kCommBridgeQueueLimit) + 2) << "the writer was not held";
  EXPECT_EQ(nextText(root), largest);
  ::kill(user, SIGKILL);
  int status = 0;
  ::waitpid(user, &status, 0);
  ::close(written[0]);
  root.closeBridge();
}

}  // namespace
