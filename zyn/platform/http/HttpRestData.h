// The two records of every HTTP exchange of the SDK: what to send (HttpRestRequestData, carrying the
// response of its last exchange) and how the exchange ended (HttpRestResponseData). Plain values.
#pragma once

#include <cstdint>
#include <string>

#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/services/ErrorDetails.h"

namespace orvix::zyn::internal {

struct HttpRestResponseData {
  int32_t requestStatus = 16;   // an HttpRequestStatus; 16 while not set
  int16_t httpStatusCode = -1;  // -1 (65535 unsigned) while no response has arrived
  NameValueList headers;
  std::string body;             // exactly as received, zero bytes included
  std::string bodyCopy;         // the body again when the request asked for a copy
  ErrorDetailList errorDetails;  // URL-loading errors of the exchange
};

// Request methods.
enum HttpMethod : int32_t {
  kHttpPost = 0,
  kHttpGet = 1,
  kHttpPut = 2,
  kHttpDelete = 3,
  kHttpMethodNotSet = 255,
};

// The most response body bytes (after unpacking) a request keeps when it names no bound of its own:
// the SDK's answers (tokens, profile, workflows, delegation, uploads, telemetry) are small.
inline constexpr uint64_t kHttpDefaultMaxBodyBytes = 1u << 20;

class HttpRestRequestData {
 public:
  HttpRestRequestData& SetMethod(int32_t method);
  HttpRestRequestData& SetUrl(const std::string& url);
  // Replace the whole list.
  HttpRestRequestData& SetHeaders(const NameValueList& headers);
  HttpRestRequestData& SetBody(const std::string& body);
  HttpRestRequestData& SetQueryParameters(const NameValueList& parameters);
  HttpRestRequestData& SetTimeout(int32_t seconds);
  HttpRestRequestData& SetResponse(const HttpRestResponseData& response);
  HttpRestRequestData& SetCopyBody(bool copy);
  HttpRestRequestData& SetProxyUserName(const std::string& name);
  HttpRestRequestData& SetProxyPassword(const std::string& password);
  // A larger answer ends the exchange as a network failure (3) with no body.
  HttpRestRequestData& SetMaxBodyBytes(uint64_t bytes);

  const std::string& GetUrl() const { return url_; }
  const NameValueList& GetHeaders() const { return headers_; }
  const std::string& GetBody() const { return body_; }
  const NameValueList& GetQueryParameters() const { return queryParameters_; }
  int32_t GetTimeout() const { return timeout_; }
  HttpRestResponseData& GetResponse() { return response_; }
  const HttpRestResponseData& GetResponse() const { return response_; }
  bool GetCopyBody() const { return copyBody_; }
  const std::string& GetProxyUserName() const { return proxyUserName_; }
  const std::string& GetProxyPassword() const { return proxyPassword_; }
  uint64_t GetMaxBodyBytes() const { return maxBodyBytes_; }

  // "POST", "GET", "PUT", "DELETE" for 0-3; "UNKNOWN" for anything else.
  std::string GetMethodName() const;

 private:
  int32_t method_ = kHttpMethodNotSet;
  std::string url_;  // without its query part
  NameValueList headers_;
  std::string body_;
  NameValueList queryParameters_;
  int32_t timeout_ = 60;  // seconds
  HttpRestResponseData response_;
  bool copyBody_ = false;
  std::string proxyUserName_;
  std::string proxyPassword_;
  uint64_t maxBodyBytes_ = kHttpDefaultMaxBodyBytes;
};

}  // namespace orvix::zyn::internal
