// The wrapper's controller interface over the sign-in SDK's own controller.
#include <memory>

#include "signin-client/zyn_controller_api.h"
#include "zyn/core/ZynController.h"

namespace {

using orvix::zyn::ZynController;

// Forwards each interface call to an owned SDK controller. It turns the SDK's result structs into
// the interface's pairs, error codes and credentials, and adds no locking or state of its own.
class SdkZynController : public ZynControllerApi {
 public:
  // The SDK controller is built from the config and lives exactly as long as this adapter.
  explicit SdkZynController(const orvix::zyn::ZynAppLibConfig& config) : controller_(config) {}

  void InitializeProfile(ZynNotifier profileNotifier, ZynNotifier workflowNotifier, unsigned value) override {
    controller_.InitializeProfile(std::move(profileNotifier), std::move(workflowNotifier), value);
  }
  void ApplyWorkflowParams(const orvix::zyn::ZynWorkflowParams& params, bool startWatcher) override {
    controller_.ApplyWorkflowParams(params, startWatcher);
  }
  void StartSignInWorkflow() override { controller_.StartSignInWorkflow(); }
  void GetKeyrixAccessToken(ZynNotifier notifier, ZynNotifier workflowNotifier, bool flag1, bool flag2) override {
    // The trailing empty braces are the SDK-interface reference that this interface always leaves
    // empty.
    controller_.GetKeyrixAccessToken(std::move(notifier), std::move(workflowNotifier), flag1, flag2, {});
  }
  std::pair<std::error_code, std::shared_ptr<orvix::zyn::GetKeyrixAccessTokenApiResult>> GetKeyrixAccessTokenResult(
      unsigned long requestId) override {
    orvix::zyn::AccessTokenStatusResult result = controller_.GetKeyrixAccessTokenResult(requestId);
    // The combined result is split into its status and payload; the payload may be null when the
    // request failed.
    return {result.error, result.payload};
  }
  std::error_code GetProfileResultStatus(unsigned long requestId) override {
    return controller_.GetProfileResultStatus(requestId).error;
  }
  std::string GetWorkflowResult(unsigned long requestId) override { return controller_.GetWorkflowResult(requestId); }
  std::error_code ProcessAuthorizationResult(const orvix::zyn::WorkflowResult& result) override {
    return controller_.ProcessAuthorizationResult(result).error;
  }
  void ContinueRequestAfterWorkflow(const orvix::zyn::WorkflowResult& result) override {
    controller_.ContinueRequestAfterWorkflow(result);
  }
  std::pair<std::error_code, std::string> GetDeviceId() override {
    const orvix::zyn::StatusWithText answer = controller_.GetDeviceId();
    // The raw numeric status goes through the SDK's status enum into its category, so a value of 0
    // reads as success to callers.
    return {orvix::zyn::make_error_code(static_cast<orvix::zyn::ZynStatusCode>(answer.status)), answer.text};
  }
  std::string GetUserGuid() override { return controller_.GetUserGuid(); }
  bool IsDeviceTokenPresent() override { return controller_.IsDeviceTokenPresent(); }
  std::error_code SetProxyCredentials(const std::string& userName, const std::string& password,
                                      bool saveOnDisk) override {
    return controller_.SetProxyCredentials(userName, password, saveOnDisk);
  }
  std::shared_ptr<ZynProxyCredentials> GetProxyCredentials() override {
    const auto answer = controller_.GetProxyCredentials();
    // A nonzero status and a missing payload both give null, so callers cannot tell the two apart.
    if (answer.status != 0 || !answer.payload) return nullptr;
    // Only the name and password come from the SDK's answer; saveOnDisk is always reported as
    // false.
    return std::make_shared<ZynProxyCredentials>(
        ZynProxyCredentials{answer.payload->userName, answer.payload->password, false});
  }

 private:
  ZynController controller_;
};

}  // namespace

std::unique_ptr<ZynControllerApi> makeSdkZynController(const orvix::zyn::ZynAppLibConfig& config) {
  return std::make_unique<SdkZynController>(config);
}
