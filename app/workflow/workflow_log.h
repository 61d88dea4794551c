// The module name and the shared log lines of the workflow's files.
#pragma once

#include <cstdint>

#include "app/context/app_log.h"

// Every line of the workflow is logged under this module name.
inline constexpr const char* kWorkflowModule = "WorkflowManager";

// The line written whenever the pending UI action changes.
inline void logUIActionSet(int32_t action) {
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_TRACE, nullptr,
         "WorkflowManager::setCurrentUIAction : Current UI action set to : %d", action);
}
