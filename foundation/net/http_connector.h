// The installer's HTTP client: one call sends one request (HTTP/1.1) and returns when the
// whole exchange has ended, with the system proxy settings, proxy credentials, a
// time-out over the whole exchange and gunzipped bodies; a second entry runs one request
// at a time on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "foundation/threads/thread.h"

namespace zuvu {
class Logger;
}

using HTTPHeaderMap = std::map<std::string, std::string>;

// The request, filled by the caller; every field starts empty, zero or false.
struct HTTPConnectorRequest {
  std::string url;     // scheme and host, with or without a path
  std::string path;    // appended after url (and the port); may carry the query
  std::string method;  // "GET", "POST", "PUT", ...
  HTTPHeaderMap headers;
  std::string body;    // sent only with "PUT" or "POST"
  std::string extra;   // the caller's; not used here
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  int32_t timeoutSeconds = 0;  // for the whole exchange
  int32_t port = 0;            // 0 = none; else ":" + port goes between url and path
  bool compression = false;    // ask for a compressed response
  bool reserved3 = false;
  // The most body bytes (after unpacking) this request's answer may carry; 0 takes
  // kHTTPDefaultMaxBodyBytes. A larger answer fails with kHTTPStreamHTTP and an empty body.
  uint64_t maxBodyBytes = 0;
  // Asked while the exchange runs (about once a second, or more often while data flows); true
  // abandons it with kHTTPRequestFailed. Empty: the exchange runs until it ends or times out.
  std::function<bool()> abandon;
};

// The bound on a response body kept in memory when the request names none.
inline constexpr uint64_t kHTTPDefaultMaxBodyBytes = 16u << 20;

// The result of an exchange: one of these, or the HTTP status of an error response
// (400-599 except 407).
using HTTPConnectorResponse = int;

enum HTTPConnectorResult : int {
  kHTTPOk = 0,                        // a response with a status outside 400-599 (or none readable)
  kHTTPTimedOut = 2,                  // timeoutSeconds ran out first
  kHTTPInvalidArguments = 4,          // empty url or method; or an asynchronous call is running
  kHTTPRequestFailed = 5,             // could not build or send, cancelled, or credentials not applied
  kHTTPStreamPosix = 65,              // socket error
  kHTTPStreamNetDB = 66,              // name resolution
  kHTTPStreamNetServices = 67,        // service discovery
  kHTTPStreamHTTP = 68,               // malformed or refused HTTP exchange
  kHTTPStreamSystemConfiguration = 69,
  kHTTPStreamOther = 70,              // any other stream error
  kHTTPTlsUnknownRoot = 97,           // the server's root certificate is not trusted
  kHTTPTlsNoRoot = 98,                // the chain does not reach a root certificate
  kHTTPTlsExpired = 99,               // a certificate has expired
  kHTTPProxyAuthRequired = 190,       // 407 that the retries did not settle
  kHTTPProxyAuthFailed = 191,         // 407 with no proxy user (stored or in the proxy's address), or
                                      // credentials refused twice
};

// Completion of SendHTTPRequestAsync, called on the connector's thread.
using HTTPCompletion =
    std::function<void(int result, const HTTPHeaderMap& headers, const std::string& body, void* userData)>;

class HTTPConnector {
 public:
  HTTPConnector();
  // Waits for a running asynchronous call, whose thread still uses this connector.
  ~HTTPConnector();
  HTTPConnector(const HTTPConnector&) = delete;
  HTTPConnector& operator=(const HTTPConnector&) = delete;

  // Log lines go to logger when set; otherwise to the installer log (module "HTTPConnector").
  void setLogger(zuvu::Logger* logger);
  // Stores the proxy credentials the user gave ("domain\user" allowed): they go before those
  // the proxy's address carries. False, and nothing stored, for an empty userName.
  bool setProxyCredentials(const std::string& userName, const std::string& password);

  // One complete exchange on the calling thread; headers and body receive the response
  // (callers pass both empty). Returns an HTTPConnectorResult or an HTTP error status.
  HTTPConnectorResponse SendHTTPRequest(const HTTPConnectorRequest& request, HTTPHeaderMap& headers,
                                        std::string& body);
  // Starts the exchange on the connector's thread; 0 when started (the result then arrives
  // through completion), 4 while another asynchronous call runs or for empty url/method, 5
  // when the thread cannot start.
  HTTPConnectorResponse SendHTTPRequestAsync(const HTTPConnectorRequest& request, void* userData,
                                             HTTPCompletion completion);

  // url with the parameters appended as a query (StringUtils::appendQueryParameters).
  static std::string appendQueryParameters(const std::string& url, const std::map<std::string, std::string>& parameters);
  // The id of the last exchange sent.
  std::string getRequestId() const;
  // The last stream error: (domain, code).
  std::pair<int64_t, int32_t> getStreamError() const;
  // The HTTP status of the last response received; 0 before the first.
  int64_t getLastStatusCode() const;

  struct Exchange;  // the kept request and response of one SendHTTPRequest

 private:
  HTTPConnectorResponse sendRequest(const HTTPConnectorRequest& request, Exchange& exchange, HTTPHeaderMap& headers,
                                    std::string& body);
  bool applyAuthenticationCredentials(Exchange& exchange, const std::string& userName, const std::string& password);
  // The proxy credentials for url: the stored ones, else those of its proxy's address; an
  // empty name when there are none.
  std::pair<std::string, std::string> proxyCredentialsFor(const std::string& url) const;
  void readProxySetting();
  void logRequest(const HTTPConnectorRequest& request);
  // Logs that the body passed bound, empties it and gives the failure of such an answer.
  HTTPConnectorResponse refuseLargeBody(uint64_t bound, std::string& body);
  void logResponse(const std::string& url, const HTTPHeaderMap& headers);
  void newRequestId();
  static void* asyncThreadProc(void* self);

  std::string proxyUser;
  std::string proxyPassword;
  zuvu::Logger* logger = nullptr;
  HTTPConnectorRequest asyncRequest;
  void* asyncUserData = nullptr;
  HTTPCompletion asyncCompletion;
  ZUVUUtils::Thread asyncThread{false};
  std::atomic<bool> asyncBusy{false};
  std::string requestId;
  std::string serverUser;  // nothing sets the server credentials; they stay empty
  std::string serverPassword;
  bool hasStreamError = false;
  int64_t lastStatusCode = 0;
  int64_t streamErrorDomain = 0;
  int32_t streamErrorCode = 0;
};
