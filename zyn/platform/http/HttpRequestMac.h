// The SDK's HTTP transport on libcurl, and the three builders through which every caller makes its
// requests. Each Send runs one exchange on a handle of its own: connection and low-speed limit of
// T seconds, the whole exchange at most 2T, TLS peers always verified, redirects followed (a
// caller's Authorization header never goes to another host, port or scheme), proxies from the
// usual http_proxy/https_proxy/no_proxy settings. The sender waits at most 2T + 1 seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/http/HttpRequest.h"

namespace orvix::zyn::internal {

struct HttpSession;

class HttpRequestMac : public HttpRequest {
 public:
  // A request with empty request data, named "HttpRequest".
  static std::unique_ptr<HttpRequestMac> Create();

  // Runs one exchange. 5 when the request cannot be built (bad URL, body not UTF-8), before any
  // connection; 7 when the request was cancelled; otherwise the status of the exchange. The
  // response of the attempt, with that status, is left in the request data, and the attempt's
  // error details are stored for the calling thread.
  int32_t Send() override;
  ~HttpRequestMac() override;
  void Cancel() override;

  // The request status of an HTTP status code (see HttpRequestStatus); 0 for codes not listed.
  static int32_t MapHttpStatusToRequestStatus(uint16_t httpStatus);

 private:
  HttpRequestMac() = default;

  // Guards the current session and, with it, the cancelled flag.
  std::mutex requestMutex_;
  HttpSession* currentSession_ = nullptr;
};

// Builders: empty pointer for an empty URL.
std::unique_ptr<HttpRequest> HttpRestConnectorForPost(const std::string& url, const NameValueList& headers,
                                                      const NameValueList& queryParameters, const std::string& body);
std::unique_ptr<HttpRequest> HttpRestConnectorForGet(const std::string& url, const NameValueList& headers,
                                                     const NameValueList& queryParameters, const std::string& body,
                                                     bool copyBody);
std::unique_ptr<HttpRequest> HttpRestConnectorForDelete(const std::string& url, const NameValueList& headers,
                                                        const NameValueList& queryParameters);

}  // namespace orvix::zyn::internal
