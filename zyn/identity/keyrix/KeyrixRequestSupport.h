// Small pieces shared by the identity-service client's requests.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "zyn/platform/env/OrvixEndpointConfig.h"
#include "zyn/platform/http/HttpRequest.h"

namespace orvix::zyn::internal {

// A form body: name "=" value joined by "&". Every value goes through the form encoder, so a
// value can never add fields of its own (JWTs and plain identifiers come out unchanged).
std::string BuildFormBody(std::initializer_list<std::pair<const char*, std::string>> fields);
// Sends `http` with the stored proxy credentials (when they can be read) and the identity
// service's 60-second time-out; the request status.
int32_t SendWithProxyCredentials(HttpRequest& http, HttpRestResponseData& response, int32_t retries);
// The endpoint table of the SDK configuration's environment.
std::unique_ptr<IOrvixEndpointConfig> EndpointConfig();
// Starts the helper tool's identity-status update.
void TriggerHelperStatusUpdate();
// Replaces what TriggerHelperStatusUpdate runs (empty: the helper tool's own update); tests count
// the updates without starting the tool. Returns the previous one.
std::function<void()> SetHelperStatusUpdater(std::function<void()> updater);

}  // namespace orvix::zyn::internal
