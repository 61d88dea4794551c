#include "zyn/platform/logging/LogTargetBase.h"

namespace orvix::zyn {

LogTargetBase::LogTargetBase(const char* name) { SetName(name); }

bool LogTargetBase::SetName(const char* name) {
  if (name == nullptr) return false;
  name_ = name;
  return true;
}

void LogTargetBase::AddRegistration() {
  std::lock_guard<std::mutex> lock(registrationMutex_);
  ++registrationCount_;
}

void LogTargetBase::ReleaseRegistration() {
  std::lock_guard<std::mutex> lock(registrationMutex_);
  --registrationCount_;
}

}  // namespace orvix::zyn
