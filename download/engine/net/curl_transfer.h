// One HTTP exchange at a time on a transfer-library handle pair (an easy handle driven by its
// own multi handle), with the body delivered straight into the caller's buffer: at most the
// room the caller gives, the rest held back (the transfer pauses) until the next read. A pair is
// taken when an exchange opens and given back when it closes, each thread keeping its last pair,
// so that a download worker fetches segment after segment over one connection; cookies, name
// look-ups and TLS sessions are shared by every transfer of the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/engine/net/stream_error_map.h"

namespace zure {

// What one exchange sends.
struct TransferRequest {
  std::string url;
  bool head = false;                     // HEAD instead of GET
  std::vector<std::string> headerLines;  // "Name: value", sent in this order
  std::string proxy;                     // proxy URL for this exchange; empty: direct
  std::string noProxy;                   // hosts that bypass the proxy
  bool tunnel = false;                   // an https URL through the proxy (CONNECT)
  unsigned long proxyAuth = 0;           // the transfer library's auth scheme bits; 0: none
  std::string proxyUserName;
  std::string proxyPassword;
};

// What a wait on the transfer saw.
enum class TransferEvent {
  Data,       // body bytes were delivered or are waiting
  End,        // the exchange ended normally (the last bytes may have been delivered)
  Failed,     // the exchange failed (see streamError)
  Quiet,      // nothing happened within the wait
  Cancelled,  // the cancel flag was raised
};

// An exchange that moves fewer than this many bytes a second for this long ends as a time-out.
inline constexpr long kLowSpeedBytesPerSecond = 64;
inline constexpr long kLowSpeedSeconds = 60;

using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

class CurlTransfer {
 public:
  CurlTransfer();
  // Ends any exchange and gives the handles back for reuse.
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Ends any exchange and starts `request`. False when the transfer library refused the set-up;
  // streamError then tells why.
  bool open(const TransferRequest& request);
  // Ends the exchange (its connection is kept for the next one when it ended cleanly).
  void close();
  bool isOpen() const { return open_; }

  // Where the next bytes go: up to `room` bytes at `buffer`; clears the delivered count.
  void setSink(void* buffer, size_t room);
  // Bytes delivered into the sink since setSink.
  size_t delivered() const { return delivered_; }

  // Delivers held-back bytes, then waits in slices of at most one second, `maxSeconds` in
  // all, until bytes arrive, the exchange ends or `cancelled` is raised; after the first bytes
  // it takes whatever more is ready without waiting.
  TransferEvent waitForEvent(int maxSeconds, const std::atomic<bool>& cancelled);
  // Makes a wait in progress on another thread look at its cancel flag at once.
  void wakeup();
  // The calling thread keeps the handle pair of its last exchange for its next one (download
  // workers); other threads share theirs.
  static void keepHandlesOnThisThread();
  // The low-speed limit of the exchanges opened from now on (tests shorten it).
  static void setLowSpeedLimit(long bytesPerSecond, long seconds);

  // The exchange ended normally and every body byte has been delivered.
  bool atEnd() const { return done_ && failure_ == 0 && spillLength_ == 0; }
  // The stream error of a failed exchange (domain 0 when none).
  StreamError streamError() const { return error_; }

  // The head of the final response has arrived.
  bool headComplete() const { return headComplete_; }
  long status() const { return status_; }
  // The final response's header fields in arrival order.
  const ResponseHeaders& headers() const { return headers_; }
  // The value of the field (name without regard to case), several joined with ", "; false when absent.
  bool headerValue(std::string_view name, std::string& value) const;

  struct Handles;

 private:
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  bool ready() const { return delivered_ > 0 || waiting_ || done_; }
  void perform();
  void deliverSpill();

  // Held only while an exchange is open; the lock guards the pointer against wakeup().
  std::mutex handlesLock_;
  std::unique_ptr<Handles> handles_;
  struct HeaderList;
  std::unique_ptr<HeaderList> headerList_;
  bool open_ = false;
  bool tunnel_ = false;
  bool tunnelOpen_ = false;
  bool followRedirects_ = true;

  // Sink of the current read.
  uint8_t* sink_ = nullptr;
  size_t room_ = 0;
  size_t delivered_ = 0;
  bool waiting_ = false;  // bytes arrived that did not fit
  bool paused_ = false;

  // Bytes of the last chunk that did not fit, delivered first by the next read.
  std::unique_ptr<uint8_t[]> spill_;
  size_t spillCapacity_ = 0;
  size_t spillStart_ = 0;
  size_t spillLength_ = 0;

  // State of the exchange.
  bool done_ = false;
  int failure_ = 0;  // the transfer library's result when the exchange failed
  StreamError error_;
  bool headComplete_ = false;
  long status_ = 0;
  long blockStatus_ = 0;
  bool blockIsConnect_ = false;
  ResponseHeaders headers_;
};

}  // namespace zure
