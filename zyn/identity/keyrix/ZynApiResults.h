// The typed answers of the SDK's sign-in operations: a status, the same status as an error code
// of the SDK's category, and a payload that may be absent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "zyn/platform/config/ZynStatusCode.h"

namespace orvix::zyn {

template <typename T>
struct APIStatusResult {
  APIStatusResult() = default;
  APIStatusResult(int32_t statusValue, std::shared_ptr<T> payloadValue)
      : status(statusValue),
        error(make_error_code(static_cast<ZynStatusCode>(statusValue))),
        payload(std::move(payloadValue)) {}

  int32_t status = 0;
  std::error_code error;
  std::shared_ptr<T> payload;
};

struct GetKeyrixAccessTokenApiResult {
  std::string tokenResponse;
  std::string jumpWorkflow;  // the jump workflow's descriptor, only with status 317
};

struct GetKeyrixContinueTokenApiResult {
  std::string continueResponse;
  std::string jumpWorkflow;
};

struct GetPrincipalApiResult {
  std::string deviceId;
  std::string deviceToken;
  std::string userId;
  std::string extra;  // always empty
};

struct ProcessAuthResultApiResult {
  std::string text;  // always empty
};

struct GetProxyCredentialsApiResult {
  std::string userName;
  std::string password;
};

struct StatusWithText {
  int32_t status = 0;
  std::string text;
};

// The client used for sign-in in the system browser. The secret is never logged.
struct ZynExternalBrowserAuthInfo {
  std::string clientId;
  std::string clientSecret;
  bool configured = false;
};

}  // namespace orvix::zyn
