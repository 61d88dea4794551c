// The named-pipe channel's packet reader fed by a hostile peer: the input is what the peer
// writes, whole or (when its first byte is odd) in pieces with pauses between them, before it
// closes its end. Every packet queued must be whole and within the limit, and the channel must
// end once the peer is gone: a header that arrives in pieces ends it too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "compat/platform/clock.h"
#include "foundation/ipc/comm_bridge.h"
#include "foundation/system/unique_fd.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr int kMaxPieces = 8;
constexpr size_t kHeaderSize = 12;
constexpr int kMaxPolls = 20000;

// Takes one packet, which must be whole and within the limit; readPacket's result.
int takeOne(CommBridge& bridge) {
  CommBridgePacket packet;
  const int got = bridge.readPacket(packet);
  if (got == kCBOk && (packet.payload.size() >= static_cast<size_t>(kCommBridgeMaxPayload) ||
                       packet.payloadLength != static_cast<int32_t>(packet.payload.size() + 1)))
    std::abort();
  return got;
}

// Writes all of data, taking packets while the FIFO is full: a channel whose queue is full
// reads no more until one is taken.
void writeAll(int fd, CommBridge& bridge, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (takeOne(bridge) != kCBOk) std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      return;  // the reader closed the channel
    }
  }
}

// Reads packets until the channel reports itself closed; false when it stays open for about two
// seconds. Every packet read must be whole and within the limit.
bool channelEnds(CommBridge& bridge) {
  for (int polls = 0; polls < kMaxPolls; ++polls) {
    const int got = takeOne(bridge);
    if (got == kCBNotOpen) return true;
    if (got == kCBNoPacket) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Writing on after the reader closed the channel must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  // The channel's waits for its peer go by the fake clock: no real time passes.
  static compat::FakeClock clock;
  static compat::ScopedClock scoped(&clock);
  // The peer makes the channel's private folder and FIFOs (as the channel names them) and
  // holds its read end open first, so the channel finds it at once.
  const std::string name = CommBridge::makeChannelName();
  const std::string folder = "/tmp/kwz.CB." + name;
  const std::string base = folder + "/" + name;
  if (::mkdir(folder.c_str(), 0700) != 0 || ::mkfifo((base + "_IN").c_str(), 0600) != 0 ||
      ::mkfifo((base + "_OUT").c_str(), 0600) != 0)
    std::abort();
  zuvu::UniqueFd readEnd(::open((base + "_OUT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  CommBridge bridge;
  if (bridge.initCommBridge(1, name, true, 10000, nullptr, nullptr) != kCBOk) std::abort();
  zuvu::UniqueFd writeEnd(::open((base + "_IN").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!readEnd.valid() || !writeEnd.valid()) std::abort();

  if (size > 0 && (data[0] & 1)) {
    const size_t piece = static_cast<size_t>(data[0] >> 1) + 1;
    size_t offset = 0;
    if (piece < kHeaderSize && size > piece) {
      // A header that arrives in pieces ends the channel, with the peer's end still open.
      writeAll(writeEnd.get(), bridge, data, piece);
      if (!channelEnds(bridge)) {
        std::fprintf(stderr, "a header of %zu bytes did not end the channel\n", piece);
        std::abort();
      }
      offset = piece;
    }
    for (int i = 0; i < kMaxPieces && offset < size; ++i) {
      const size_t n = std::min(piece, size - offset);
      writeAll(writeEnd.get(), bridge, data + offset, n);
      offset += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writeAll(writeEnd.get(), bridge, data + offset, size - offset);
  } else {
    writeAll(writeEnd.get(), bridge, data, size);
  }
  writeEnd.reset();

  if (!channelEnds(bridge)) {
    std::fprintf(stderr, "the channel did not end after its peer closed\n");
    std::abort();
  }
  bridge.closeBridge();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
