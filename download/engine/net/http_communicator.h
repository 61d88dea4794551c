// The download engine's only HTTP client. One communicator talks to the server of one file:
// HEAD requests for size, ETag and response headers, the byte-range test, ranged and
// whole-file GETs read step by step straight into the caller's buffer, proxy authentication
// and the process-wide cookie jar. Every failure leaves one EngineError, read with getLastError.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "download/engine/file/engine_mutex.h"
#include "download/engine/net/curl_transfer.h"
#include "download/engine/records/engine_error.h"

namespace zure {

class HttpSession;
class FileDownloadSettings;
class HTTPHeader;

// Results of one read step (downloadRemainingData).
enum HttpReadResult : int32_t {
  HTTP_READ_FAILED = 0,          // error or cancellation; a cancellation leaves the error record untouched
  HTTP_MORE_DATA_AVAILABLE = 1,  // the body goes on; zero or more bytes were delivered
  HTTP_DATA_COMPLETE = 2,        // the body is complete and the stream closed; the last bytes were delivered
  HTTP_NOT_INITIALIZED = 3,      // the communicator is not initialised (error type 19 recorded)
};

// The EngineError type for an HTTP status, or 0 when the status is accepted (100, 200-206,
// 304, 412). 408, 429, 503 and 504 depend on the single-stream and no-retry switches.
int32_t errorTypeForHttpStatus(int status, bool singleStream, bool noRetryOnSpecificHttpErrors);

// The file's URL for `host` and `path` (the settings' own when empty): scheme, host, the port
// unless it is the scheme's default, "/" and the path, escaped exactly once unless the
// settings say the URL is already encoded.
std::string buildUrl(const FileDownloadSettings& settings, const std::string& host, const std::string& path);

// Decodes every percent escape of `url`, then escapes what may not stand in a URL (blanks,
// controls, non-ASCII bytes, '"', '%', '<', '>', '\\', '^', '`', '{', '|', '}').
std::string escapeUrlOnce(const std::string& url);

// A proxy user name "DOMAIN\\user" split at its first backslash; without one the whole name
// is the user and the domain is empty.
struct ProxyAccount {
  std::string domain;
  std::string user;
};
ProxyAccount splitProxyUserName(const std::string& name);

class HttpCommunicator {
 public:
  // Either argument may be null until initialize binds them.
  HttpCommunicator(HttpSession* session = nullptr, FileDownloadSettings* settings = nullptr);
  // Closes any stream.
  ~HttpCommunicator();
  HttpCommunicator(const HttpCommunicator&) = delete;
  HttpCommunicator& operator=(const HttpCommunicator&) = delete;

  // Binds the session and settings (not owned) unless already initialised, and clears the
  // started and cancelled flags. Always true.
  bool initialize(HttpSession* session, FileDownloadSettings* settings);

  // HEAD of the file (or of the HEAD URL's path when set); true with the Content-Length value
  // in `size` (0 when absent), false with the error recorded (a fatal one when the value is not
  // a number or does not fit in 64 bits).
  bool getRemoteFileSize(uint64_t& size);
  // HEAD of the host with `serverPath`; true when a response head arrived, even one whose
  // status is an error (then recorded); false when no response came.
  bool createAndSendRequest(const std::string& serverPath);
  // True when the server answers a request for the file's last two bytes with 206 and a
  // Content-Length of exactly "2"; a file of 0 or 1 byte counts as range-capable at once.
  // Intermittent failures are retried up to four times within about 120 s.
  bool checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead);

  // Starts a GET of bytes first..last (inclusive) of the file; a second start is a no-op.
  bool initHttpDownload(uint64_t firstByte, uint64_t lastByte);
  // Starts a GET of the whole file; a second start is a no-op.
  bool initHttpDownloadForWholeFile();
  // One read step: waits up to 10 s (in one-second slices) for the stream, then delivers at
  // most `maxBytes` into `buffer` and tells in `bytesRead` how many. Returns an HttpReadResult.
  int32_t downloadRemainingData(void* buffer, uint64_t& bytesRead, uint64_t maxBytes);

  // The value of the named field of the last response (name without regard to case); empty
  // when absent or when no response is held. Always true.
  bool getResponseHeaderValue(const std::string& name, std::string& value);
  // The status of the last response parsed (0 before any).
  int32_t lastStatusCode() const { return lastStatusCode_; }

  // A copy of the last error.
  EngineError getLastError() const { return error_; }

  // Stops the communicator from any thread: marks it cancelled and uninitialised, waits for an
  // operation in progress on the owning thread to end, and closes the stream. Always true.
  bool cancelAndClose();

 private:
  friend struct HttpCommunicatorTestAccess;

  enum CredentialRetry { RETRY_REOPENED = 0, RETRY_NOT_NEEDED = 1, RETRY_FAILED = 2 };

  bool openStream(const std::string& url, bool head, const HTTPHeader* extra);
  void closeStream();
  bool sendHead(const std::string& url);
  int32_t readFailed();
  bool parseHeadersAndSaveCookies();
  bool handleHttpStatus(int status);
  void handleStreamError(int64_t domain, int64_t code);
  void setError(int32_t type, int64_t code, const std::string& message);
  bool isProxyAuthenticationRequired(bool& ntlm, unsigned long& scheme) const;
  bool checkAuthFailAndRetry(void* buffer, uint64_t size, uint64_t& bytesRead);
  int retryWithCredentials();
  TransferEvent blockingRead(void* buffer, uint64_t size);
  bool isHttps() const;

  // Marks an operation of the owning thread on the stream, so cancelAndClose waits for it.
  class Busy;
  friend class Busy;

  EngineMutex lock_;
  HttpSession* session_ = nullptr;
  FileDownloadSettings* settings_ = nullptr;
  std::atomic<bool> initialised_{false};
  std::atomic<bool> requestStarted_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<int> busy_{0};  // operations of the owning thread in progress (read steps included)
  std::mutex busyLock_;       // with idle_: cancelAndClose waits for busy_ to reach 0
  std::condition_variable idle_;
  EngineError error_;
  ResponseHeaders responseHeaders_;
  bool headersHeld_ = false;
  bool headParsed_ = false;  // the current stream's head went through the status check
  int32_t lastStatusCode_ = 0;
  std::string fileUrl_;
  TransferRequest request_;  // kept for the credential retry
  CurlTransfer transfer_;
  std::unique_ptr<uint8_t[]> headBuffer_;
};

}  // namespace zure
