/*
 * Builds the workflow result and result-event value objects, plus four mocked results. Each mocked
 * result is created lazily once and returned by reference from then on. A mocked result uses its
 * id as both id and instance id, version "1", type MOCKED_WORKFLOW and a fixed result URL.
 */
#include "zyn/identity/workflow/WorkflowResult.h"

#include <utility>

namespace orvix::zyn {
namespace {

constexpr char kMockedVersion[] = "1";
constexpr char kMockedType[] = "MOCKED_WORKFLOW";

// Never destroyed: the controller may still copy one during exit.
const WorkflowResult& Mocked(const char* id, const char* resultUrl) {
  // The id is passed twice, as both the id and the instance id.
  return *new WorkflowResult(id, id, kMockedVersion, kMockedType, resultUrl);
}

}  // namespace

WorkflowResultEvent::WorkflowResultEvent(int32_t code, int32_t kind, int32_t value, std::string text1,
                                         std::string text2, std::string text3)
    : code_(code),
      kind_(kind),
      value_(value),
      text1_(std::move(text1)),
      text2_(std::move(text2)),
      text3_(std::move(text3)) {}

WorkflowResult::WorkflowResult(std::string id, std::string instanceId, std::string version, std::string type,
                               std::string resultUrl)
    : id_(std::move(id)),
      instanceId_(std::move(instanceId)),
      version_(std::move(version)),
      type_(std::move(type)),
      resultUrl_(std::move(resultUrl)) {}

const WorkflowResult& DeviceTokenAddedResult() {
  // The function-local static is initialised once, and thread-safely under the C++11 rules, so
  // every call returns the same object.
  static const WorkflowResult& result =
      Mocked("device_token_added", "zyn_lib://workflow_result?error_code=device_token_added");
  return result;
}

const WorkflowResult& DeviceTokenInvalidatedResult() {
  // As with the others, only the first call allocates; later calls reuse the stored reference.
  static const WorkflowResult& result = Mocked(
      "device_token_invalidated", "zyn_lib://workflow_result?error_code=device_token_invalidated&invalidated_user=");
  return result;
}

const WorkflowResult& SignoutUserWithoutConfirmationResult() {
  static const WorkflowResult& result = Mocked("signout_user_without_confirmation",
                                               "zyn_lib://workflow_result?trigger_code=workflow_module_signout_action");
  return result;
}

// The id and the result URL are fixed texts; callers can compare against this object's fields but
// cannot change them through the const reference.
const WorkflowResult& SigninUserResult() {
  static const WorkflowResult& result =
      Mocked("signin_user", "zyn_lib://workflow_result?trigger_code=signin_menu_click");
  return result;
}

}  // namespace orvix::zyn
