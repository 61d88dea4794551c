/*
 * Sends one HTTP request with libcurl and returns its status, headers and body, either blocking or
 * on one worker thread per connector. SendHTTPRequest logs the request and calls sendRequest.
 * While a proxy answers 407, it stores the challenge and credentials in the call's Exchange
 * through applyAuthenticationCredentials and sends again, answering a 401 the same way when server
 * credentials are set. sendRequest builds the header fields and configures a fresh handle with the
 * system proxy, TLS policy and stored credentials. It gathers the last response into a
 * ResponseCollector bounded by the request's body limit and unpacks a gzip body. Credential
 * headers are dropped from every logged header list.
 */
#include "foundation/net/http_connector.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/address/address_for_log.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/net/curl_policy.h"
#include "foundation/net/proxy_settings.h"
#include "foundation/net/stream_error.h"
#include "foundation/strings/string_utils.h"

namespace {

constexpr const char* kModule = "HTTPConnector";

// Stream statuses as the exchange log reports them.
constexpr int kStreamStatusOpen = 2;
constexpr int kStreamStatusAtEnd = 5;
constexpr int kStreamStatusError = 7;

// Default request headers.
constexpr const char* kUserAgentHeader = "User-Agent";
constexpr const char* kUserAgent = "Lumora";
constexpr const char* kContentTypeHeader = "Content-Type";
constexpr const char* kContentType = "text/xml; charset=utf-8";
constexpr const char* kConnectionHeader = "Connection";
constexpr const char* kConnection = "close";
constexpr const char* kAcceptEncodingHeader = "Accept-Encoding";
constexpr const char* kAcceptEncoding = "compress, gzip";
constexpr const char* kContentLengthHeader = "Content-Length";
constexpr const char* kContentEncodingHeader = "Content-Encoding";

// Header names that carry credentials (authorisation, API keys, tokens, cookies, secrets):
// a header whose name contains any of these, in any case, never reaches the log.
constexpr const char* kCredentialNameParts[] = {"authorization", "api-key", "api_key", "apikey", "token",
                                                "cookie",        "secret",  "password", "passwd", "session"};

// A body larger than this is not reserved up front from the announced length.
constexpr curl_off_t kMaxReserve = 1LL << 30;

// Compares byte by byte through tolower on unsigned char, so negative chars stay defined;
// different lengths fail at once.
bool equalsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A substring match on the lower-cased name: "X-Auth-Token" and "Set-Cookie" both count, and so
// does any name holding "session".
bool isCredentialHeader(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(std::begin(kCredentialNameParts), std::end(kCredentialNameParts),
                     [&](const char* part) { return lower.find(part) != std::string::npos; });
}

// Strips spaces and tabs in front, and also CR and LF at the end: "  gzip\r\n" becomes "gzip", and
// a string of only spaces and tabs becomes empty.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's header fields in the order they are set; a field set again replaces the
// earlier one whose name matches without regard to case, as HTTP names do.
class HeaderFields {
 public:
  // Skips a field whose name or value is empty.
  void set(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty()) return;
    for (auto& field : fields_) {
      if (equalsNoCase(field.first, name)) {
        // The replaced field keeps its place in the order but takes the new name's spelling.
        field = {name, value};
        return;
      }
    }
    fields_.emplace_back(name, value);
  }
  // The slist is built in field order; if an append fails, the partial list is freed and the
  // holder comes back empty.
  HeaderList toList() const {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : fields_) {
      curl_slist* next = curl_slist_append(list, (name + ": " + value).c_str());
      if (!next) {
        curl_slist_free_all(list);
        return nullptr;
      }
      list = next;
    }
    // The platform's stack sends no "Expect: 100-continue"; neither do we.
    if (curl_slist* next = curl_slist_append(list, "Expect:")) list = next;
    return HeaderList(list);
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A default goes in only when the caller's map lacks that exact key. The caller's fields are set
// afterwards, so "user-agent" in another case still replaces the default through set's case-blind
// match. A caller key with an empty value keeps the default out and is itself skipped, so no field
// of that name is sent.
void addDefaultHeaders(HeaderFields& fields, const HTTPConnectorRequest& request) {
  const auto& given = request.headers;
  if (!given.count(kUserAgentHeader)) fields.set(kUserAgentHeader, kUserAgent);
  if (!given.count(kContentTypeHeader)) fields.set(kContentTypeHeader, kContentType);
  if (!given.count(kConnectionHeader)) fields.set(kConnectionHeader, kConnection);
  if (request.compression && !given.count(kAcceptEncodingHeader)) fields.set(kAcceptEncodingHeader, kAcceptEncoding);
  for (const auto& [name, value] : given) fields.set(name, value);
}

// What the transfer hands back while it runs: the last response's header block and body.
struct ResponseCollector {
  bool gotStatus = false;
  bool headerComplete = false;
  bool tooLarge = false;  // the body passed maxBody: the transfer was stopped
  long status = 0;
  uint64_t maxBody = kHTTPDefaultMaxBodyBytes;
  HTTPHeaderMap headers;
  std::string body;
};

// libcurl calls this once per header line, status line and closing blank line included; returning
// n keeps the transfer going, while any other count would abort it.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<ResponseCollector*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after 100-continue, a proxy's CONNECT answer or an
    // authentication round): only the last one counts.
    c->gotStatus = true;
    c->headerComplete = false;
    c->headers.clear();
    c->body.clear();
    size_t space = line.find(' ');
    // The code follows the first space: "HTTP/1.1 407 Proxy Authentication Required" gives 407,
    // and a line without a space gives 0.
    c->status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
    return n;
  }
  if (line.empty()) {
    c->headerComplete = true;
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = trim(line.substr(0, colon));
  std::string value = trim(line.substr(colon + 1));
  // A repeated name, spelled the same, is joined to the earlier value: two Proxy-Authenticate
  // lines "NTLM" and "Basic realm=x" become "NTLM, Basic realm=x", which
  // applyAuthenticationCredentials splits again.
  auto [it, inserted] = c->headers.emplace(name, value);
  if (!inserted) it->second += ", " + value;
  if (equalsNoCase(name, kContentLengthHeader)) {
    long long length = std::atoll(value.c_str());
    // Space is reserved only for a length above zero, at most 1 GiB and within maxBody; atoll
    // yields 0 for a non-number, so such a value reserves nothing.
    if (length > 0 && length <= kMaxReserve && static_cast<uint64_t>(length) <= c->maxBody)
      c->body.reserve(static_cast<size_t>(length));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<ResponseCollector*>(user);
  const size_t n = size * count;
  // An endless or oversized answer must not take the process's memory: the transfer stops.
  if (n > c->maxBody - c->body.size()) {
    c->tooLarge = true;
    return 0;
  }
  c->body.append(data, n);
  return n;
}

// A non-zero answer makes the transfer library abandon the exchange.
int askAbandon(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // user points at the request's abandon function; it is asked on every progress call, and true
  // stops the transfer.
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

// The transfer library's authentication scheme for a challenge's scheme name.
long authScheme(const std::string& challenge) {
  // The scheme is the text before the first space: "Digest realm=x" gives CURLAUTH_DIGEST, and an
  // unknown scheme gives CURLAUTH_NONE.
  std::string scheme = challenge.substr(0, challenge.find(' '));
  if (equalsNoCase(scheme, "Basic")) return CURLAUTH_BASIC;
  if (equalsNoCase(scheme, "Digest")) return CURLAUTH_DIGEST;
  if (equalsNoCase(scheme, "NTLM")) return CURLAUTH_NTLM;
  if (equalsNoCase(scheme, "Negotiate")) return CURLAUTH_NEGOTIATE;
  return CURLAUTH_NONE;
}

// One "name : value" line per header, with credential headers left out.
std::string headerLines(const HTTPHeaderMap& headers) {
  std::string lines;
  for (const auto& [name, value] : headers)
    if (!isCredentialHeader(name)) lines += name + " : " + value + "\n";
  return lines;
}

uint64_t bodyBound(const HTTPConnectorRequest& request) {
  return request.maxBodyBytes ? request.maxBodyBytes : kHTTPDefaultMaxBodyBytes;
}

// The address as sent: base URL, the port when one is set, then the path.
std::string requestUrl(const HTTPConnectorRequest& request) {
  std::string url = request.url;
  if (request.port) {
    url += ':';
    url += std::to_string(request.port);
  }
  url += request.path;
  return url;
}

}  // namespace

// The kept request and response of one SendHTTPRequest: the last response's status and
// headers (the authentication challenge) and the credentials applied so far.
struct HTTPConnector::Exchange {
  std::string url;
  bool haveResponse = false;
  long status = 0;
  HTTPHeaderMap responseHeaders;

  // The scheme and credentials stored by applyAuthenticationCredentials; each later sendRequest of
  // the same exchange applies those set, proxy and server independently.
  long proxyAuth = CURLAUTH_NONE;
  std::string proxyUserName, proxyPassword;
  long serverAuth = CURLAUTH_NONE;
  std::string serverUserName, serverPassword;
};

HTTPConnector::HTTPConnector() = default;

HTTPConnector::~HTTPConnector() {
  // The worker uses this object, so the destructor waits for it to finish before the members go
  // away.
  if (asyncThread.hasHandle()) asyncThread.join();
}

void HTTPConnector::setLogger(zuvu::Logger* newLogger) { logger = newLogger; }

bool HTTPConnector::setProxyCredentials(const std::string& userName, const std::string& password) {
  if (userName.empty()) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_TRACE,
                  "Empty userName while setting proxy credentials for HTTP request");
    return false;
  }
  proxyUser = userName;
  proxyPassword = password;
  return true;
}

std::pair<std::string, std::string> HTTPConnector::proxyCredentialsFor(const std::string& url) const {
  // Credentials set on the connector win; otherwise those stored with the system proxy server
  // chosen for the URL are used; the pair is empty when neither has a user name.
  if (!proxyUser.empty()) return {proxyUser, proxyPassword};
  const SystemProxySettings settings = readSystemProxySettings();
  const ProxyServer* server = proxyServerForUrl(settings, url);
  if (!server || server->userName.empty()) return {};
  return {server->userName, server->password};
}

std::string HTTPConnector::appendQueryParameters(const std::string& url,
                                                 const std::map<std::string, std::string>& parameters) {
  return StringUtils::appendQueryParameters(url, parameters);
}

std::string HTTPConnector::getRequestId() const { return requestId; }

// sendRequest sets these only when a transfer fails at stream level, and does not clear them on a
// later success.
std::pair<int64_t, int32_t> HTTPConnector::getStreamError() const { return {streamErrorDomain, streamErrorCode}; }

int64_t HTTPConnector::getLastStatusCode() const { return lastStatusCode; }

void HTTPConnector::newRequestId() { StringUtils::createGUID(requestId); }

// Logs what the system proxy settings hold and nothing else. When both auto-discovery and an
// auto-config file are set, the WPAD label is used; the config address goes through addressForLog.
void HTTPConnector::readProxySetting() {
  SystemProxySettings settings = readSystemProxySettings();
  bool any = false;
  auto logServer = [&](const ProxyServer& server, const char* detected) {
    if (!server.enabled) return;
    any = true;
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, "%s", detected);
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, "Proxy URL: %s:%d", server.host.c_str(), server.port);
  };
  logServer(settings.http, "Proxy Detected - Direct (http)");
  logServer(settings.https, "Proxy Detected - Direct (https)");
  if (settings.autoDiscovery || settings.autoConfig) {
    any = true;
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO,
                  settings.autoDiscovery ? "Proxy Detected - WPAD" : "Proxy Detected - PAC");
    if (!settings.autoConfigUrl.empty())
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, "Proxy URL: %s",
                    compat::addressForLog(settings.autoConfigUrl).c_str());
  }
  if (!any) zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, "No default proxy present on machine");
}

// The partial body is cleared so the caller never gets a cut-off answer; the bound named is the
// one the collector used.
HTTPConnectorResponse HTTPConnector::refuseLargeBody(uint64_t bound, std::string& body) {
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR,
                "Response body is larger than the %llu bytes this request may carry; the answer is refused",
                static_cast<unsigned long long>(bound));
  body.clear();
  return kHTTPStreamHTTP;
}

void HTTPConnector::logRequest(const HTTPConnectorRequest& request) {
  // The address is logged through addressForLog and credential headers are left out; the body is
  // not logged.
  std::string url = compat::addressForLog(requestUrl(request));
  std::string headers = headerLines(request.headers);
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO,
                "Sending HTTP request message: Method: %s || URL: %s || Timeout: %d || Compression: %s || Request "
                "headers: %s",
                request.method.c_str(), url.c_str(), request.timeoutSeconds, request.compression ? "true" : "false",
                headers.c_str());
}

void HTTPConnector::logResponse(const std::string& url, const HTTPHeaderMap& headers) {
  std::string lines = headerLines(headers);
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO,
                "Received HTTP response:\nURL = %s\nResponse code = %d\nResponse headers:\n%s",
                compat::addressForLog(url).c_str(),
                static_cast<int>(lastStatusCode), lines.c_str());
}

bool HTTPConnector::applyAuthenticationCredentials(Exchange& exchange, const std::string& userName,
                                                   const std::string& password) {
  if (!exchange.haveResponse) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR,
                  "Failed to create authentication object from response in applyAuthenticationCredentials");
    return false;
  }
  // A 407 means the proxy's challenge is read; any other status means the server's.
  const bool proxy = exchange.status == 407;
  const char* challengeHeader = proxy ? "Proxy-Authenticate" : "WWW-Authenticate";
  long scheme = CURLAUTH_NONE;
  for (const auto& [name, value] : exchange.responseHeaders) {
    if (!equalsNoCase(name, challengeHeader)) continue;
    // Several challenges arrive joined by ", "; the first known scheme is taken.
    for (size_t start = 0; start < value.size() && scheme == CURLAUTH_NONE;) {
      size_t comma = value.find(", ", start);
      scheme = authScheme(trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      start = comma == std::string::npos ? value.size() : comma + 2;
    }
  }
  if (scheme == CURLAUTH_NONE) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR,
                  "Failed to create proxy authentication object. Stream error: %d, %d in applyAuthenticationCredentials",
                  static_cast<int>(streamErrorDomain), streamErrorCode);
    return false;
  }
  // "domain\user": the account domain goes along only where the scheme uses one.
  std::string user = userName;
  // Example: "CORP\alice" is sent as "alice" for Basic, Digest or Negotiate, but whole for NTLM.
  if (size_t slash = userName.find('\\'); slash != std::string::npos && scheme != CURLAUTH_NTLM)
    user = userName.substr(slash + 1);
  // Stored per kind, so proxy credentials already applied stay in force when server ones are
  // added.
  if (proxy) {
    exchange.proxyAuth = scheme;
    exchange.proxyUserName = user;
    exchange.proxyPassword = password;
  } else {
    exchange.serverAuth = scheme;
    exchange.serverUserName = user;
    exchange.serverPassword = password;
  }
  return true;
}

// One attempt on a fresh handle. It fills headers and body, and returns kHTTPOk, a 400–599 status
// as a number, kHTTPProxyAuthRequired for 407, or a failure code.
HTTPConnectorResponse HTTPConnector::sendRequest(const HTTPConnectorRequest& request, Exchange& exchange,
                                                 HTTPHeaderMap& headers, std::string& body) {
  const std::string url = requestUrl(request);
  exchange.url = url;
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_DEBUG, "URL: %s", compat::addressForLog(url).c_str());
  readProxySetting();

  zuvu::net::initCurlOnce();
  EasyHandle easy(curl_easy_init());
  if (!easy) return kHTTPRequestFailed;
  CURL* h = easy.get();

  HeaderFields fields;
  addDefaultHeaders(fields, request);
  // A body goes out only for PUT or POST, and only when it is non-empty.
  const bool sendsBody = (request.method == "PUT" || request.method == "POST") && !request.body.empty();
  if (sendsBody) {
    char length[32];
    // The length is right-aligned in at least five characters, so 42 bytes give "   42"; set
    // replaces any Content-Length the caller supplied.
    std::snprintf(length, sizeof length, "%5zu", request.body.size());
    fields.set(kContentLengthHeader, length);
  }
  // libcurl keeps the list pointer rather than a copy, so headerList must outlive
  // curl_easy_perform; it lives until this function returns.
  HeaderList headerList = fields.toList();

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (sendsBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // libcurl reads this buffer in place during the transfer, so request.body must not change
      // until perform returns; giving the size first lets zero bytes in the body go out too.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Larger reads keep big bodies (package feeds, downloads of data) from costing many calls.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024L);

  ResponseCollector collector;
  collector.maxBody = bodyBound(request);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector);

  SystemProxySettings proxies = readSystemProxySettings();
  std::string proxy = proxyForUrl(proxies, url);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" = direct, never the library's own guess
  if (!proxies.noProxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, proxies.noProxy.c_str());
  // Stored credentials take part only after applyAuthenticationCredentials set a scheme; the
  // strings live in the exchange, beyond perform.
  if (exchange.proxyAuth != CURLAUTH_NONE) {
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, exchange.proxyAuth);
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, exchange.proxyUserName.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, exchange.proxyPassword.c_str());
  }
  if (exchange.serverAuth != CURLAUTH_NONE) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, exchange.serverAuth);
    curl_easy_setopt(h, CURLOPT_USERNAME, exchange.serverUserName.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, exchange.serverPassword.c_str());
  }

  zuvu::net::applyTlsPolicy(h);
  if (request.abandon) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &askAbandon);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request.abandon);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  // A negative timeoutSeconds also skips perform and keeps this value, ending as kHTTPTimedOut.
  TransferOutcome outcome = TransferOutcome::TimedOut;
  StreamError error;
  if (request.timeoutSeconds > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutSeconds) * 1000L);
    CURLcode rc = curl_easy_perform(h);
    long verifyResult = 0, osErrno = 0, connectCode = 0;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    // The connect code is the proxy's answer to CONNECT, and a 407 there makes perform fail. When
    // the collector also saw that 407, the code is turned into success below, so SendHTTPRequest's
    // loop can answer the challenge.
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    // A proxy that refuses the tunnel answers like any other server.
    if (rc != CURLE_OK && connectCode == 407 && collector.gotStatus && collector.status == 407) rc = CURLE_OK;
    outcome = classifyTransfer(rc, verifyResult, osErrno, error);
  }
  // Checked before the outcome, because stopping in onBody makes perform report an error; an
  // oversized answer is refused rather than reported as a stream failure.
  if (collector.tooLarge) return refuseLargeBody(collector.maxBody, body);
  // A time allowance of 0 s leaves the exchange no time at all: it ends as timed out.

  const int streamStatus = outcome == TransferOutcome::Completed  ? kStreamStatusAtEnd
                           : outcome == TransferOutcome::TimedOut ? kStreamStatusOpen
                                                                  : kStreamStatusError;
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_DEBUG, "HTTP stream status received: %d.", streamStatus);

  // Statuses outside 407 and 400–599, such as 200 or 304, leave kHTTPOk.
  HTTPConnectorResponse result = kHTTPOk;
  switch (outcome) {
    case TransferOutcome::TimedOut:
      return kHTTPTimedOut;
    case TransferOutcome::NotCreated:
      return kHTTPRequestFailed;
    case TransferOutcome::StreamFailed:
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "Stream error: %d, %d", static_cast<int>(error.domain),
                    error.code);
      hasStreamError = true;
      streamErrorDomain = error.domain;
      streamErrorCode = error.code;
      return resultForStreamError(error);
    case TransferOutcome::Completed:
      break;
  }

  if (!collector.gotStatus) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "Unable to get Response Header properties");
  } else {
    exchange.haveResponse = true;
    exchange.status = collector.status;
    exchange.responseHeaders = collector.headers;
    lastStatusCode = collector.status;
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, "HTTP status code received: %d.",
                  static_cast<int>(collector.status));
    if (collector.status == 407) {
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR,
                    "HTTP Request Status code received: 407. The proxy requires authentication.");
      result = kHTTPProxyAuthRequired;
    } else if (collector.status >= 400 && collector.status <= 599) {
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "received response code %d",
                    static_cast<int>(collector.status));
      // The status itself is the result, e.g. 404 gives 404; SendHTTPRequest compares against 401
      // this way.
      result = static_cast<int>(collector.status);
    }
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_DEBUG, "Reading HTTP response header...");
    // Headers reach the caller only from a complete, non-empty block, and are merged name by name
    // into whatever the map already holds.
    if (!collector.headerComplete) {
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "Response Header is not complete.");
    } else if (collector.headers.empty()) {
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "Response Header count is 0.");
    } else {
      for (const auto& [name, value] : collector.headers) headers[name] = value;
    }
  }
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_DEBUG, "Reading HTTP response message...");
  if (collector.body.empty()) zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "Response message is empty");
  body = std::move(collector.body);

  // Header names are not case-sensitive, so neither is this look-up.
  for (const auto& [name, value] : headers) {
    // Only the first Content-Encoding header naming gzip is handled, and any value holding "gzip"
    // counts.
    if (!equalsNoCase(name, kContentEncodingHeader) || value.find("gzip") == std::string::npos) continue;
    std::string plain;
    bool overBound = false;
    // Unpacking is bounded by the same maxBody; if it fails within the bound, the packed body is
    // kept and only a warning is logged.
    if (StringUtils::gunzipString(body, plain, static_cast<size_t>(collector.maxBody), &overBound)) {
      body = std::move(plain);
    } else if (overBound) {
      return refuseLargeBody(collector.maxBody, body);
    } else {
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_WARN, "Some error occured in unzip");
    }
    break;
  }
  return result;
}

HTTPConnectorResponse HTTPConnector::SendHTTPRequest(const HTTPConnectorRequest& request, HTTPHeaderMap& headers,
                                                     std::string& body) {
  if (request.url.empty() || request.method.empty()) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "Invalid arguments to SendHTTPRequest");
    return kHTTPInvalidArguments;
  }
  logRequest(request);

  Exchange exchange;
  newRequestId();
  // The exchange lives for the whole call, so challenges and credentials carry from one attempt to
  // the next.
  HTTPConnectorResponse result = sendRequest(request, exchange, headers, body);

  // A proxy that asks for credentials gets the user's (given in the dialog), else those its
  // address carries, at most twice. Without a user name nothing is sent again: a proxy given
  // empty credentials only refuses them, and the refusal is the answer already.
  const auto [user, password] = proxyCredentialsFor(requestUrl(request));
  // Trace: a first 407 applies the proxy credentials and resends (count 1), a second 407 does it
  // again (count 2), and a third ends as kHTTPProxyAuthFailed. With serverUser set, a 401 after
  // the first resend gets one server retry and then ends the loop whatever came back. A 401 after
  // the second resend gets its retry too, and a 407 from that retry still meets the limit.
  int proxyApplications = 0;
  while (result == kHTTPProxyAuthRequired) {
    if (proxyApplications == 2 || user.empty()) {
      result = kHTTPProxyAuthFailed;
      break;
    }
    body.clear();
    headers.clear();
    if (!applyAuthenticationCredentials(exchange, user, password)) {
      result = kHTTPRequestFailed;
      break;
    }
    ++proxyApplications;
    newRequestId();
    result = sendRequest(request, exchange, headers, body);

    // The server's own challenge is answered only with credentials someone gave.
    if (result == 401 && !serverUser.empty()) {
      body.clear();
      if (applyAuthenticationCredentials(exchange, serverUser, serverPassword)) {
        newRequestId();
        result = sendRequest(request, exchange, headers, body);
      } else {
        result = kHTTPRequestFailed;
      }
      if (proxyApplications == 1) break;
    }
  }

  logResponse(exchange.url, headers);
  return result;
}

// Runs on the worker thread, where the completion is called. asyncBusy is cleared only after the
// completion returns, so a new async request made from inside it is refused. SendHTTPRequest draws
// a fresh request id again before sending.
void* HTTPConnector::asyncThreadProc(void* self) {
  auto* connector = static_cast<HTTPConnector*>(self);
  connector->newRequestId();
  HTTPHeaderMap headers;
  std::string body;
  HTTPConnectorResponse result = connector->SendHTTPRequest(connector->asyncRequest, headers, body);
  if (connector->asyncCompletion) connector->asyncCompletion(result, headers, body, connector->asyncUserData);
  connector->asyncBusy = false;
  return nullptr;
}

HTTPConnectorResponse HTTPConnector::SendHTTPRequestAsync(const HTTPConnectorRequest& request, void* userData,
                                                          HTTPCompletion completion) {
  bool idle = false;
  // Only the caller that turns asyncBusy from false to true goes on; a second caller while a
  // request runs gets kHTTPInvalidArguments.
  if (!asyncBusy.compare_exchange_strong(idle, true)) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR,
                  "SendHTTPRequestAsync: Another async request already in progress ");
    return kHTTPInvalidArguments;
  }
  if (request.url.empty() || request.method.empty()) {
    asyncBusy = false;
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "SendHTTPRequestAsync: Invalid arguments");
    return kHTTPInvalidArguments;
  }
  // The previous call's thread has returned from its completion; reap it before reuse.
  if (asyncThread.hasHandle()) asyncThread.join();
  // Written only after the earlier worker was joined, so the worker never reads these while they
  // change.
  asyncRequest = request;
  asyncUserData = userData;
  asyncCompletion = std::move(completion);
  if (!asyncThread.create(&HTTPConnector::asyncThreadProc, this)) {
    asyncBusy = false;
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "SendHTTPRequestAsync: Failed in thread creation");
    return kHTTPRequestFailed;
  }
  // kHTTPOk here means only that the worker started; the answer arrives through the completion.
  return kHTTPOk;
}
