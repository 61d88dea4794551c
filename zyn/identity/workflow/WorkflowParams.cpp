/*
 * Holds the process-wide workflow parameters behind a mutex, as a shared pointer to const. Readers
 * therefore keep a snapshot that stays valid while another thread replaces it. The factory entry
 * points forward to the free functions and first register, once, a reset hook that clears the
 * parameters.
 */
#include "zyn/identity/workflow/WorkflowParams.h"

#include <mutex>
#include <utility>

#include "zyn/platform/factory/ZynLibFactory.h"

namespace orvix::zyn {
namespace {

// Function-local statics are created on first use, so callers running during static start-up still
// get a constructed mutex and pointer.
std::mutex& ParamsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const ZynWorkflowParams>& CurrentParams() {
  static std::shared_ptr<const ZynWorkflowParams> params;
  return params;
}

}  // namespace

std::shared_ptr<const ZynWorkflowParams> GetWorkflowParams() {
  std::lock_guard<std::mutex> lock(ParamsMutex());
  // The pointer is copied under the lock, so the caller's reference count keeps the parameters
  // alive after a later replacement.
  return CurrentParams();
}

void SetWorkflowParams(std::shared_ptr<const ZynWorkflowParams> params) {
  std::lock_guard<std::mutex> lock(ParamsMutex());
  CurrentParams() = std::move(params);
}

std::string GetWorkflowLocale() {
  const std::shared_ptr<const ZynWorkflowParams> params = GetWorkflowParams();
  // Parameters with locale "" give "en_US", and so does having no parameters at all.
  return params && !params->locale.empty() ? params->locale : std::string("en_US");
}

namespace {

// The factory owns the parameters: a reset drops them with it.
void JoinWorkflowParamsReset() {
  static std::once_flag once;
  // call_once adds the hook only once, however often the factory methods run.
  std::call_once(once, [] { ZynLibFactory::AddResetHook([] { SetWorkflowParams(nullptr); }); });
}

}  // namespace

std::shared_ptr<const ZynWorkflowParams> ZynLibFactory::GetWorkflowParams() {
  JoinWorkflowParamsReset();
  return orvix::zyn::GetWorkflowParams();
}

void ZynLibFactory::SetWorkflowParams(std::shared_ptr<const ZynWorkflowParams> params) {
  JoinWorkflowParamsReset();
  orvix::zyn::SetWorkflowParams(std::move(params));
  SetSdkState("WORKFLOW_STATE", false);
}

}  // namespace orvix::zyn
