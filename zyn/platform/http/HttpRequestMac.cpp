/*
 * Runs HTTP exchanges on libcurl. A builder fills a request's data, and Send turns that data into
 * an easy handle, runs it through a multi handle of its own and polls every 20 ms until the
 * exchange completes, is cancelled, falls idle or passes its deadline. HttpRequestDelegate is fed
 * by libcurl's header and write callbacks, keeps only the final response head and a bounded body,
 * and on completion maps libcurl's result to a platform URL-loading or proxy code and then to a
 * request status. Cancel reaches the running exchange through the session pointer, which is
 * guarded by requestMutex_ and published only while the handle is in its multi handle. Send's
 * finish step leaves the response and its status in the request data and stores the error details
 * for the calling thread.
 */
#include "zyn/platform/http/HttpRequestMac.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "compat/address/address_for_log.h"
#include "compat/platform/clock.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn::internal {

// The session of one exchange: the multi handle the sender polls, and the switch with which
// Cancel ends it from another thread.
struct HttpSession {
  // Polled by Send and woken by Cancel with curl_multi_wakeup, so a cancel ends the 20 ms poll
  // early.
  CURLM* multi = nullptr;
  // Set only by Cancel under requestMutex_; Send checks it after each round of transfer work.
  std::atomic<bool> cancelled{false};
};

namespace {

constexpr char kTransportModule[] = "HTTPRequestMac";
constexpr char kDelegateModule[] = "HttpRequestDelegate";

constexpr auto kSendingUrl = HideString("Sending %s %s");
constexpr auto kBuildFailed = HideString("Request not sent, could not build its %s");
constexpr auto kCancelledBeforeStart = HideString("Request cancelled before it started");
constexpr auto kCancelling = HideString("Cancelling request");
constexpr auto kResponseHead = HideString("Response status code %d");
constexpr auto kDataReceived = HideString("Received %zu bytes");
constexpr auto kCompletedWithError = HideString("Request failed: %s");
constexpr auto kNoBody = HideString("Response has no body data");
constexpr auto kBodyTooLarge = HideString("Response body is larger than the %llu bytes this request may carry; refused");

// The codes of the platform's URL-loading domain that libcurl's failures stand for.
constexpr int64_t kUrlCancelled = -999;
constexpr int64_t kUrlUnknown = -1;
constexpr int64_t kUrlBadUrl = -1000;
constexpr int64_t kUrlTimedOut = -1001;
constexpr int64_t kUrlUnsupportedUrl = -1002;
constexpr int64_t kUrlCannotFindHost = -1003;
constexpr int64_t kUrlCannotConnect = -1004;
constexpr int64_t kUrlConnectionLost = -1005;
constexpr int64_t kUrlTooManyRedirects = -1007;
constexpr int64_t kUrlBadServerResponse = -1011;
constexpr int64_t kUrlCannotDecodeContent = -1015;
constexpr int64_t kUrlDataLengthExceedsMaximum = -1103;
constexpr int64_t kUrlSecureConnectionFailed = -1200;
constexpr int64_t kUrlCertificateUntrusted = -1202;
constexpr int64_t kUrlClientCertificateRejected = -1205;
// Proxy errors of the network-stream domain.
constexpr int64_t kProxyConnectionFailure = 306;
constexpr int64_t kBadProxyCredentials = 307;
constexpr int64_t kProxyUnexpectedConnectAnswer = 311;

// Every byte the exchange has sent or received so far (request, answer head and body).
curl_off_t BytesMoved(CURL* easy) {
  curl_off_t sent = 0;
  curl_off_t received = 0;
  long requestHead = 0;
  long answerHead = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestHead);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &answerHead);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
  // The request head's size stays fixed once sent, so later changes come from upload, answer-head
  // and body bytes; Send uses the sum only to tell whether anything moved.
  return requestHead + sent + answerHead + received;
}

// One failure as the platform reports it.
struct PlatformError {
  int64_t code = 0;
  bool urlDomain = true;  // false: the proxy errors of the stream domain
};

// One row of kCurlErrors: a libcurl result and the platform error it is reported as.
struct CurlErrorEntry {
  CURLcode curl;
  PlatformError error;
};

// libcurl's failures and the platform errors they stand for; anything else is an unknown
// URL-loading error.
constexpr CurlErrorEntry kCurlErrors[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, {kUrlUnsupportedUrl, true}},
    {CURLE_URL_MALFORMAT, {kUrlBadUrl, true}},
    {CURLE_COULDNT_RESOLVE_PROXY, {kProxyConnectionFailure, false}},
    {CURLE_PROXY, {kProxyConnectionFailure, false}},
    {CURLE_COULDNT_RESOLVE_HOST, {kUrlCannotFindHost, true}},
    {CURLE_COULDNT_CONNECT, {kUrlCannotConnect, true}},
    {CURLE_OPERATION_TIMEDOUT, {kUrlTimedOut, true}},
    {CURLE_TOO_MANY_REDIRECTS, {kUrlTooManyRedirects, true}},
    {CURLE_GOT_NOTHING, {kUrlConnectionLost, true}},
    {CURLE_SEND_ERROR, {kUrlConnectionLost, true}},
    {CURLE_RECV_ERROR, {kUrlConnectionLost, true}},
    {CURLE_PARTIAL_FILE, {kUrlConnectionLost, true}},
    {CURLE_WEIRD_SERVER_REPLY, {kUrlBadServerResponse, true}},
    {CURLE_BAD_CONTENT_ENCODING, {kUrlCannotDecodeContent, true}},
    {CURLE_PEER_FAILED_VERIFICATION, {kUrlCertificateUntrusted, true}},
    {CURLE_SSL_CONNECT_ERROR, {kUrlSecureConnectionFailed, true}},
    {CURLE_SSL_CACERT_BADFILE, {kUrlSecureConnectionFailed, true}},
    {CURLE_SSL_CERTPROBLEM, {kUrlClientCertificateRejected, true}},
    {CURLE_ABORTED_BY_CALLBACK, {kUrlCancelled, true}},
};

// Checks the proxy connect code first, then the table, then falls back to unknown. For example, a
// proxy answering CONNECT with 407 gives stream error 307, which StatusOfOtherError turns into 8.
// CURLE_COULDNT_CONNECT gives -1004, which StatusOfUrlError turns into 3.
PlatformError PlatformErrorOf(CURLcode code, long proxyConnectCode) {
  // A proxy that refused the tunnel: its answer tells credentials from other refusals.
  if (proxyConnectCode >= 300) {
    return {proxyConnectCode == 407 ? kBadProxyCredentials : kProxyUnexpectedConnectAnswer, false};
  }
  for (const CurlErrorEntry& entry : kCurlErrors) {
    if (entry.curl == code) return entry.error;
  }
  // Results missing from the table report -1, and StatusOfUrlError turns -1 into 16 (not set).
  return {kUrlUnknown, true};
}

// The request status of a URL-loading error.
int32_t StatusOfUrlError(int64_t code) {
  // The range -1009 to -1002 covers unsupported URL, host not found, cannot connect, connection
  // lost and too many redirects, all of them 3. The codes -1000, -1011, -1015, -1200 to -1205 and
  // -1 fall through to 16.
  if (code >= -1009 && code <= -1002) return kHttpStatusNetworkFailure;
  if (code == kUrlTimedOut) return kHttpStatusTimedOut;
  if (code == kUrlCancelled) return kHttpStatusCancelled;
  return kHttpStatusNotSet;
}

// The request status of an error outside the URL-loading domain.
int32_t StatusOfOtherError(int64_t code) {
  // Only the proxy codes 306 to 311 give 8; any other code outside the URL-loading domain counts
  // as a network failure (3).
  return code >= 306 && code <= 311 ? kHttpStatusProxyFailure : kHttpStatusNetworkFailure;
}

void EnsureCurlReady() {
  static std::once_flag once;
  // curl_global_init must run before any handle is made; call_once makes the first Send on any
  // thread run it while the others wait.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// With these deleters, the unique_ptrs in Send release each libcurl object with its own cleanup
// call on every return path.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool HasLineBreakOrNul(const std::string& text) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end the set at
  // the line feed.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool SameHeaderName(const std::string& a, const std::string& b) { return EqualsIgnoreCase(a, b); }

// The request's headers with the body's length appended: a later pair of the same name (any case)
// replaces an earlier one, so the real length always wins over a caller's. Pairs that cannot go
// into a header line are skipped.
std::vector<NameValuePair> HeaderFields(const NameValueList& headers, size_t bodyLength) {
  // The list is copied, so the caller's list stays unchanged. Content-Length goes last so it
  // replaces any caller value: a caller's "content-length: 5" with a 12-byte body ends as one
  // field "Content-Length: 12" in the caller's position.
  NameValueList all = headers;
  all.emplace_back("Content-Length", std::to_string(bodyLength));
  std::vector<NameValuePair> fields;
  for (const NameValuePair& pair : all) {
    // Empty names, names with a colon, and names or values with CR, LF or NUL would break the
    // header block, so they are dropped rather than sent.
    if (pair.first.empty() || pair.first.find(':') != std::string::npos || HasLineBreakOrNul(pair.first) ||
        HasLineBreakOrNul(pair.second)) {
      continue;
    }
    auto same = std::find_if(fields.begin(), fields.end(),
                             [&pair](const NameValuePair& field) { return SameHeaderName(field.first, pair.first); });
    if (same != fields.end()) {
      *same = pair;
    } else {
      fields.push_back(pair);
    }
  }
  return fields;
}

// The libcurl header list of the fields; "Name;" sends a name with an empty value.
curl_slist* HeaderList(const std::vector<NameValuePair>& fields) {
  curl_slist* list = nullptr;
  for (const NameValuePair& field : fields) {
    // libcurl treats "Name:" with nothing after it as removal of that header, so an empty value
    // needs the "Name;" form.
    const std::string line = field.second.empty() ? field.first + ";" : field.first + ": " + field.second;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    // On a failed append, the list built so far is freed and null is returned; Send treats null as
    // a header build failure (5).
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = grown;
  }
  // No "Expect: 100-continue" round trip before large bodies.
  curl_slist* grown = curl_slist_append(list, "Expect:");
  // If this last append fails, grown is null, so the list is freed and null is returned as above.
  if (grown == nullptr) curl_slist_free_all(list);
  return grown;
}

}  // namespace

// Collects one exchange's response: status code and headers of the final response head, the body
// bytes, and the translation of a failure into a request status and error detail.
class HttpRequestDelegate {
 public:
  // Starts the response as completed (0). Only DidComplete sets a failure status; Send then maps
  // the HTTP code of a completed exchange.
  HttpRequestDelegate(HttpRestResponseData& response, uint64_t maxBody) : response_(response), maxBody_(maxBody) {
    response_.requestStatus = kHttpStatusCompleted;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    // libcurl calls this once per header line, CRLF included; returning the full length keeps the
    // transfer going.
    static_cast<HttpRequestDelegate*>(self)->HeaderLine(std::string(data, size * count));
    return size * count;
  }

  // Anything but the given length ends the transfer.
  static size_t OnData(char* data, size_t size, size_t count, void* self) {
    // Returning 0 makes libcurl stop with a write error; DidComplete then checks tooLarge_ before
    // it looks at that result.
    return static_cast<HttpRequestDelegate*>(self)->Data(data, size * count) ? size * count : 0;
  }

  void DidComplete(CURLcode code, long proxyConnectCode, const char* description) {
    if (tooLarge_) {
      // An endless or oversized answer must not take the process's memory: nothing of it is kept.
      const std::string text = RevealHiddenString(kBodyTooLarge);
      ZynLog(kDelegateModule, kLogError, nullptr, text.c_str(), static_cast<unsigned long long>(maxBody_));
      // The size check comes before the libcurl result because the refusal itself shows up as a
      // failed write. The status is 3 and the detail is -1103, whatever that result was.
      response_.requestStatus = kHttpStatusNetworkFailure;
      AppendUrlErrorDetail(response_.errorDetails, kErrorCategoryNetwork, kUrlDataLengthExceedsMaximum,
                           "Response body too large");
      body_.reset();
      return;
    }
    if (code != CURLE_OK) {
      // libcurl's error buffer is used when it holds text. Send also passes its own texts for
      // cancel and idle time-out.
      const std::string text = description != nullptr && *description != '\0' ? description : curl_easy_strerror(code);
      ZynLog(kDelegateModule, kLogError, nullptr, RevealHiddenString(kCompletedWithError).c_str(), text.c_str());
      const PlatformError error = PlatformErrorOf(code, proxyConnectCode);
      if (error.urlDomain) {
        response_.requestStatus = StatusOfUrlError(error.code);
        AppendUrlErrorDetail(response_.errorDetails, kErrorCategoryNetwork, error.code, text);
      } else {
        // Proxy errors add no error detail; only their status is recorded.
        response_.requestStatus = StatusOfOtherError(error.code);
      }
    }
    // This step is also reached for failures, so a partial body from a failed exchange still
    // reaches the response.
    if (!body_ || body_->empty()) {
      ZynLog(kDelegateModule, kLogError, nullptr, "%s", RevealHiddenString(kNoBody).c_str());
      return;
    }
    response_.body = std::move(*body_);
    body_.reset();
  }

 private:
  void HeaderLine(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Every status line starts a new head, so interim 1xx and redirect heads are dropped here.
    // Example: "HTTP/1.1 404 Not Found" gives atoi("404 Not Found") = 404; a status line with no
    // space gives 0.
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response head: after an interim answer or a followed redirect.
      pendingHeaders_.clear();
      const size_t blank = line.find(' ');
      pendingStatus_ = blank == std::string::npos ? 0 : std::atoi(line.c_str() + blank + 1);
      return;
    }
    // The blank line ends a head. Only a final status (200 or more) is kept, so a "100 Continue"
    // head never reaches the response; a redirect head is kept, then overwritten when the next
    // head ends.
    if (line.empty()) {
      if (pendingStatus_ >= 200) DidReceiveResponse();
      return;
    }
    const size_t colon = line.find(':');
    // Lines without a colon are skipped. Only leading spaces and tabs are trimmed from the value,
    // since trailing CR and LF were removed above.
    if (colon == std::string::npos) return;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    pendingHeaders_.emplace_back(line.substr(0, colon), value);
  }

  void DidReceiveResponse() {
    response_.httpStatusCode = static_cast<int16_t>(pendingStatus_);
    response_.headers = pendingHeaders_;
    // emplace replaces any body gathered under an earlier head with an empty one, so only the
    // final head's body remains.
    body_.emplace();
    ZynLog(kDelegateModule, kLogError, nullptr, RevealHiddenString(kResponseHead).c_str(), pendingStatus_);
  }

  bool Data(const char* data, size_t length) {
    if (length == 0) return true;
    // Data that arrives before any final head still gets a buffer.
    if (!body_) body_.emplace();
    // The room left is maxBody_ minus what is held, and min keeps the subtraction from wrapping.
    // Example: with maxBody_ 1048576 and 1048000 bytes held, a 1000-byte chunk finds 576 bytes of
    // room, so it is refused.
    if (length > maxBody_ - std::min<uint64_t>(maxBody_, body_->size())) {
      tooLarge_ = true;
      return false;
    }
    body_->append(data, length);
    ZynLog(kDelegateModule, kLogInfo, nullptr, RevealHiddenString(kDataReceived).c_str(), length);
    return true;
  }

  // The caller's record, which must outlive the delegate; Send keeps both on its own stack.
  HttpRestResponseData& response_;
  // Status and headers of the head still being read; they are committed only at its blank line.
  int pendingStatus_ = 0;
  NameValueList pendingHeaders_;
  // Empty until a final head or data arrives; DidComplete moves it into the response and resets
  // it.
  std::optional<std::string> body_;
  const uint64_t maxBody_;
  // Set once a chunk would pass maxBody_; from then on the transfer is ending and DidComplete
  // discards the body.
  bool tooLarge_ = false;
};

// Uses new rather than make_unique because the constructor is private.
std::unique_ptr<HttpRequestMac> HttpRequestMac::Create() { return std::unique_ptr<HttpRequestMac>(new HttpRequestMac()); }

HttpRequestMac::~HttpRequestMac() = default;

// Called only for exchanges that completed. 1xx to 3xx codes, unlisted 4xx codes and 506 or higher
// all give 0.
int32_t HttpRequestMac::MapHttpStatusToRequestStatus(uint16_t s) {
  switch (s) {
    case 400: case 402: case 403: case 405: case 406: case 409: case 412: case 415: case 416:
      return kHttpStatusRejected;
    case 401:
      return kHttpStatusCredentialsRefused;
    case 404:
      return kHttpStatusNotFound;
    case 407:
      return kHttpStatusProxyFailure;
    case 408:
      return kHttpStatusTimedOut;
    case 410: case 411: case 413: case 414: case 417:
      return kHttpStatusNetworkFailure;
    case 429:
      return kHttpStatusTooManyRequests;
    default:
      return s >= 500 && s <= 505 ? kHttpStatusServerError : kHttpStatusCompleted;
  }
}

void HttpRequestMac::Cancel() {
  ZynLog(kTransportModule, kLogInfo, nullptr, "%s", RevealHiddenString(kCancelling).c_str());
  // Holding the lock keeps Send from being midway through publishing or clearing its session. A
  // cancel before publication is seen there through cancelled_; a cancel after it is seen through
  // the session.
  std::lock_guard<std::mutex> lock(requestMutex_);
  if (currentSession_ != nullptr) {
    currentSession_->cancelled.store(true);
    // Ends the 20 ms curl_multi_poll early so the loop sees the flag at once.
    curl_multi_wakeup(currentSession_->multi);
  }
  // Send checks this before starting, so while it is set any later Send of this object returns 7
  // without connecting.
  cancelled_.store(true);
}

int32_t HttpRequestMac::Send() {
  EnsureCurlReady();
  HttpRestResponseData response;
  // Set once the multi handle exists. Failures before that point leave errorDetails_ as they were
  // instead of taking the response's details.
  bool sessionCreated = false;

  // Every way out: the attempt's details, the HTTP error entry, the thread's copy, and the
  // response with the status of the attempt in the request data.
  auto finish = [&](int32_t status) {
    if (sessionCreated) errorDetails_ = response.errorDetails;
    {
      std::lock_guard<std::mutex> lock(requestMutex_);
      currentSession_ = nullptr;
    }
    // A code of -1 (no response) casts to 65535, which is outside 400-599, so only a received
    // error code adds the HTTP entry; for example, 503 adds one entry with code 503.
    const uint16_t httpStatus = static_cast<uint16_t>(response.httpStatusCode);
    if (httpStatus >= 400 && httpStatus <= 599) {
      AppendHttpErrorDetail(errorDetails_, kErrorCategoryNetwork, MapHttpStatusToZynErrorCode(httpStatus), httpStatus,
                            "HTTP Response Error:" + std::to_string(httpStatus));
    }
    // Stored under the calling thread's handle, so the details reach a reader on the same thread.
    StoreNetworkErrorDetails(GetCurrentThreadHandle(), errorDetails_);
    response.requestStatus = status;
    // The status argument overrides whatever the delegate left, so the stored response and the
    // return value always agree.
    requestData_.SetResponse(response);
    return status;
  };
  auto notSent = [&](const char* what) {
    ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kBuildFailed).c_str(), what);
    return finish(kHttpStatusNotSent);
  };

  const int32_t timeout = requestData_.GetTimeout();
  std::string url = requestData_.GetUrl();
  std::string query;
  // The query is added only when building succeeds and produces text.
  if (BuildQueryString(&requestData_.GetQueryParameters(), query) && !query.empty()) url += "?" + query;
  const std::string method = requestData_.GetMethodName();
  // The URL is logged through addressForLog, not as given.
  ZynLog(kTransportModule, kLogInfo, nullptr, RevealHiddenString(kSendingUrl).c_str(), method.c_str(),
         compat::addressForLog(url).c_str());

  std::unique_ptr<CURLU, UrlDeleter> parsedUrl(curl_url());
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse. The http/https limit set below then fails such
  // a URL during the transfer with an unsupported protocol, which becomes -1002 and status 3.
  if (!parsedUrl || curl_url_set(parsedUrl.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return notSent("URL");
  }
  const std::string& body = requestData_.GetBody();
  // Declared before the easy handle, like parsedUrl, so both are destroyed after it; libcurl reads
  // them until the handle is cleaned up.
  std::unique_ptr<curl_slist, SlistDeleter> headers(HeaderList(HeaderFields(requestData_.GetHeaders(), body.size())));
  if (!headers) return notSent("headers");
  // A body that is not valid UTF-8 is never sent; the request ends with 5 before any connection.
  if (!OSUtils::IsValidUtf8Text(body)) return notSent("body");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return notSent("task");
  HttpRequestDelegate delegate(response, requestData_.GetMaxBodyBytes());
  // libcurl writes its text for a failed transfer here, and DidComplete uses it instead of
  // curl_easy_strerror.
  char errorText[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_CURLU, parsedUrl.get());
  // Keeps libcurl from using signals, which is needed when it runs on threads other than the main
  // one.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Credentials set by the caller stay with the host, port and scheme they were meant for.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty string asks for every encoding libcurl supports and unpacks the answer, so maxBody
  // counts unpacked bytes.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // No data for T seconds is watched below (the library's own low-speed rule averages its speed
  // over several seconds, so it ends a silent exchange seconds late).
  // A proxy that asks for credentials gets the ones handed to this request, and only a proxy:
  // they answer its challenge, never a server's.
  if (!requestData_.GetProxyUserName().empty()) {
    // CURLAUTH_ANY lets libcurl pick whichever method the proxy offers.
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, requestData_.GetProxyUserName().c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, requestData_.GetProxyPassword().c_str());
  }
  if (timeout > 0) {
    // Example: T = 30 gives 30 s to connect and 60 s for the whole exchange. With T of 0 or less,
    // neither libcurl limit is set.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout));
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 2L * timeout);
  }
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Setting post fields turns a request into a POST, so a GET with a body stays a GET through
  // CUSTOMREQUEST.
  if (!body.empty() || method == "POST") {
    if (method == "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
    // The size is set before COPYPOSTFIELDS so libcurl copies body.size() bytes instead of
    // stopping at the first NUL.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpRequestDelegate::OnHeader);
  // Both callbacks get the delegate, which stays on this stack frame until after the handle leaves
  // the multi handle.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &delegate);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpRequestDelegate::OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &delegate);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return notSent("session");
  // The session lives on this stack. currentSession_ points at it only between publication below
  // and the reset after the loop, and both happen under requestMutex_.
  HttpSession session;
  session.multi = multi.get();
  sessionCreated = true;

  bool started = false;
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    // Checked under the same lock Cancel takes, so a cancel cannot fall between this check and
    // publishing the session.
    if (!cancelled_.load()) {
      currentSession_ = &session;
      started = curl_multi_add_handle(multi.get(), e) == CURLM_OK;
    }
  }
  // Not started and not cancelled means the add failed, which gives 5. Not started and cancelled
  // gives 7, with no connection made.
  if (!started && !cancelled_.load()) return notSent("task");
  if (!started) {
    ZynLog(name_.c_str(), kLogError, nullptr, "%s", RevealHiddenString(kCancelledBeforeStart).c_str());
    return finish(kHttpStatusCancelled);
  }

  // Wait for the end of the exchange, at most 2T + 1 seconds on the real and the injected clock.
  const auto limit = std::chrono::seconds(2LL * timeout + 1);
  // Example: T = 60 waits at most 121 s.
  const auto clockDeadline = compat::steadyNow() + limit;
  const auto realDeadline = std::chrono::steady_clock::now() + limit;
  const auto idleLimit = std::chrono::seconds(timeout);
  // The idle watch uses only the injected clock and starts from now.
  auto lastData = compat::steadyNow();
  curl_off_t bytesMoved = 0;
  bool completed = false;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      // Only the one easy handle is in this multi handle, so its DONE message marks the end of the
      // exchange.
      if (message->msg != CURLMSG_DONE) continue;
      long proxyConnectCode = 0;
      // The proxy's CONNECT answer is passed only for failed transfers, so a successful tunnel
      // never counts as a proxy refusal.
      curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &proxyConnectCode);
      delegate.DidComplete(message->data.result, message->data.result == CURLE_OK ? 0 : proxyConnectCode, errorText);
      completed = true;
    }
    if (completed) break;
    // A cancel arrives here through the session flag and is reported as CURLE_ABORTED_BY_CALLBACK,
    // which maps to -999 and status 7.
    if (session.cancelled.load()) {
      delegate.DidComplete(CURLE_ABORTED_BY_CALLBACK, 0, "cancelled");
      completed = true;
      break;
    }
    const auto now = compat::steadyNow();
    const curl_off_t moved = BytesMoved(e);
    // Any byte in either direction counts as activity. Only T seconds with the count unchanged
    // ends the exchange as a time-out (-1001, status 6), and with T of 0 or less this watch is
    // off.
    if (moved != bytesMoved) {
      bytesMoved = moved;
      lastData = now;
    } else if (timeout > 0 && now - lastData >= idleLimit) {
      delegate.DidComplete(CURLE_OPERATION_TIMEDOUT, 0, "no data within the time-out");
      completed = true;
      break;
    }
    // Either deadline ends the wait without completion; the status is then decided after the loop.
    if (std::chrono::steady_clock::now() >= realDeadline || now >= clockDeadline) break;
    // Sleeps up to 20 ms, or until libcurl has work or Cancel wakes it.
    curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
  }
  {
    // Cleared before the handle leaves the multi handle, so a later Cancel finds no session to
    // wake.
    std::lock_guard<std::mutex> lock(requestMutex_);
    currentSession_ = nullptr;
  }
  // This removal must come before either handle is cleaned up. The multi handle is declared later,
  // so its unique_ptr frees it first.
  curl_multi_remove_handle(multi.get(), e);

  if (!completed) {
    // The wait ended first: whatever head arrived, the exchange did not complete.
    response.requestStatus = cancelled_.load() ? kHttpStatusCancelled : kHttpStatusTimedOut;
    response.httpStatusCode = -1;
  }
  if (response.requestStatus == kHttpStatusCompleted) {
    // Only an exchange that completed without a libcurl failure is judged by its HTTP code; for
    // example, 404 gives 13 and 200 gives 0.
    response.requestStatus = MapHttpStatusToRequestStatus(static_cast<uint16_t>(response.httpStatusCode));
  }
  // Only GET requests built with copyBody set ask for the copy.
  if (requestData_.GetCopyBody()) response.bodyCopy = response.body;
  return finish(response.requestStatus);
}

namespace {

std::unique_ptr<HttpRequest> Build(int32_t method, const char* name, const std::string& url,
                                   const NameValueList& headers, const NameValueList& queryParameters,
                                   const std::string* body, bool copyBody) {
  // An empty URL gives no request at all; other URLs are checked only when Send parses them.
  if (url.empty()) return nullptr;
  std::unique_ptr<HttpRequestMac> request = HttpRequestMac::Create();
  HttpRestRequestData& data = request->GetRequestData();
  data.SetMethod(method).SetUrl(url).SetQueryParameters(queryParameters).SetHeaders(headers);
  if (body != nullptr) data.SetBody(*body);
  // Only GET requests take the copyBody choice, and the timeout stays at the record's default of
  // 60 s.
  if (method == kHttpGet) data.SetCopyBody(copyBody);
  request->SetName(name);
  return request;
}

}  // namespace

std::unique_ptr<HttpRequest> HttpRestConnectorForPost(const std::string& url, const NameValueList& headers,
                                                      const NameValueList& queryParameters, const std::string& body) {
  return Build(kHttpPost, "HttpRestConnectorForPost", url, headers, queryParameters, &body, false);
}

std::unique_ptr<HttpRequest> HttpRestConnectorForGet(const std::string& url, const NameValueList& headers,
                                                     const NameValueList& queryParameters, const std::string& body,
                                                     bool copyBody) {
  return Build(kHttpGet, "HttpRestConnectorForGet", url, headers, queryParameters, &body, copyBody);
}

std::unique_ptr<HttpRequest> HttpRestConnectorForDelete(const std::string& url, const NameValueList& headers,
                                                        const NameValueList& queryParameters) {
  // DELETE passes no body, so its record keeps an empty one.
  return Build(kHttpDelete, "HttpRestConnectorForDelete", url, headers, queryParameters, nullptr, false);
}

}  // namespace orvix::zyn::internal
