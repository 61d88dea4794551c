// What the sign-in SDK wrapper needs of the SDK's controller, as an interface of its own so
// that the wrapper can be driven by a scripted controller; the default factory adapts the
// SDK's real controller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "zyn/core/ZynAppLibConfig.h"
#include "zyn/identity/keyrix/ZynApiResults.h"
#include "zyn/identity/workflow/WorkflowParams.h"
#include "zyn/identity/workflow/WorkflowResult.h"

// A notifier: the controller calls it, on one of its own threads, with the request id.
using ZynNotifier = std::function<void(unsigned long requestId)>;

// The proxy credentials the SDK stores.
struct ZynProxyCredentials {
  std::string userName;
  std::string password;
  bool saveOnDisk = false;
};

// Every status is an error code of the SDK's status category (orvix::zyn::ZynStatusCategory),
// value 0 meaning success.
class ZynControllerApi {
 public:
  virtual ~ZynControllerApi() = default;

  // Starts the profile initialisation; the profile notifier is called when it finishes (also
  // with an error status), the workflow notifier whenever a web workflow is needed.
  virtual void InitializeProfile(ZynNotifier profileNotifier, ZynNotifier workflowNotifier, unsigned value) = 0;
  // Sets locale, display name and version of web workflows and starts the sign-in watcher.
  virtual void ApplyWorkflowParams(const orvix::zyn::ZynWorkflowParams& params, bool startWatcher) = 0;
  // Starts the sign-in workflow: its descriptor comes through the workflow notifier, or the
  // profile notifier fires with a signed-in status when the user already is signed in.
  virtual void StartSignInWorkflow() = 0;
  // Requests the access token and the user's profile (the SDK-interface reference is always
  // empty here); the notifier is called when it finishes.
  virtual void GetKeyrixAccessToken(ZynNotifier notifier, ZynNotifier workflowNotifier, bool flag1, bool flag2) = 0;
  // The status and result (null on failure) of an access-token request.
  virtual std::pair<std::error_code, std::shared_ptr<orvix::zyn::GetKeyrixAccessTokenApiResult>>
  GetKeyrixAccessTokenResult(unsigned long requestId) = 0;
  // The status of a profile request.
  virtual std::error_code GetProfileResultStatus(unsigned long requestId) = 0;
  // The last workflow descriptor (JSON text) of a request; empty when none.
  virtual std::string GetWorkflowResult(unsigned long requestId) = 0;
  // Hands the SDK the result of a sign-in done outside it.
  virtual std::error_code ProcessAuthorizationResult(const orvix::zyn::WorkflowResult& result) = 0;
  // Resumes the request that waited for a web workflow; the profile notifier fires when it ends.
  virtual void ContinueRequestAfterWorkflow(const orvix::zyn::WorkflowResult& result) = 0;
  // Status and device id (status 503 when there is none).
  virtual std::pair<std::error_code, std::string> GetDeviceId() = 0;
  // The current user's GUID; empty when none.
  virtual std::string GetUserGuid() = 0;
  virtual bool IsDeviceTokenPresent() = 0;
  virtual std::error_code SetProxyCredentials(const std::string& userName, const std::string& password,
                                              bool saveOnDisk) = 0;
  // The stored proxy credentials, or null.
  virtual std::shared_ptr<ZynProxyCredentials> GetProxyCredentials() = 0;
};

using ZynControllerFactory = std::function<std::unique_ptr<ZynControllerApi>(const orvix::zyn::ZynAppLibConfig&)>;

// Makes the controller the wrapper uses: the installed factory, else the SDK's real one.
std::unique_ptr<ZynControllerApi> createZynController(const orvix::zyn::ZynAppLibConfig& config);
// Installs a factory (an empty one restores the SDK's real controller).
void setZynControllerFactory(ZynControllerFactory factory);
// An adapter over the SDK's real controller; null when it is not available in this build.
std::unique_ptr<ZynControllerApi> makeSdkZynController(const orvix::zyn::ZynAppLibConfig& config);
