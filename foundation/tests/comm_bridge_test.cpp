#include "foundation/ipc/comm_bridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "compat/platform/clock.h"
#include "compat/platform/termination.h"
#include "foundation/log/log_levels.h"
#include "foundation/process/spawn.h"
#include "foundation/system/unique_fd.h"
#include "foundation/tests/support/log_capture.h"

namespace fs = std::filesystem;

namespace {

const char* kPeerNameEnv = "COMM_BRIDGE_TEST_PEER";

std::string folderOf(const std::string& name) { return "/tmp/kwz.CB." + name; }

// Removes a channel's folder at the end of a test.
struct ChannelName {
  ChannelName() : name(CommBridge::makeChannelName()) {}
  ~ChannelName() {
    std::error_code ec;
    fs::remove_all(folderOf(name), ec);
  }
  std::string name;
};

CommBridgePacket packetOf(int32_t type, std::string text) {
  return CommBridgePacket{type, kCommBridgeReserved, static_cast<int32_t>(text.size() + 1), std::move(text)};
}

// Polls until a packet (not the no-packet answer) arrives; the result code of readPacket.
int nextPacket(CommBridge& bridge, CommBridgePacket& packet) {
  for (int i = 0; i < 20000; ++i) {
    const int rc = bridge.readPacket(packet);
    if (rc != kCBNoPacket) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return kCBNoPacket;
}

// Opens both ends of one channel in this process: a (context 1) and b (context 3).
void openPair(CommBridge& a, CommBridge& b, const std::string& name) {
  int rcB = -100;
  std::thread other([&] { rcB = b.initCommBridge(3, name, true, 10000, nullptr, nullptr); });
  const int rcA = a.initCommBridge(1, name, true, 10000, nullptr, nullptr);
  other.join();
  ASSERT_EQ(rcA, kCBOk);
  ASSERT_EQ(rcB, kCBOk);
}

std::string selfExe() { return fs::read_symlink("/proc/self/exe").string(); }

// This test binary, run again as the far end of a channel (see CommBridgePeer.Run).
pid_t startPeerProcess(const std::string& name, const std::string& mode) {
  zuvu::UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
  options.stdoutFd = devNull.get();
  options.extraEnv = {std::string(kPeerNameEnv) + "=" + name, "COMM_BRIDGE_TEST_MODE=" + mode};
  return zuvu::proc::spawnWith({selfExe(), "--gtest_filter=CommBridgePeer.Run"}, options);
}

// The far end when this binary runs as a peer: echoes every packet until told to terminate
// ("echo"), or only holds the channel open ("hold").
TEST(CommBridgePeer, Run) {
  const char* name = std::getenv(kPeerNameEnv);
  if (!name) GTEST_SKIP() << "runs only as the peer of another test";
  const std::string mode = std::getenv("COMM_BRIDGE_TEST_MODE");
  CommBridge bridge;
  ASSERT_EQ(bridge.initCommBridge(3, name, true, 20000, nullptr, nullptr), kCBOk);
  for (;;) {
    CommBridgePacket packet;
    const int rc = nextPacket(bridge, packet);
    if (rc != kCBOk || packet.packetType == CB_PktID_Terminate || packet.packetType == CB_PktID_Error) break;
    if (mode == "echo") bridge.writePacket(packet);
  }
  bridge.closeBridge();
}

class CommBridgeTest : public ::testing::Test {
 protected:
  ChannelName channel;
};

TEST_F(CommBridgeTest, RefusesBadArgumentsAndReportsAMissingPeer) {
  compat::FakeClock fake;
  compat::ScopedClock scoped(&fake);
  CommBridge bridge;
  for (int context : {0, 5, -1})
    EXPECT_EQ(bridge.initCommBridge(context, channel.name, false, 0, nullptr, nullptr), kCBInvalidArgument);
  for (const char* name : {"", "a/b", "..", "."})
    EXPECT_EQ(bridge.initCommBridge(1, name, false, 0, nullptr, nullptr), kCBInvalidArgument) << name;

  struct Case {
    bool wait;
    int timeoutMs;
    std::chrono::milliseconds waited;
  } cases[] = {{false, 60000, std::chrono::milliseconds(500)},
               {true, 1000, std::chrono::milliseconds(1000)},
               {true, 400, std::chrono::milliseconds(0)}};
  for (const auto& c : cases) {
    const auto before = fake.now();
    EXPECT_EQ(bridge.initCommBridge(1, channel.name, c.wait, c.timeoutMs, nullptr, nullptr), kCBPeerMissing);
    EXPECT_EQ(fake.now() - before, c.waited);
  }
  // The FIFOs stay, private to their owner.
  struct stat st {};
  ASSERT_EQ(::lstat(folderOf(channel.name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* suffix : {"_IN", "_OUT"}) {
    ASSERT_EQ(::lstat((bridge.basePath() + suffix).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  CommBridgePacket untouched = packetOf(9, "keep");
  EXPECT_EQ(bridge.readPacket(untouched), kCBNotOpen);
  EXPECT_EQ(untouched.payload, "keep");
  EXPECT_EQ(bridge.writePacket(packetOf(6, "x")), kCBNotOpen);
}

// The wait for a peer that never opens its end gives way to a termination signal at once: the
// elevated child ends whatever its parent does.
TEST_F(CommBridgeTest, ATerminationSignalEndsTheWaitForThePeer) {
  compat::FakeClock fake;
  compat::ScopedClock scoped(&fake);
  struct Forget {
    ~Forget() { compat::termination::resetForTesting(); }
  } forget;
  compat::termination::record(SIGTERM);
  CommBridge bridge;
  const auto before = fake.now();
  EXPECT_EQ(bridge.initCommBridge(1, channel.name, true, 60000, nullptr, nullptr), kCBPeerMissing);
  EXPECT_EQ(fake.now() - before, std::chrono::milliseconds(0));
}

// An owner that opens again and again while it waits for a peer that may never come has that
// wait logged once, with the missing peer at info; an owner's single open that finds no peer
// logs it as an error each time.
TEST_F(CommBridgeTest, APolledWaitForThePeerIsLoggedOnce) {
  compat::FakeClock fake;
  compat::ScopedClock scoped(&fake);
  const std::string missing = "Opening write pipe failed. Errno couldn't be determined.";
  struct Case {
    bool polled;
    int errors;        // missing-peer lines as errors
    int infos;         // missing-peer lines at info
    int existsInfos;   // "Write pipe already exists." at info
  } cases[] = {{false, 3, 0, 3}, {true, 0, 1, 1}};
  for (const auto& c : cases) {
    ChannelName own;
    CommBridge bridge;
    // The FIFOs are there from an earlier open, as they are for a listener.
    ASSERT_EQ(bridge.initCommBridge(1, own.name, false, 0, nullptr, nullptr), kCBPeerMissing);
    LogCapture log;
    bridge.setPolledOpen(c.polled);
    for (int attempt = 0; attempt < 3; ++attempt)
      ASSERT_EQ(bridge.initCommBridge(1, own.name, true, 500, nullptr, nullptr), kCBPeerMissing);
    int errors = 0, infos = 0, existsInfos = 0;
    for (const auto& line : log.lines()) {
      errors += line.message == missing && line.level == zuvu::LOG_LEVEL_ERROR;
      infos += line.message == missing && line.level == zuvu::LOG_LEVEL_INFO;
      existsInfos += line.message == "Write pipe already exists." && line.level == zuvu::LOG_LEVEL_INFO;
    }
    EXPECT_EQ(errors, c.errors) << c.polled << "\n" << log.dump();
    EXPECT_EQ(infos, c.infos) << c.polled << "\n" << log.dump();
    EXPECT_EQ(existsInfos, c.existsInfos) << c.polled << "\n" << log.dump();
    // A new wait is logged again.
    bridge.setPolledOpen(c.polled);
    log.clear();
    ASSERT_EQ(bridge.initCommBridge(1, own.name, true, 500, nullptr, nullptr), kCBPeerMissing);
    EXPECT_TRUE(log.contains(missing, c.polled ? zuvu::LOG_LEVEL_INFO : zuvu::LOG_LEVEL_ERROR)) << log.dump();
  }
}

TEST_F(CommBridgeTest, RefusesFifoPathsOthersCouldHaveTampered) {
  compat::FakeClock fake;
  compat::ScopedClock scoped(&fake);
  const std::string dir = folderOf(channel.name);
  const std::string in = dir + "/" + channel.name + "_IN";
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"folder is a link", [&] { fs::create_directory_symlink("/tmp", dir); }},
      {"folder open to others", [&] { fs::create_directory(dir); fs::permissions(dir, fs::perms(0755)); }},
      {"fifo is a link",
       [&] { fs::create_directory(dir); fs::permissions(dir, fs::perms(0700)); fs::create_symlink("/dev/null", in); }},
      {"fifo is a file",
       [&] { fs::create_directory(dir); fs::permissions(dir, fs::perms(0700)); std::ofstream(in) << "x"; }},
      {"fifo open to others",
       [&] { fs::create_directory(dir); fs::permissions(dir, fs::perms(0700)); ::mkfifo(in.c_str(), 0666); ::chmod(in.c_str(), 0666); }},
      {"fifo with a second name",
       [&] {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms(0700));
         ::mkfifo(in.c_str(), 0600);
         fs::create_hard_link(in, dir + "/other");
       }},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(dir, ec);
    fs::remove_all(dir, ec);
    c.plant();
    CommBridge bridge;
    EXPECT_EQ(bridge.initCommBridge(1, channel.name, false, 0, nullptr, nullptr), kCBNotOpen) << c.what;
  }
  std::error_code ec;
  fs::remove(dir, ec);
}

TEST_F(CommBridgeTest, LargestPayloadRoundTripsAndOneMoreIsRefused) {
  CommBridge a, b;
  openPair(a, b, channel.name);
  EXPECT_EQ(a.initCommBridge(1, channel.name, false, 0, nullptr, nullptr), kCBAlreadyOpen);

  const std::string largest(409599, 'q');
  ASSERT_EQ(a.writePacket(packetOf(CB_PktID_WorkflowData, largest)), kCBOk);
  EXPECT_EQ(a.writePacket(packetOf(CB_PktID_WorkflowData, largest + "q")), kCBTooLarge);
  ASSERT_EQ(b.writePacket(packetOf(CB_PktID_InstallHelper, std::string("cut\0here", 8))), kCBOk);

  CommBridgePacket got;
  ASSERT_EQ(nextPacket(b, got), kCBOk);
  EXPECT_EQ(got.packetType, CB_PktID_WorkflowData);
  EXPECT_EQ(got.reserved, kCommBridgeReserved);
  EXPECT_EQ(got.payloadLength, 409600);
  EXPECT_EQ(got.payload, largest);
  ASSERT_EQ(nextPacket(a, got), kCBOk);
  EXPECT_EQ(got.payload, "cut");
  EXPECT_EQ(got.payloadLength, 4);
  // The refused packet wrote nothing: the queue is empty.
  EXPECT_EQ(b.readPacket(got), kCBNoPacket);
  EXPECT_EQ(got.packetType, CB_PktID_None);
  EXPECT_EQ(got.payloadLength, 0);

  EXPECT_EQ(a.closeBridge(), kCBOk);
  EXPECT_EQ(b.closeBridge(), kCBOk);
}

TEST_F(CommBridgeTest, ConcurrentWritersNeverInterleave) {
  CommBridge a, b;
  openPair(a, b, channel.name);
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(a.writePacket(packetOf(100 + w, std::string(30000 + 977 * i, static_cast<char>('a' + w)))), kCBOk);
    });
  }
  std::map<int, int> perWriter;
  for (int n = 0; n < kWriters * kEach; ++n) {
    CommBridgePacket got;
    ASSERT_EQ(nextPacket(b, got), kCBOk);
    const char expected = static_cast<char>('a' + got.packetType - 100);
    EXPECT_TRUE(std::all_of(got.payload.begin(), got.payload.end(), [&](char c) { return c == expected; }));
    ++perWriter[got.packetType];
  }
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(perWriter[100 + w], kEach);
  a.closeBridge();
  b.closeBridge();
}

TEST_F(CommBridgeTest, CloseBridgeReturnsWhilePeerKeepsItsEndOpen) {
  CommBridge a, b;
  std::atomic<int> notified{0};
  int rcB = -100;
  std::thread other([&] { rcB = b.initCommBridge(3, channel.name, true, 10000, nullptr, nullptr); });
  ASSERT_EQ(a.initCommBridge(1, channel.name, true, 10000,
                             [](void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); }, &notified),
            kCBOk);
  other.join();
  ASSERT_EQ(rcB, kCBOk);
  ASSERT_EQ(b.writePacket(packetOf(CB_PktID_GatewayInit, "<hello/>")), kCBOk);
  CommBridgePacket got;
  ASSERT_EQ(nextPacket(a, got), kCBOk);  // a's reader now waits without a time-out
  EXPECT_EQ(a.closeBridge(), kCBOk);
  EXPECT_EQ(a.readPacket(got), kCBNotOpen);
  // The reader notifies after it queues, so the packet may be taken first; once the close has
  // joined the reader, the one packet has been told once, and the close itself told nothing.
  EXPECT_EQ(notified.load(), 1);

  // The far end sees the close as the end of the exchange.
  ASSERT_EQ(nextPacket(b, got), kCBOk);
  EXPECT_EQ(got.packetType, CB_PktID_Error);
  EXPECT_EQ(got.payload, "Pipe is closed on other end or is invalid");
  EXPECT_EQ(nextPacket(b, got), kCBNotOpen);  // the reader closes just after queueing the error
  EXPECT_EQ(b.closeBridge(), kCBOk);
}

// A peer made of raw FIFO ends, to send what a CommBridge never would.
class RawPeer {
 public:
  // Opens the far ends of the context-1 channel that bridge is opening on another thread.
  RawPeer(CommBridge& bridge, const std::string& name) {
    std::thread opener([&] { rc = bridge.initCommBridge(1, name, true, 10000, nullptr, nullptr); });
    const std::string base = folderOf(name) + "/" + name;
    for (int i = 0; i < 5000 && !(readEnd.valid() && writeEnd.valid()); ++i) {
      if (!readEnd.valid()) readEnd.reset(::open((base + "_OUT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (readEnd.valid() && !writeEnd.valid())
        writeEnd.reset(::open((base + "_IN").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    opener.join();
  }
  void send(const void* bytes, size_t size) { ASSERT_EQ(::write(writeEnd.get(), bytes, size), ssize_t(size)); }
  int rc = -100;
  zuvu::UniqueFd readEnd, writeEnd;
};

TEST_F(CommBridgeTest, InvalidHeaderLengthClosesTheChannel) {
  for (uint32_t length : {0u, 409601u, 0xffffffffu}) {
    ChannelName fresh;
    CommBridge bridge;
    RawPeer peer(bridge, fresh.name);
    ASSERT_EQ(peer.rc, kCBOk);
    const int32_t header[3] = {6, 0xffff, static_cast<int32_t>(length)};
    peer.send(header, sizeof header);
    CommBridgePacket got;
    ASSERT_EQ(nextPacket(bridge, got), kCBOk) << length;
    EXPECT_EQ(got.packetType, CB_PktID_Error);
    EXPECT_EQ(got.payload, "Pipe is closed on other end or is invalid");
    EXPECT_EQ(got.payloadLength, static_cast<int32_t>(got.payload.size() + 1));
    EXPECT_EQ(nextPacket(bridge, got), kCBNotOpen);
    EXPECT_EQ(bridge.closeBridge(), kCBOk);
  }
}

TEST_F(CommBridgeTest, WritingToAPeerWhoseReadEndIsGoneFails) {
  CommBridge bridge;
  RawPeer peer(bridge, channel.name);
  ASSERT_EQ(peer.rc, kCBOk);
  peer.readEnd.reset();  // the peer still writes, but no longer reads
  EXPECT_EQ(bridge.writePacket(packetOf(6, "data")), kCBFailed);
  CommBridgePacket got;
  ASSERT_EQ(bridge.readPacket(got), kCBOk);
  EXPECT_EQ(got.packetType, CB_PktID_Error);
  EXPECT_EQ(got.payload, "Error in sending the data to the pipe");
  EXPECT_EQ(bridge.writePacket(packetOf(6, "data")), kCBNotOpen);
  EXPECT_EQ(bridge.closeBridge(), kCBOk);
}

TEST_F(CommBridgeTest, RoundTripWithAnotherProcess) {
  const pid_t peer = startPeerProcess(channel.name, "echo");
  ASSERT_GT(peer, 0);
  CommBridge bridge;
  ASSERT_EQ(bridge.initCommBridge(1, channel.name, true, 20000, nullptr, nullptr), kCBOk);
  const std::string largest(409599, 'z');
  ASSERT_EQ(bridge.writePacket(packetOf(CB_PktID_WorkflowData, largest)), kCBOk);
  CommBridgePacket got;
  ASSERT_EQ(nextPacket(bridge, got), kCBOk);
  EXPECT_EQ(got.packetType, CB_PktID_WorkflowData);
  EXPECT_EQ(got.payload, largest);
  ASSERT_EQ(bridge.writePacket(packetOf(CB_PktID_Terminate, "")), kCBOk);
  EXPECT_EQ(zuvu::proc::waitExit(peer), 0);
  ASSERT_EQ(nextPacket(bridge, got), kCBOk);
  EXPECT_EQ(got.packetType, CB_PktID_Error);
  EXPECT_EQ(nextPacket(bridge, got), kCBNotOpen);
  EXPECT_EQ(bridge.closeBridge(), kCBOk);
}

TEST_F(CommBridgeTest, KilledPeerIsNoticed) {
  const pid_t peer = startPeerProcess(channel.name, "hold");
  ASSERT_GT(peer, 0);
  CommBridge bridge;
  ASSERT_EQ(bridge.initCommBridge(1, channel.name, true, 20000, nullptr, nullptr), kCBOk);
  ::kill(peer, SIGKILL);
  zuvu::proc::waitExit(peer);
  CommBridgePacket got;
  ASSERT_EQ(nextPacket(bridge, got), kCBOk);
  EXPECT_EQ(got.packetType, CB_PktID_Error);
  EXPECT_EQ(got.payload, "Pipe is closed on other end or is invalid");
  EXPECT_EQ(nextPacket(bridge, got), kCBNotOpen);
  EXPECT_EQ(bridge.closeBridge(), kCBOk);
}

}  // namespace
