// The elevated side of a channel and the FIFOs it makes for the other user: played as root,
// uid 65534 the other user, who swaps what root has just made (the test binary's own mkfifoat).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "foundation/ipc/comm_bridge.h"
#include "foundation/tests/support/made_entry_hook.h"
#include "foundation/tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// A FIFO is checked and handed over through the descriptor that opened it, never by its name:
// a link or a second name of root's file swapped in right after mkfifoat is refused, and the
// file it leads to stays root's.
TEST(ChannelFifoHandOver, WhatIsSwappedInForAFifoJustMadeIsNeverGivenAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "the hand-over is root's";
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
    const std::string channels = dir.sub(std::string("channels-") + std::to_string(&c - cases));
    fs::create_directories(channels);
    CommBridge bridge;
    bridge.setFolder(channels);
    bridge.setPeerUid(65534);
    int swapped = 0;
    {
      test_support::ScopedMadeEntryHook hook([&](int folder, const char* name) {
        ++swapped;
        ::unlinkat(folder, name, 0);
        c.swap(folder, name);
      });
      EXPECT_NE(bridge.initCommBridge(1, CommBridge::makeChannelName(), false, 0, nullptr, nullptr), kCBOk) << c.name;
    }
    EXPECT_GE(swapped, 1) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_gid, 0u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
  }
}

}  // namespace
