#include "foundation/log/log_target_base.h"

namespace zuvu {

LogTargetBase::LogTargetBase() { setLogLevel(30); }

bool LogTargetBase::setName(const char* name) {
  if (!name) return false;
  name_ = name;
  return true;
}

void LogTargetBase::addRegistration() {
  std::lock_guard<std::mutex> l(countMutex_);
  ++registrationCount_;
}

void LogTargetBase::removeRegistration() {
  std::lock_guard<std::mutex> l(countMutex_);
  --registrationCount_;
}

}  // namespace zuvu
