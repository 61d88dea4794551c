/*
 * Each setter stores one field of the request record and returns the record, so calls chain as in
 * Build's SetMethod(...).SetUrl(...). GetMethodName turns the stored method into the verb that
 * Send sends.
 */
#include "zyn/platform/http/HttpRestData.h"

namespace orvix::zyn::internal {

HttpRestRequestData& HttpRestRequestData::SetMethod(int32_t method) {
  method_ = method;
  return *this;
}

HttpRestRequestData& HttpRestRequestData::SetUrl(const std::string& url) {
  url_ = url;
  return *this;
}

HttpRestRequestData& HttpRestRequestData::SetHeaders(const NameValueList& headers) {
  // Assigning a list to itself is skipped, so passing GetHeaders() back in leaves the list as it
  // is.
  if (&headers != &headers_) headers_ = headers;
  return *this;
}

HttpRestRequestData& HttpRestRequestData::SetBody(const std::string& body) {
  body_ = body;
  return *this;
}

HttpRestRequestData& HttpRestRequestData::SetQueryParameters(const NameValueList& parameters) {
  if (&parameters != &queryParameters_) queryParameters_ = parameters;
  return *this;
}

HttpRestRequestData& HttpRestRequestData::SetTimeout(int32_t seconds) {
  timeout_ = seconds;
  return *this;
}

HttpRestRequestData& HttpRestRequestData::SetResponse(const HttpRestResponseData& response) {
  response_ = response;
  return *this;
}

HttpRestRequestData& HttpRestRequestData::SetCopyBody(bool copy) {
  copyBody_ = copy;
  return *this;
}

HttpRestRequestData& HttpRestRequestData::SetProxyUserName(const std::string& name) {
  proxyUserName_ = name;
  return *this;
}

HttpRestRequestData& HttpRestRequestData::SetProxyPassword(const std::string& password) {
  proxyPassword_ = password;
  return *this;
}

HttpRestRequestData& HttpRestRequestData::SetMaxBodyBytes(uint64_t bytes) {
  maxBodyBytes_ = bytes;
  return *this;
}

std::string HttpRestRequestData::GetMethodName() const {
  switch (method_) {
    case kHttpPost:
      return "POST";
    case kHttpGet:
      return "GET";
    case kHttpPut:
      return "PUT";
    case kHttpDelete:
      return "DELETE";
    // kHttpMethodNotSet (255) and any other value give "UNKNOWN", which Send then sends as a
    // custom verb.
    default:
      return "UNKNOWN";
  }
}

}  // namespace orvix::zyn::internal
