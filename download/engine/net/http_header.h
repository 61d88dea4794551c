// One request header field, as the HTTP layer adds it to every request.
#pragma once

#include <string>

namespace zure {

class HTTPHeader {
 public:
  HTTPHeader() = default;
  HTTPHeader(std::string name, std::string value) : headerName_(std::move(name)), headerValue_(std::move(value)) {}

  const std::string& headerName() const { return headerName_; }
  void setHeaderName(const std::string& name) { headerName_ = name; }
  const std::string& headerValue() const { return headerValue_; }
  void setHeaderValue(const std::string& value) { headerValue_ = value; }

 private:
  std::string headerName_;
  std::string headerValue_;
};

}  // namespace zure
