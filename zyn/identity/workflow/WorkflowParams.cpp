#include "zyn/identity/workflow/WorkflowParams.h"

#include <mutex>
#include <utility>

namespace orvix::zyn {
namespace {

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
  return CurrentParams();
}

void SetWorkflowParams(std::shared_ptr<const ZynWorkflowParams> params) {
  std::lock_guard<std::mutex> lock(ParamsMutex());
  CurrentParams() = std::move(params);
}

std::string GetWorkflowLocale() {
  const std::shared_ptr<const ZynWorkflowParams> params = GetWorkflowParams();
  return params && !params->locale.empty() ? params->locale : std::string("en_US");
}

}  // namespace orvix::zyn
