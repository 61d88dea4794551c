// What the controller's source files share: the process-wide controller values and the
// telemetry calls of the controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "zyn/core/ZynControllerMapHandler.h"

namespace orvix::zyn::zyncontroller_detail {

inline constexpr char kComponent[] = "ZynController";

// One set per process, shared by every controller object.
struct ControllerGlobals {
  std::atomic<int32_t> state{0};
  std::mutex controllerMutex;  // ExecuteRequest, ApplyWorkflowParams, the step to state 3
  std::mutex checkMutex;       // the recurring check's wake times
};

ControllerGlobals& Globals();
const char* YesNo(bool value);

void ReportProfileEvent(int32_t subCategory, const ZynProfileStatusResult& answer, int32_t responseKind);
void ReportWorkflowEvent(int32_t subCategory, int32_t errorCode, const std::string& description, bool report,
                         bool special);

}  // namespace orvix::zyn::zyncontroller_detail
