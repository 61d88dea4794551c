/*
 * Implements the HTTP client on top of a curl-based transfer. It builds the file URL from the
 * settings and opens HEAD or GET streams with merged request headers and the session's proxy. It
 * reads response heads and bodies in timed steps and turns every HTTP status and stream failure
 * into the single `error_` record. Control runs openStream, then a blocking or stepped read, then
 * checkAuthFailAndRetry for a 407, then parseHeadersAndSaveCookies with handleHttpStatus and
 * setError. Owning-thread operations count themselves through Busy, so cancelAndClose on another
 * thread can set the cancel flag, wake the transfer and wait for the count to reach zero before
 * closing. The NTLM lock is shared by all instances.
 */
#include "download/engine/net/http_communicator.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <new>
#include <strings.h>
#include <vector>

#include "compat/address/address_for_log.h"
#include "compat/platform/clock.h"
#include "download/engine/errors/backoff_policy.h"
#include "download/engine/file/engine_file_utils.h"
#include "download/engine/log/engine_log.h"
#include "download/engine/net/http_header.h"
#include "download/engine/net/http_session.h"
#include "download/engine/net/proxy_manager.h"
#include "download/engine/settings/file_download_settings.h"
#include "foundation/threads/mutex.h"

namespace zure {
namespace {

using ll = long long;
using ull = unsigned long long;

// Size of the reusable buffer that a HEAD read and its credential retry deliver into; headBuffer_
// is allocated with this size on first use.
constexpr uint64_t kHeadBufferSize = 4096;
// A read step waits at most this long for the stream (one-second slices).
constexpr int kReadStepSeconds = 10;
// A blocking read (HEAD, credential retry) gives up after this long without an answer.
constexpr int kBlockingReadSeconds = 70;
// How long a cancellation waits for the owning thread's operation to end (about 30 minutes).
constexpr int64_t kCancelWaitMs = 1800200;
// handleStreamError sleeps this long after recording a dropped connection, so the calling thread's
// next attempt is delayed.
constexpr int64_t kConnectionDropPauseMs = 700;
// Sleep between read steps while the byte-range probe waits for its byte.
constexpr int64_t kRangeWaitSliceMs = 10;
// The probe stops waiting for its byte after this long and reports no range support.
constexpr int64_t kRangeWaitLimitMs = 5000;
// Pause after a retryable probe failure before the next attempt.
constexpr int64_t kRangeRetryPauseMs = 100;
// Elapsed seconds since the probe began, beyond which no further retry is made.
constexpr int64_t kRangeRetryWindowSeconds = 120;
// The check runs before the increment, so failures 1 to 4 are retried and the fifth ends the
// probe: five attempts in all.
constexpr int kRangeRetryLimit = 3;

// Serialises NTLM proxy handshakes across all communicators.
ZUVUUtils::Mutex gNtlmLock("DLEHTTPCommunicator::HttpCommunicator::NTLM");

// Case-insensitive comparison, used for response header names.
bool equalsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// True for a byte that may stand unescaped: printable ASCII except space and the listed
// characters. ':', '/', '?' and '#' stay safe, so scheme and path separators survive. '%' counts
// as unsafe because escapeUrlOnce has already decoded every valid escape, so any '%' left over is
// literal.
bool isUrlSafe(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"':
    case '%':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

// The value of one hex digit in either case, or -1, so one call both tests validity and gives the
// value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The proxy authentication scheme chosen from a Proxy-Authenticate value.
struct ProxyScheme {
  // The libcurl CURLAUTH_* bit of the chosen scheme.
  unsigned long bits = 0;   // 0: none that can be used
  // Set for NTLM, whose account domain is carried inside the user name.
  bool needsDomain = false;
};

// The strongest scheme the proxy offers that can carry a user name and password.
ProxyScheme chooseProxyScheme(const std::string& offered) {
  // The table order is the preference. The first scheme found anywhere in the offer wins, not the
  // first one offered; for example "Basic realm=x, NTLM" yields NTLM.
  static const struct {
    const char* name;
    unsigned long bits;
    bool needsDomain;
  } kSchemes[] = {{"NTLM", CURLAUTH_NTLM, true}, {"Digest", CURLAUTH_DIGEST, false}, {"Basic", CURLAUTH_BASIC, false}};
  for (const auto& scheme : kSchemes) {
    size_t length = std::strlen(scheme.name);
    // Tries every position, but a match counts only as a whole token bounded by the string ends, a
    // space or a comma. So "Basic" does not match inside "XBasicY", while "Digest realm=r" matches
    // at 0.
    for (size_t at = 0; at + length <= offered.size(); ++at) {
      bool starts = at == 0 || offered[at - 1] == ' ' || offered[at - 1] == ',';
      bool ends = at + length == offered.size() || offered[at + length] == ' ' || offered[at + length] == ',';
      if (starts && ends && strncasecmp(offered.c_str() + at, scheme.name, length) == 0)
        return {scheme.bits, scheme.needsDomain};
    }
  }
  // No usable scheme: bits 0, which retryWithCredentials records as an unsupported authentication
  // type.
  return {};
}

// Besides 100 and the 2xx codes up to 206, 304 and 412 also pass, so answers to conditional
// requests are not errors.
bool isAcceptedStatus(int status) {
  return status == 100 || (status >= 200 && status <= 206) || status == 304 || status == 412;
}

}  // namespace

// ---- Free functions ----

int32_t errorTypeForHttpStatus(int status, bool singleStream, bool noRetry) {
  // Example: 503 gives a fatal error when noRetry is set, http_backoff_error on a single stream
  // (paired with Retry-After by setError), and an intermittent error otherwise. noRetry always
  // takes precedence over singleStream.
  if (isAcceptedStatus(status)) return ERROR_NONE;
  switch (status) {
    case 401:
      return ERROR_HTTP_AUTHENTICATION;
    case 404:
      return ERROR_HTTP_NOT_FOUND;
    case 407:
      return ERROR_HTTP_PROXY_AUTHENTICATION;
    case 408:
      // On a multi-stream download, 408 records a timeout rather than a backoff.
      return noRetry ? ERROR_HTTP_FATAL : singleStream ? http_backoff_error : http_timeout_error;
    case 429:
      // 429 can be retried only on a single stream with retries allowed; every other combination
      // is fatal.
      return singleStream && !noRetry ? http_backoff_error : ERROR_HTTP_FATAL;
    case 503:
    case 504:
      return noRetry ? ERROR_HTTP_FATAL : singleStream ? http_backoff_error : ERROR_HTTP_INTERMITTENT;
    default:
      return ERROR_HTTP_FATAL;
  }
}

// Decoding first makes the escape idempotent. "a%20b c" decodes to "a b c" and re-escapes to
// "a%20b%20c" instead of "a%2520b%20c". A '%' without two hex digits after it is kept literally
// and then becomes "%25".
std::string escapeUrlOnce(const std::string& url) {
  std::string decoded;
  decoded.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && hexValue(url[i + 1]) >= 0 && hexValue(url[i + 2]) >= 0) {
      // Any byte value can result, including controls and non-ASCII bytes, which the second pass
      // escapes again.
      decoded.push_back(static_cast<char>(hexValue(url[i + 1]) * 16 + hexValue(url[i + 2])));
      i += 2;
    } else {
      decoded.push_back(url[i]);
    }
  }
  // Uppercase digits, high nibble first; for example, byte 0x20 becomes "%20".
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(decoded.size() + 16);
  for (unsigned char c : decoded) {
    if (isUrlSafe(c)) {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[c >> 4]);
      escaped.push_back(kHex[c & 15]);
    }
  }
  return escaped;
}

// The host and path arguments replace the settings' own only when non-empty.
std::string buildUrl(const FileDownloadSettings& settings, const std::string& host, const std::string& path) {
  const bool https = settings.isHttps != 0;
  std::string url = https ? "https://" : "http://";
  url += host.empty() ? settings.host : host;
  // Example: http on 80 or https on 443 adds no port; https on 80 appends ":80".
  if (!((!https && settings.port == 80) || (https && settings.port == 443))) {
    url += ':';
    url += std::to_string(settings.port);
  }
  // The slash is always added, so an empty path gives a URL that ends in "/".
  url += '/';
  url += path.empty() ? settings.serverPath : path;
  // The whole URL, scheme and host included, goes through escapeUrlOnce, which leaves ':' and '/'
  // alone.
  return settings.preferences.urlIsEncoded ? url : escapeUrlOnce(url);
}

// Only the first backslash splits: "a\\b\\c" gives domain "a" and user "b\\c".
ProxyAccount splitProxyUserName(const std::string& name) {
  size_t slash = name.find('\\');
  if (slash == std::string::npos) return {std::string(), name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// ---- HttpCommunicator ----

class HttpCommunicator::Busy {
 public:
  // The increment needs no lock because the waiter re-reads busy_ under busyLock_ in its
  // predicate.
  explicit Busy(HttpCommunicator& owner) : owner_(owner) { owner_.busy_.fetch_add(1); }
  ~Busy() {
    {
      std::lock_guard<std::mutex> guard(owner_.busyLock_);
      // The decrement happens under busyLock_, so it cannot fall between cancelAndClose's
      // predicate check and its wait, where the notification would be lost.
      owner_.busy_.fetch_sub(1);
    }
    // Notifies after releasing the lock; wakes cancelAndClose to re-test for zero.
    owner_.idle_.notify_all();
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  HttpCommunicator& owner_;
};

// The URL uses the settings' host and serverPath. With null settings it stays empty, and
// parseHeadersAndSaveCookies then refuses every response.
HttpCommunicator::HttpCommunicator(HttpSession* session, FileDownloadSettings* settings)
    : session_(session), settings_(settings) {
  if (settings_) fileUrl_ = buildUrl(*settings_, std::string(), std::string());
}

HttpCommunicator::~HttpCommunicator() { closeStream(); }

bool HttpCommunicator::initialize(HttpSession* session, FileDownloadSettings* settings) {
  // A second call keeps the earlier bindings. Only cancelAndClose clears initialised_, after which
  // this call rebinds and clears the flags so the communicator can be used again.
  if (initialised_.load()) return true;
  session_ = session;
  settings_ = settings;
  // Drops any earlier stream before fileUrl_ is rebuilt from the new settings.
  closeStream();
  fileUrl_ = settings_ ? buildUrl(*settings_, std::string(), std::string()) : std::string();
  requestStarted_ = false;
  cancelled_ = false;
  initialised_ = true;
  return true;
}

bool HttpCommunicator::isHttps() const { return settings_ && settings_->isHttps != 0; }

void HttpCommunicator::closeStream() {
  transfer_.close();
  // Clearing this lets the next stream's head go through the status check.
  headParsed_ = false;
}

// Each open starts from a fresh request, so proxy credentials added by retryWithCredentials do not
// carry over into the next stream. settings_ is read without a null check, so callers must have
// bound it.
bool HttpCommunicator::openStream(const std::string& url, bool head, const HTTPHeader* extra) {
  closeStream();
  request_ = TransferRequest{};
  request_.url = url;
  request_.head = head;

  // Later fields replace earlier ones of the same name.
  std::vector<std::pair<std::string, std::string>> fields;
  // Names compare without case. The order is User-Agent, then the extra field (the Range), then
  // the configured headers, so a configured field of the same name overrides both. A field keeps
  // the position of its first appearance.
  auto setField = [&fields](const std::string& name, const std::string& value) {
    for (auto& field : fields) {
      if (strcasecmp(field.first.c_str(), name.c_str()) == 0) {
        field.second = value;
        return;
      }
    }
    fields.emplace_back(name, value);
  };
  setField("User-Agent", settings_->userAgent);
  if (extra) setField(extra->headerName(), extra->headerValue());
  for (const HTTPHeader& header : settings_->requestHeaders) setField(header.headerName(), header.headerValue());
  request_.headerLines.reserve(fields.size());
  for (const auto& [name, value] : fields)
    request_.headerLines.push_back(value.empty() ? name + ";" : name + ": " + value);

  // The proxy comes from the session's proxy manager when there is one. Without a session or
  // dictionary, request_.proxy stays empty.
  if (std::shared_ptr<ProxyManager> manager = session_ ? session_->proxyManager() : nullptr) {
    if (std::shared_ptr<const ProxyDict> dict = manager->gProxyDict()) {
      request_.proxy = isHttps() ? dict->httpsProxy : dict->httpProxy;
      request_.noProxy = dict->noProxy;
    }
  }
  // Tunnelling through the proxy is requested for HTTPS only.
  request_.tunnel = isHttps();

  // A failed open records the transfer's error before returning false.
  if (!transfer_.open(request_)) {
    StreamError error = transfer_.streamError();
    handleStreamError(error.domain, error.code);
    return false;
  }
  return true;
}

// Points the transfer at the caller's buffer and returns the event that ended the wait; Quiet
// means 70 s passed with nothing.
TransferEvent HttpCommunicator::blockingRead(void* buffer, uint64_t size) {
  transfer_.setSink(buffer, size);
  return transfer_.waitForEvent(kBlockingReadSeconds, cancelled_);
}

bool HttpCommunicator::sendHead(const std::string& url) {
  if (!openStream(url, true, nullptr)) return false;
  // A quiet wait is recorded as a POSIX timeout, so it yields http_timeout_error like other
  // timeouts. A cancellation returns false with the error record untouched.
  TransferEvent event = blockingRead(headBuffer_.get(), kHeadBufferSize);
  if (event == TransferEvent::Cancelled) return false;
  if (event == TransferEvent::Quiet) {
    handleStreamError(STREAM_DOMAIN_POSIX, STREAM_POSIX_TIMED_OUT);
    return false;
  }
  if (event == TransferEvent::Failed) {
    StreamError error = transfer_.streamError();
    handleStreamError(error.domain, error.code);
    return false;
  }
  return true;
}

bool HttpCommunicator::createAndSendRequest(const std::string& serverPath) {
  // The Busy scope covers the HEAD and any credential retry, so a cancellation waits for all of
  // them.
  Busy busy(*this);
  // A cancelled communicator returns false without touching the error record; missing settings
  // record the not-initialised error.
  if (!settings_ || cancelled_.load()) {
    if (!settings_) setError(ERROR_NOT_INITIALIZED, 0, std::string());
    return false;
  }
  // Allocated once with nothrow. On failure the pointer stays null, which is only logged and
  // returns false without an error record.
  if (!headBuffer_) headBuffer_.reset(new (std::nothrow) uint8_t[kHeadBufferSize]);
  if (!headBuffer_) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "failed to allocate memory during createAndSendRequest for buffer of size - %d",
              static_cast<int>(kHeadBufferSize));
    return false;
  }
  if (!sendHead(buildUrl(*settings_, settings_->host, serverPath))) return false;
  uint64_t count = 0;
  if (!checkAuthFailAndRetry(headBuffer_.get(), kHeadBufferSize, count)) return false;
  bool parsed = parseHeadersAndSaveCookies();
  // headersHeld_ is set before the status check, so an error status still returns true. It also
  // stays true from an earlier response until cancelAndClose clears it.
  return parsed || headersHeld_;
}

bool HttpCommunicator::getRemoteFileSize(uint64_t& size) {
  Busy busy(*this);
  // Unlike createAndSendRequest, this needs a prior initialize.
  if (!initialised_.load() || cancelled_.load()) {
    setError(ERROR_NOT_INITIALIZED, 0, std::string());
    return false;
  }
  if (!headBuffer_) headBuffer_.reset(new (std::nothrow) uint8_t[kHeadBufferSize]);
  if (!headBuffer_) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to allocate memory during getRemoteFileSize for buffer of size - %d",
              static_cast<int>(kHeadBufferSize));
    return false;
  }
  // When headCallPath is set, the HEAD goes to that path on the settings' host instead of the file
  // URL.
  std::string url = fileUrl_;
  if (!settings_->headCallPath.empty()) {
    url = buildUrl(*settings_, settings_->host, settings_->headCallPath);
    engineLog(zuvu::LOG_LEVEL_INFO, "setting head call url as %s", compat::addressForLog(url).c_str());
  }
  if (!sendHead(url)) return false;
  uint64_t count = 0;
  checkAuthFailAndRetry(headBuffer_.get(), kHeadBufferSize, count);
  if (!parseHeadersAndSaveCookies()) return false;
  std::string length;
  getResponseHeaderValue("Content-Length", length);
  if (!parseUnsigned(length, size)) {
    // A size that is no number, or one beyond 64 bits, would place every segment wrongly.
    engineLog(zuvu::LOG_LEVEL_ERROR, "getRemoteFileSize: Content-Length is not a number in range: %s", length.c_str());
    setError(ERROR_HTTP_FATAL, 0, "The size of the file on the server is not a valid number.");
    return false;
  }
  return true;
}

bool HttpCommunicator::initHttpDownload(uint64_t firstByte, uint64_t lastByte) {
  Busy busy(*this);
  if (!initialised_.load() || cancelled_.load()) {
    setError(ERROR_NOT_INITIALIZED, 0, std::string());
    return false;
  }
  // Once started, a later call returns true even for other bounds; the running stream is kept.
  // Both ends are inclusive: "bytes=0-1023" asks for 1024 bytes.
  if (requestStarted_.load()) return true;
  HTTPHeader range("Range", "bytes=" + std::to_string(static_cast<ull>(firstByte)) + "-" +
                                std::to_string(static_cast<ull>(lastByte)));
  if (openStream(fileUrl_, false, &range)) requestStarted_ = true;
  return requestStarted_.load();
}

bool HttpCommunicator::initHttpDownloadForWholeFile() {
  Busy busy(*this);
  if (!initialised_.load() || cancelled_.load()) {
    setError(ERROR_NOT_INITIALIZED, 0, std::string());
    return false;
  }
  if (requestStarted_.load()) return true;
  if (openStream(fileUrl_, false, nullptr)) requestStarted_ = true;
  // Logs 2 for an open stream and 0 otherwise.
  engineLog(zuvu::LOG_LEVEL_TRACE, "Stream status %d", transfer_.isOpen() ? 2 : 0);
  return requestStarted_.load();
}

int32_t HttpCommunicator::downloadRemainingData(void* buffer, uint64_t& bytesRead, uint64_t maxBytes) {
  Busy busy(*this);
  // A call after the body completed finds the stream closed and returns HTTP_READ_FAILED with no
  // new error. Cancellation is checked before initialisation, so a cancelled communicator never
  // reports not-initialised here.
  if (cancelled_.load() || !transfer_.isOpen()) return HTTP_READ_FAILED;
  if (!initialised_.load()) {
    setError(ERROR_NOT_INITIALIZED, 0, std::string());
    return HTTP_NOT_INITIALIZED;
  }
  bytesRead = 0;
  transfer_.setSink(buffer, maxBytes);
  // Each step hands the buffer to the transfer again; delivered() then tells how many bytes were
  // written into it.
  TransferEvent event = transfer_.waitForEvent(kReadStepSeconds, cancelled_);
  if (event == TransferEvent::Cancelled || cancelled_.load() || !transfer_.isOpen()) return HTTP_READ_FAILED;
  if (event == TransferEvent::Failed) return readFailed();
  // Ten seconds passed without an event: bytesRead stays 0 and the caller should call again.
  if (event == TransferEvent::Quiet) return HTTP_MORE_DATA_AVAILABLE;

  uint64_t count = transfer_.delivered();
  // When a 407 was answered with credentials, count is replaced by what the reopened stream
  // delivered into the same buffer.
  if (!checkAuthFailAndRetry(buffer, maxBytes, count)) return HTTP_READ_FAILED;
  bytesRead = count;
  // The first step checks the head; later steps pass through quickly because of headParsed_.
  if (!parseHeadersAndSaveCookies()) return HTTP_READ_FAILED;
  // The stream is closed and the body reported complete when the transfer is at its end, and also
  // when a step delivered no bytes.
  if (count > 0 && !transfer_.atEnd()) return HTTP_MORE_DATA_AVAILABLE;
  closeStream();
  return HTTP_DATA_COMPLETE;
}

int32_t HttpCommunicator::readFailed() {
  StreamError error = transfer_.streamError();
  engineLog(zuvu::LOG_LEVEL_INFO, "downloadRemainingData: StreamError %d, bytesRead %ld, myErr.error %d, myErr.domain %ld",
            -1, -1L, static_cast<int>(error.code), static_cast<long>(error.domain));
  // A failure with zero domain and code, over HTTPS with the Velmo preference on, turns the
  // preference off and reports more data instead of a failure, so the caller keeps reading. This
  // can happen only once, because the preference stays off.
  if (error.domain == 0 && error.code == 0 && isHttps() && settings_->preferences.velmoDownload) {
    engineLog(zuvu::LOG_LEVEL_INFO,
              "downloadRemainingData: Switching VelmoDownload to Off as we are downloading over HTTPS and proxy is "
              "available");
    settings_->preferences.velmoDownload = false;
    return HTTP_MORE_DATA_AVAILABLE;
  }
  handleStreamError(error.domain, error.code);
  return HTTP_READ_FAILED;
}

bool HttpCommunicator::parseHeadersAndSaveCookies() {
  // Checks run in this order: URL, open stream, complete head; each failure returns false, and
  // only the incomplete head records an error.
  if (fileUrl_.empty()) {
    engineLog(zuvu::LOG_LEVEL_WARN, "parseHeadersAndSaveCookies : url is null!");
    return false;
  }
  if (!transfer_.isOpen()) {
    engineLog(zuvu::LOG_LEVEL_WARN, "parseHeadersAndSaveCookies : no valid stream available");
    return false;
  }
  if (!transfer_.headComplete()) {
    StreamError error = transfer_.streamError();
    handleStreamError(error.domain, error.code);
    return false;
  }
  // The head of one response is looked at once; later read steps of the body skip this.
  if (headParsed_) return true;
  // headersHeld_ is set before handleHttpStatus because setError reads Retry-After through
  // getResponseHeaderValue, which returns nothing until headersHeld_ is true.
  responseHeaders_ = transfer_.headers();
  headersHeld_ = true;
  lastStatusCode_ = static_cast<int32_t>(transfer_.status());
  // On an error status headParsed_ stays false, so every later step on this stream repeats the
  // check and fails again.
  if (!handleHttpStatus(lastStatusCode_)) return false;
  if (responseHeaders_.empty()) {
    engineLog(zuvu::LOG_LEVEL_WARN, "parseHeadersAndSaveCookies : No headers found!");
    return false;
  }
  // Cookies of the response went into the process-wide jar as the head arrived.
  headParsed_ = true;
  return true;
}

bool HttpCommunicator::handleHttpStatus(int status) {
  const bool singleStream = settings_ && settings_->isSingleStreamFileDownload;
  const bool noRetry = settings_ && settings_->noRetryOnSpecificHttpErrors;
  int32_t type = errorTypeForHttpStatus(status, singleStream, noRetry);
  if (type == ERROR_NONE) return true;
  // The listed statuses have their own error types; any other failing status also gets a generic
  // log line.
  bool listed = status == 401 || status == 404 || status == 407 || status == 408 || status == 429 || status == 503 ||
                status == 504;
  if (!listed) engineLog(zuvu::LOG_LEVEL_ERROR, "Http error has occured - %d", status);
  setError(type, status, std::string());
  engineLog(zuvu::LOG_LEVEL_ERROR, "The error has come and the http error code is - %d", status);
  return false;
}

// Each call overwrites the whole record, and retryAfterSeconds is reset to 0 unless the type is a
// backoff with a Retry-After value.
void HttpCommunicator::setError(int32_t type, int64_t code, const std::string& message) {
  error_.errorType = type;
  error_.errorCode = code;
  error_.message = message;
  error_.retryAfterSeconds = 0;
  if (type != http_backoff_error) return;
  std::string value;
  getResponseHeaderValue("Retry-After", value);
  if (value.empty()) return;
  // atoi reads only leading digits, so an HTTP-date value gives 0. Example: "120" with a maximum
  // of 60 becomes fatal. A negative value converts to a huge unsigned number and also becomes
  // fatal.
  error_.retryAfterSeconds = static_cast<int64_t>(std::atoi(value.c_str()));
  // The maximum is 60 s when no settings are bound.
  const uint64_t maximum = settings_ ? settings_->maxRetryAfter : 60;
  if (static_cast<uint64_t>(error_.retryAfterSeconds) > maximum) {
    error_.errorType = ERROR_HTTP_FATAL;
    engineLog(zuvu::LOG_LEVEL_INFO,
              "Value in Retry-After Header (%d) is greater than the Maximum Retryable value (%d). Treating it as a "
              "Fatal error.",
              static_cast<int>(error_.retryAfterSeconds), static_cast<int>(maximum));
  }
}

void HttpCommunicator::handleStreamError(int64_t domain, int64_t code) {
  const long lcode = static_cast<long>(code);
  const int idomain = static_cast<int>(domain);
  // Used for every domain without its own mapping: fatal, with the text of errno as it stands at
  // this call.
  auto otherDomain = [&](const char* format) {
    engineLog(zuvu::LOG_LEVEL_ERROR, format, idomain, lcode);
    setError(ERROR_HTTP_FATAL, code, std::strerror(errno));
  };
  switch (domain) {
    case STREAM_DOMAIN_HTTP: {
      if (code == STREAM_HTTP_PROXY_CONNECT_FAILURE) {
        engineLog(zuvu::LOG_LEVEL_ERROR,
                  "Http -2094 encoutered: mapping it to server not reachable (this may be due to http proxy set by "
                  "user)");
        setError(ERROR_HTTP_SERVER_UNREACHABLE, code, "http 2094 error (http proxy may be set)");
        return;
      }
      if (code == STREAM_HTTP_CONNECTION_LOST) {
        engineLog(zuvu::LOG_LEVEL_ERROR, "Http connection dropped (-4 ISSUE encountered)");
        setError(ERROR_HTTP_CONNECTION_ERR, code, "Connection Dropped");
        // Blocks the calling thread for the pause before it returns to its caller.
        compat::sleepMs(kConnectionDropPauseMs);
        return;
      }
      engineLog(zuvu::LOG_LEVEL_ERROR, "Http error has occured - %ld", lcode);
      switch (code) {
        case STREAM_HTTP_AUTH_BAD_PASSWORD:
          setError(ERROR_HTTP_AUTHENTICATION, code,
                   "The password was in a format not suitable for applying to the request.");
          break;
        case STREAM_HTTP_AUTH_BAD_USERNAME:
          setError(ERROR_HTTP_AUTHENTICATION, code,
                   "The username was in a format not suitable for applying to the request.");
          break;
        case STREAM_HTTP_AUTH_TYPE_UNSUPPORTED:
          setError(ERROR_HTTP_AUTHENTICATION, code,
                   "The type of authentication to be applied to a request is not supported.");
          break;
        case STREAM_HTTP_BAD_URL:
          setError(ERROR_HTTP_NOT_FOUND, code, "Could not retreive url for request/response.");
          break;
        case STREAM_HTTP_REDIRECTION_LOOP:
          setError(ERROR_HTTP_REDIRECT_LOOP, code, "A loop was detected during redirection.");
          break;
        case STREAM_HTTP_PARSE_FAILURE:
          setError(ERROR_HTTP_BAD_RESPONSE, code, "Could not parse the request/response.");
          break;
        default:
          setError(ERROR_HTTP_OTHER, code, "An unknown error has occured.");
          break;
      }
      return;
    }
    case STREAM_DOMAIN_POSIX:
      // A reset or a refused connection is a connection error, a timeout is http_timeout_error,
      // and every other POSIX code means the server is unreachable.
      if (code == STREAM_POSIX_NETWORK_RESET || code == STREAM_POSIX_CONNECTION_REFUSED) {
        engineLog(zuvu::LOG_LEVEL_ERROR, "handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_CONNECTION_ERR",
                  lcode);
        setError(ERROR_HTTP_CONNECTION_ERR, code, streamPosixCodeText(code));
      } else if (code == STREAM_POSIX_TIMED_OUT) {
        engineLog(zuvu::LOG_LEVEL_ERROR, "handleErrorDomainPosixError error has occured - %ld HTTP Request Timeout",
                  lcode);
        setError(http_timeout_error, code, streamPosixCodeText(code));
      } else {
        engineLog(zuvu::LOG_LEVEL_ERROR,
                  "handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_SERVER_UNREACHABLE", lcode);
        setError(ERROR_HTTP_SERVER_UNREACHABLE, code, streamPosixCodeText(code));
      }
      return;
    case STREAM_DOMAIN_NETDB:
      engineLog(zuvu::LOG_LEVEL_ERROR, "NetDBError error has occured - %ld", lcode);
      // Only a failed name lookup counts as unreachable; any other resolver code is fatal.
      if (code == kStreamNetDbNoName) {
        setError(ERROR_HTTP_SERVER_UNREACHABLE, code, "Network unavailable.");
      } else {
        setError(ERROR_HTTP_FATAL, code, "An unknown error has occured.");
      }
      return;
    case STREAM_DOMAIN_MACOS_STATUS:
      return otherDomain("CFReadStreamGetError returned kCFStreamErrorDomainMacOSStatus (%d, %ld)\n");
    case STREAM_DOMAIN_SSL:
      return otherDomain("CFReadStreamGetError returned kCFStreamErrorDomainSSL (%d, %ld)\n");
    case STREAM_DOMAIN_SYSTEM_CONFIGURATION:
      return otherDomain("CFReadStreamGetError returned kCFStreamErrorDomainSystemConfiguration (%d, %ld)\n");
    case STREAM_DOMAIN_WINSOCK:
      return otherDomain("CFReadStreamGetError returned kCFStreamErrorDomainWinSock (%d, %ld)\n");
    case STREAM_DOMAIN_CUSTOM:
      return otherDomain("CFReadStreamGetError returned kCFStreamErrorDomainCustom (%d, %ld)\n");
    case STREAM_DOMAIN_FTP:
      return otherDomain("CFReadStreamGetError returned kCFStreamErrorDomainFTP (%d, %ld)\n");
    case STREAM_DOMAIN_MACH:
      return otherDomain("CFReadStreamGetError returned kCFStreamErrorDomainMach (%d, %ld)\n");
    case STREAM_DOMAIN_NET_SERVICES:
      return otherDomain("CFReadStreamGetError returned kCFStreamErrorDomainNetServices (%d, %ld)\n");
    case STREAM_DOMAIN_SOCKS:
      return otherDomain("CFReadStreamGetError returned kCFStreamErrorDomainSOCKS (%d, %ld)\n");
    default:
      return otherDomain("CFReadStreamGetError returned (%d, %ld)\n");
  }
}

// True for any 407, even when no offered scheme can be used (scheme 0), so the caller still enters
// the retry, which then records why it cannot proceed.
bool HttpCommunicator::isProxyAuthenticationRequired(bool& ntlm, unsigned long& scheme) const {
  ntlm = false;
  scheme = 0;
  if (!transfer_.headComplete() || transfer_.status() != 407) return false;
  std::string offered;
  transfer_.headerValue("Proxy-Authenticate", offered);
  ProxyScheme chosen = chooseProxyScheme(offered);
  scheme = chosen.bits;
  ntlm = chosen.needsDomain;
  return true;
}

int HttpCommunicator::retryWithCredentials() {
  // Re-checked because checkAuthFailAndRetry calls this again after reading the reopened stream.
  if (!transfer_.headComplete() || transfer_.status() != 407) return RETRY_NOT_NEEDED;
  std::string offered;
  transfer_.headerValue("Proxy-Authenticate", offered);
  ProxyScheme scheme = chooseProxyScheme(offered);
  // Closes before the checks; closeStream also clears headParsed_ for the reopened stream.
  closeStream();
  // A 407 with no Proxy-Authenticate value records a failure with no stream domain.
  if (offered.empty()) {
    handleStreamError(STREAM_DOMAIN_NONE, 0);
    return RETRY_FAILED;
  }
  if (scheme.bits == 0) {
    handleStreamError(STREAM_DOMAIN_HTTP, STREAM_HTTP_AUTH_TYPE_UNSUPPORTED);
    return RETRY_FAILED;
  }
  if (isHttps() && settings_->preferences.velmoDownload) {
    engineLog(zuvu::LOG_LEVEL_INFO,
              "Switching VelmoDownload to Off as we are downloading over HTTPS and proxy is available");
    settings_->preferences.velmoDownload = false;
  }
  ProxyAccount account = splitProxyUserName(settings_->preferences.proxyUserName);
  // request_ still holds the URL, headers and proxy set by openStream; only the authentication
  // fields are added before reopening the same request.
  request_.proxyAuth = scheme.bits;
  // The transfer library reads an NTLM account domain from the user name.
  request_.proxyUserName =
      scheme.needsDomain && !account.domain.empty() ? account.domain + "\\" + account.user : account.user;
  request_.proxyPassword = settings_->preferences.proxyPassword;
  if (!transfer_.open(request_)) {
    StreamError error = transfer_.streamError();
    handleStreamError(error.domain, error.code);
    closeStream();
    return RETRY_FAILED;
  }
  return RETRY_REOPENED;
}

// bytesRead is left untouched when no 407 is pending. At most two credentialed attempts are made:
// a second 407 after the first retry triggers one more, and the second answer is accepted whatever
// its status. Every exit from the loop is a break, so the NTLM lock taken here is always released
// below.
bool HttpCommunicator::checkAuthFailAndRetry(void* buffer, uint64_t size, uint64_t& bytesRead) {
  bool ntlm = false;
  unsigned long scheme = 0;
  if (!isProxyAuthenticationRequired(ntlm, scheme)) return true;
  if (ntlm) {
    gNtlmLock.lock();
    engineLog(zuvu::LOG_LEVEL_TRACE, "Inside checkAuthFailAndRetry: NTLM detected, acquired critical section");
  }
  bool ok = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int result = retryWithCredentials();
    if (result == RETRY_NOT_NEEDED) {
      ok = true;
      break;
    }
    if (result == RETRY_FAILED) {
      engineLog(zuvu::LOG_LEVEL_TRACE, "Inside checkAuthFailAndRetry: AuthError");
      break;
    }
    if (result != RETRY_REOPENED) {
      engineLog(zuvu::LOG_LEVEL_TRACE, "Inside checkAuthFailAndRetry: unexpected result");
      break;
    }
    if (!transfer_.isOpen()) {
      engineLog(zuvu::LOG_LEVEL_TRACE, "Inside checkAuthFailAndRetry: AuthFail, readStream=NULL");
      break;
    }
    TransferEvent event = blockingRead(buffer, size);
    if (event == TransferEvent::Cancelled) break;
    if (event == TransferEvent::Failed || event == TransferEvent::Quiet) {
      StreamError error = event == TransferEvent::Quiet ? StreamError{STREAM_DOMAIN_POSIX, STREAM_POSIX_TIMED_OUT}
                                                        : transfer_.streamError();
      handleStreamError(error.domain, error.code);
      engineLog(zuvu::LOG_LEVEL_TRACE, "Inside checkAuthFailAndRetry: AuthFail, bytesRead=-1");
      break;
    }
    bytesRead = transfer_.delivered();
    // A 407 after the second attempt is accepted here; parseHeadersAndSaveCookies later records it
    // as a proxy authentication error.
    if (attempt == 0 && transfer_.headComplete() && transfer_.status() == 407) continue;
    ok = true;
    break;
  }
  if (ntlm) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "Inside checkAuthFailAndRetry: Releasing NTLM critical section");
    gNtlmLock.unlock();
  }
  return ok;
}

bool HttpCommunicator::checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead) {
  Busy busy(*this);
  if (!settings_) {
    setError(ERROR_NOT_INITIALIZED, 0, std::string());
    return false;
  }
  // The head of an open stream is reused unless a new HEAD is forced.
  if (forceHead || !transfer_.isOpen()) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "Inside checkByteRangeAcceptanceByServer. Again making HEAD call");
    const std::string& path = settings_->headCallPath.empty() ? settings_->serverPath : settings_->headCallPath;
    if (!createAndSendRequest(path)) {
      engineLog(zuvu::LOG_LEVEL_ERROR, "Inside checkByteRangeAcceptanceByServer. Unable to send HEAD request again.");
      return false;
    }
  }
  std::string acceptRanges;
  getResponseHeaderValue("Accept-Ranges", acceptRanges);
  engineLog(zuvu::LOG_LEVEL_TRACE,
            "Header Field for Accept-Ranges is %s But skipping it as it can be wrong if the Firewall/Proxy is there in "
            "network",
            acceptRanges.c_str());
  // A file of 0 or 1 byte has no two-byte range, and fileSize - 2 would wrap below zero.
  if (fileSize <= 1) {
    engineLog(zuvu::LOG_LEVEL_TRACE,
              "Inside checkByteRangeAcceptanceByServer. File size is 1byte. Assuming byte range is supported");
    return true;
  }

  const int64_t startMs = compat::steadyMs();
  BackoffPolicy policy;
  int failures = 0;
  uint8_t byte = 0;
  for (;;) {
    // Example: size 1000 asks for "bytes=998-999". The one-byte buffer lets each step deliver at
    // most one byte.
    bool started = initHttpDownload(fileSize - 2, fileSize - 1);
    engineLog(zuvu::LOG_LEVEL_TRACE, "Inside checkByteRangeAcceptanceByServer. initHttpDownload API return status: %d",
              started ? 1 : 0);
    uint64_t count = 0;
    int32_t result = downloadRemainingData(&byte, count, 1);
    engineLog(zuvu::LOG_LEVEL_TRACE, "Inside checkByteRangeAcceptanceByServer. Return status of downloadRemainingData %d",
              result);
    const int64_t waitStartMs = compat::steadyMs();
    // Each step may itself wait up to 10 s, and the 5 s limit is checked only after a step
    // returns, so this wait can run longer than the limit.
    while (result == HTTP_MORE_DATA_AVAILABLE && count == 0) {
      engineLog(zuvu::LOG_LEVEL_TRACE,
                "Inside checkByteRangeAcceptanceByServer. Getting HTTP_MORE_DATA_AVAILABLE from http read stream. "
                "Waiting for data");
      compat::sleepMs(kRangeWaitSliceMs);
      result = downloadRemainingData(&byte, count, 1);
      engineLog(zuvu::LOG_LEVEL_TRACE,
                "Inside checkByteRangeAcceptanceByServer. Return status of downloadRemainingData %d", result);
      if (compat::steadyMs() - waitStartMs > kRangeWaitLimitMs) {
        engineLog(zuvu::LOG_LEVEL_ERROR,
                  "Inside checkByteRangeAcceptanceByServer. Two byte call timed-out. Breaking from the loop.");
        engineLog(zuvu::LOG_LEVEL_TRACE,
                  "Inside checkByteRangeAcceptanceByServer. Two byte call failed to succeed. Falling back to single "
                  "stream.");
        return false;
      }
    }
    // Cancellation ends the probe without retrying; BackoffPolicy decides from the recorded error
    // whether another attempt is allowed.
    if (result == HTTP_READ_FAILED || result == HTTP_NOT_INITIALIZED) {
      engineLog(zuvu::LOG_LEVEL_TRACE, "Inside checkByteRangeAcceptanceByServer. Error: %d", result);
      if (cancelled_.load()) break;
      if (policy.classifyError(error_) != ACTION_RETRY) {
        engineLog(zuvu::LOG_LEVEL_INFO, "Unknown error occurred in 2byte call. Breaking from loop");
        break;
      }
      engineLog(zuvu::LOG_LEVEL_WARN,
                "Byte-Range Call: some intermittent error while fetching remote file size. Retrying now. Error code "
                "is %lld and error type is %d",
                static_cast<ll>(error_.errorCode), error_.errorType);
      compat::sleepMs(kRangeRetryPauseMs);
      const int64_t seconds = (compat::steadyMs() - startMs) / 1000;
      if (failures > kRangeRetryLimit || seconds > kRangeRetryWindowSeconds) {
        engineLog(zuvu::LOG_LEVEL_WARN,
                  "Byte-Range Call: Retry Count: %d reached for byte and total time taken in seconds is %d",
                  failures + 1, static_cast<int>(seconds));
        break;
      }
      ++failures;
      // A failed stream stays failed: the next attempt must be a new request.
      requestStarted_ = false;
      closeStream();
      continue;
    }
    // A start that failed without a read failure loops again without counting a failure.
    if (!started) continue;
    std::string status = std::to_string(lastStatusCode_);
    std::string length;
    getResponseHeaderValue("Content-Length", length);
    // Compared as text: a server that ignores Range answers 200 with the whole length and fails
    // the test.
    if (status == "206" && length == "2") {
      // The second byte ends the exchange, so its connection serves the download's first segment.
      if (result == HTTP_MORE_DATA_AVAILABLE) downloadRemainingData(&byte, count, 1);
      return true;
    }
    engineLog(zuvu::LOG_LEVEL_WARN,
              "Status Code: %s and Content-Length: %s does not match the criteria of byte range acceptance by server",
              status.c_str(), length.c_str());
    return false;
  }
  engineLog(zuvu::LOG_LEVEL_TRACE,
            "TInside checkByteRangeAcceptanceByServer. Error in two-byte call. Falling back to single stream.");
  return false;
}

// Fields of the same name are joined in order with ", "; for example, two Via fields "a" and "b"
// give "a, b".
bool HttpCommunicator::getResponseHeaderValue(const std::string& name, std::string& value) {
  value.clear();
  if (!headersHeld_) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "Response Header found Empty in Dictionary");
    return true;
  }
  bool found = false;
  for (const auto& [field, text] : responseHeaders_) {
    if (!equalsNoCase(field, name.c_str())) continue;
    if (found) value += ", ";
    value += text;
    found = true;
  }
  return true;
}

bool HttpCommunicator::cancelAndClose() {
  // lock_ serialises cancellations; only the first one acts, and later ones return at once.
  lock_.lock();
  if (!cancelled_.load()) {
    // With initialised_ false, the owning thread's next calls fail until initialize runs again.
    initialised_ = false;
    requestStarted_ = false;
    cancelled_ = true;
    // Interrupts a waitForEvent in progress so the busy step can see the cancel flag sooner.
    transfer_.wakeup();
    // The step in progress ends at its next look at the cancel flag; its end wakes this wait.
    std::unique_lock<std::mutex> busyGuard(busyLock_);
    // The predicate is evaluated under busyLock_, both before waiting and on each wakeup.
    if (!idle_.wait_for(busyGuard, std::chrono::milliseconds(kCancelWaitMs), [this] { return busy_.load() == 0; }))
      engineLog(zuvu::LOG_LEVEL_TRACE, "Someone is waiting on streams and still blocked. Fatal Condition");
    busyGuard.unlock();
    // A stream still in use by a blocked step is left to the owner, which closes it later.
    if (busy_.load() == 0) {
      closeStream();
      responseHeaders_.clear();
      headersHeld_ = false;
    }
  }
  lock_.unlock();
  return true;
}

}  // namespace zure
