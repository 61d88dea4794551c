#include "download/engine/net/curl_transfer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <fstream>
#include <mutex>
#include <strings.h>
#include <sys/socket.h>

#include "foundation/net/curl_policy.h"

namespace zure {

struct CurlTransfer::Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool attached = false;  // the easy handle is in the multi handle
};

struct CurlTransfer::HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

namespace {

// Receive buffer of a transfer: the largest chunk one body callback hands over.
constexpr long kReceiveBufferBytes = 128 * 1024;
// Idle handle pairs kept for reuse; each may hold an open connection.
constexpr size_t kMaxIdleHandles = 64;
constexpr long kConnectTimeoutSeconds = 60;
// HEAD exchanges end here at the latest, as a time-out.
constexpr long kHeadTimeoutSeconds = 60;
constexpr long kMaxRedirects = 20;
// How long opening an exchange waits for its request to go out on a new connection.
constexpr int64_t kSendWaitMs = 10;
// How long a read step waits for the last bytes of a body that are about to arrive.
constexpr int64_t kFinishWaitMs = 20;
// Receive buffer of every connection, set before it connects: between two read steps the
// kernel holds what arrives, and a new connection's buffer, which the kernel grows only as data
// is read, would hold the server back during its first segments. A buffer set by hand is never
// grown, so it is set only where the system allows this size; elsewhere the kernel's own sizing
// stays.
constexpr int kSocketReceiveBytes = 4 * 1024 * 1024;

bool systemAllowsReceiveBuffer() {
  static const bool allowed = [] {
    std::ifstream limit("/proc/sys/net/core/rmem_max");
    long long bytes = 0;
    return static_cast<bool>(limit >> bytes) && bytes >= kSocketReceiveBytes;
  }();
  return allowed;
}

int onSocketOpened(void*, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN && systemAllowsReceiveBuffer()) {
    int bytes = kSocketReceiveBytes;
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return CURL_SOCKOPT_OK;
}

// A transfer slower than this for this long ends as a time-out, which the error policy retries:
// far below any real network, so only a server that trickles its answer meets it.
std::atomic<long> gLowSpeedBytesPerSecond{kLowSpeedBytesPerSecond};
std::atomic<long> gLowSpeedSeconds{kLowSpeedSeconds};

// Cookies, host-name look-ups and TLS sessions of every transfer in the process. Never
// destroyed: transfers may still run while static objects are torn down at exit.
class SharedState {
 public:
  static CURLSH* share() {
    static SharedState* state = new SharedState;
    return state->share_;
  }

 private:
  SharedState() {
    zuvu::net::initCurlOnce();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedState::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedState::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedState*>(self)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedState*>(self)->locks_[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) { return data < CURL_LOCK_DATA_LAST ? data : 0; }

  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

void destroyHandles(CurlTransfer::Handles* handles) {
  if (handles->attached) curl_multi_remove_handle(handles->multi, handles->easy);
  curl_easy_cleanup(handles->easy);
  curl_multi_cleanup(handles->multi);
  delete handles;
}

// Handle pairs between two transfers. A pair keeps its connections (and its TLS sessions) in
// its multi handle, so the next transfer to the same server needs no new connection. Each thread
// keeps the pair of its last transfer for its next one: a download worker fetches segment after
// segment over one connection. Pairs of other threads (a set-up's HEAD request, say) and of
// ended threads go to a shared idle list, where the next worker finds the connection open.
// The easy handle lives for one exchange only: the library keeps state of a malformed answer in
// it that a later exchange on the same handle reads after freeing it, and a fresh one costs
// nothing next to a connection.
class HandlePool {
 public:
  static HandlePool& instance() {
    static HandlePool* pool = new HandlePool;
    return *pool;
  }
  std::unique_ptr<CurlTransfer::Handles> take() {
    std::unique_ptr<CurlTransfer::Handles> handles = takeMulti();
    handles->easy = curl_easy_init();
    return handles;
  }
  void give(std::unique_ptr<CurlTransfer::Handles> handles) {
    if (!handles) return;
    if (handles->attached) {
      curl_multi_remove_handle(handles->multi, handles->easy);
      handles->attached = false;
    }
    curl_easy_cleanup(handles->easy);
    handles->easy = nullptr;
    if (ThreadSlot& slot = threadSlot(); slot.keeps && !slot.handles) {
      slot.handles = std::move(handles);
      return;
    }
    giveShared(std::move(handles));
  }
  static void keepOnThisThread() { threadSlot().keeps = true; }
  void giveShared(std::unique_ptr<CurlTransfer::Handles> handles) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(std::move(handles));
        return;
      }
    }
    destroyHandles(handles.release());
  }

 private:
  // A multi handle with the connections of an earlier transfer where there is one.
  std::unique_ptr<CurlTransfer::Handles> takeMulti() {
    if (ThreadSlot& slot = threadSlot(); slot.handles) return std::move(slot.handles);
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!idle_.empty()) {
        auto handles = std::move(idle_.back());
        idle_.pop_back();
        return handles;
      }
    }
    zuvu::net::initCurlOnce();
    auto handles = std::make_unique<CurlTransfer::Handles>();
    handles->multi = curl_multi_init();
    return handles;
  }

  struct ThreadSlot {
    bool keeps = false;  // the thread keeps its last pair instead of sharing it
    std::unique_ptr<CurlTransfer::Handles> handles;
    ~ThreadSlot() {
      if (handles) HandlePool::instance().giveShared(std::move(handles));
    }
  };
  static ThreadSlot& threadSlot() {
    thread_local ThreadSlot slot;
    return slot;
  }

  std::mutex lock_;
  std::vector<std::unique_ptr<CurlTransfer::Handles>> idle_;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

CurlTransfer::CurlTransfer() : headerList_(std::make_unique<HeaderList>()) {}

CurlTransfer::~CurlTransfer() { close(); }

bool CurlTransfer::open(const TransferRequest& request) {
  close();
  {
    auto handles = HandlePool::instance().take();
    std::lock_guard<std::mutex> guard(handlesLock_);
    handles_ = std::move(handles);
  }
  CURL* easy = handles_->easy;
  if (!easy || !handles_->multi) {
    failure_ = CURLE_FAILED_INIT;
    error_ = streamErrorFromCurl(CURLE_FAILED_INIT, 0, 0);
    return false;
  }
  curl_slist_free_all(headerList_->list);
  headerList_->list = nullptr;
  for (const std::string& line : request.headerLines) {
    curl_slist* grown = curl_slist_append(headerList_->list, line.c_str());
    if (grown) headerList_->list = grown;
  }

  // A fresh easy handle (see HandlePool): every option is set for this exchange.
  // The share's cookie jar, with the cookie engine on; nothing is read from disk.
  curl_easy_setopt(easy, CURLOPT_SHARE, SharedState::share());
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The body is stored as the server sent it; a gzip answer is unpacked after the download.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &onSocketOpened);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  zuvu::net::applyTlsPolicy(easy);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  if (request.head) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, kHeadTimeoutSeconds);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, gLowSpeedBytesPerSecond.load());
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, gLowSpeedSeconds.load());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList_->list);
  curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.c_str());  // "" = direct, never a guess of the library
  curl_easy_setopt(easy, CURLOPT_NOPROXY, request.noProxy.empty() ? nullptr : request.noProxy.c_str());
  const bool credentials = request.proxyAuth != 0;
  curl_easy_setopt(easy, CURLOPT_PROXYAUTH, credentials ? request.proxyAuth : static_cast<unsigned long>(CURLAUTH_BASIC));
  curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, credentials ? request.proxyUserName.c_str() : nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, credentials ? request.proxyPassword.c_str() : nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

  tunnel_ = request.tunnel && !request.proxy.empty();
  tunnelOpen_ = false;
  if (curl_multi_add_handle(handles_->multi, easy) != CURLM_OK) {
    failure_ = CURLE_FAILED_INIT;
    error_ = streamErrorFromCurl(CURLE_FAILED_INIT, 0, 0);
    return false;
  }
  handles_->attached = true;
  open_ = true;
  // Start at once; nothing is read before the first read step. A new connection needs a few
  // turns before the request is out: a short wait here lets the server answer during the
  // caller's pause before its first read step instead of after it.
  perform();
  const auto sendBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendWaitMs);
  long sent = 0;
  while (!done_ && !headComplete_ && curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sendBy - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    curl_multi_poll(handles_->multi, nullptr, 0, static_cast<int>(left.count()), nullptr);
    perform();
  }
  return true;
}

void CurlTransfer::close() {
  if (handles_) {
    std::unique_ptr<Handles> handles;
    {
      std::lock_guard<std::mutex> guard(handlesLock_);
      handles = std::move(handles_);
    }
    // Detached from its multi handle, whose cache keeps the connection for the next exchange.
    HandlePool::instance().give(std::move(handles));
  }
  open_ = false;
  sink_ = nullptr;
  room_ = 0;
  delivered_ = 0;
  waiting_ = false;
  paused_ = false;
  spillStart_ = 0;
  spillLength_ = 0;
  done_ = false;
  failure_ = 0;
  error_ = {};
  headComplete_ = false;
  status_ = 0;
  blockStatus_ = 0;
  blockIsConnect_ = false;
  headers_.clear();
}

void CurlTransfer::setSink(void* buffer, size_t room) {
  sink_ = static_cast<uint8_t*>(buffer);
  room_ = buffer ? room : 0;
  delivered_ = 0;
  waiting_ = spillLength_ > 0 || paused_;
}

void CurlTransfer::deliverSpill() {
  if (spillLength_ == 0 || room_ == 0) return;
  size_t n = std::min(spillLength_, room_);
  std::memcpy(sink_ + delivered_, spill_.get() + spillStart_, n);
  delivered_ += n;
  room_ -= n;
  spillStart_ += n;
  spillLength_ -= n;
  waiting_ = spillLength_ > 0 || paused_;
}

void CurlTransfer::perform() {
  int running = 0;
  curl_multi_perform(handles_->multi, &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(handles_->multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    done_ = true;
    failure_ = message->data.result;
    if (failure_ == CURLE_OK) continue;
    long connectCode = 0, osErrno = 0, verifyResult = 0;
    curl_easy_getinfo(handles_->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    curl_easy_getinfo(handles_->easy, CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_getinfo(handles_->easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    if (connectCode == 407) {
      // A proxy that refuses the tunnel answers like any other server: its head is the response.
      failure_ = CURLE_OK;
      headComplete_ = true;
      status_ = 407;
      continue;
    }
    error_ = streamErrorFromCurl(failure_, osErrno, verifyResult);
  }
}

TransferEvent CurlTransfer::waitForEvent(int maxSeconds, const std::atomic<bool>& cancelled) {
  if (!open_) return TransferEvent::Failed;
  deliverSpill();
  if (paused_ && room_ > 0) {
    paused_ = false;
    waiting_ = false;
    // Hands the held-back chunk to onBody right here.
    curl_easy_pause(handles_->easy, CURLPAUSE_CONT);
  }
  // The wait is for the network, not a rule of the engine, so it runs on real time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
  while (!ready()) {
    if (cancelled.load()) return TransferEvent::Cancelled;
    perform();
    if (ready()) break;
    if (cancelled.load()) return TransferEvent::Cancelled;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return TransferEvent::Quiet;
    int sliceMs = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    curl_multi_poll(handles_->multi, nullptr, 0, sliceMs, nullptr);
  }
  // Take what else is ready without waiting, so that one read step moves as much as it can.
  while (!done_ && !paused_ && room_ > 0) {
    size_t before = delivered_;
    perform();
    if (delivered_ == before) break;
  }
  // The rest of the body is no more than this step brought: it is due within about one pause of
  // the caller, so the step waits for it (and for the end) instead of leaving the connection
  // idle through that pause, and the next request goes out as soon as this body is in.
  if (!done_ && !paused_ && delivered_ > 0 && room_ <= delivered_) {
    const auto finishBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinishWaitMs);
    while (!done_ && !paused_ && !cancelled.load()) {
      perform();
      if (done_ || paused_) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(finishBy - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      curl_multi_poll(handles_->multi, nullptr, 0, static_cast<int>(left.count()), nullptr);
    }
  }
  // A full sink may hold the exchange's last bytes: one more turn lets the library see the end,
  // so the step reports it and the connection stays usable for the next exchange.
  if (!done_ && !paused_ && room_ == 0) perform();
  if (done_ && failure_ != CURLE_OK) return TransferEvent::Failed;
  if (done_ && spillLength_ == 0 && !paused_) return TransferEvent::End;
  return TransferEvent::Data;
}

void CurlTransfer::keepHandlesOnThisThread() { HandlePool::keepOnThisThread(); }

void CurlTransfer::setLowSpeedLimit(long bytesPerSecond, long seconds) {
  gLowSpeedBytesPerSecond = bytesPerSecond;
  gLowSpeedSeconds = seconds;
}

void CurlTransfer::wakeup() {
  std::lock_guard<std::mutex> guard(handlesLock_);
  if (handles_ && handles_->multi) curl_multi_wakeup(handles_->multi);
}

bool CurlTransfer::headerValue(std::string_view name, std::string& value) const {
  bool found = false;
  value.clear();
  for (const auto& [field, text] : headers_) {
    if (field.size() != name.size() || strncasecmp(field.data(), name.data(), name.size()) != 0) continue;
    if (found) value += ", ";
    value += text;
    found = true;
  }
  return found;
}

size_t CurlTransfer::onBody(char* data, size_t size, size_t count, void* context) {
  auto* self = static_cast<CurlTransfer*>(context);
  size_t total = size * count;
  if (total == 0) return 0;
  if (self->spillLength_ > 0 || self->room_ == 0) {
    // No room: the library keeps the chunk and hands it over again after the unpause.
    self->waiting_ = true;
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t n = std::min(total, self->room_);
  std::memcpy(self->sink_ + self->delivered_, data, n);
  self->delivered_ += n;
  self->room_ -= n;
  if (n < total) {
    size_t rest = total - n;
    if (rest > self->spillCapacity_) {
      self->spill_ = std::make_unique<uint8_t[]>(rest);
      self->spillCapacity_ = rest;
    }
    std::memcpy(self->spill_.get(), data + n, rest);
    self->spillStart_ = 0;
    self->spillLength_ = rest;
    self->waiting_ = true;
  }
  return total;
}

size_t CurlTransfer::onHeader(char* data, size_t size, size_t count, void* context) {
  auto* self = static_cast<CurlTransfer*>(context);
  size_t total = size * count;
  std::string_view line = trimmed(std::string_view(data, total));
  if (line.size() > 5 && line.substr(0, 5) == "HTTP/") {
    // A new response head: of a tunnel, of an interim answer, a redirection or the final one.
    self->headers_.clear();
    self->headComplete_ = false;
    size_t space = line.find(' ');
    self->blockStatus_ = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    self->blockIsConnect_ = self->tunnel_ && !self->tunnelOpen_;
    return total;
  }
  if (line.empty()) {
    long status = self->blockStatus_;
    if (self->blockIsConnect_) {
      if (status >= 200 && status < 300) self->tunnelOpen_ = true;
      return total;
    }
    if (status < 200) return total;
    std::string location;
    if (isFollowedRedirect(status) && self->headerValue("Location", location) && !location.empty()) return total;
    self->status_ = status;
    self->headComplete_ = true;
    return total;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    self->headers_.emplace_back(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
  return total;
}

}  // namespace zure
