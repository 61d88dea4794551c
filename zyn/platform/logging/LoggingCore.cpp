/*
 * Holds one core per process in storage that is never freed, and maps each target name to a list
 * of distinct target pointers. AddTarget initializes a target before registering it. RemoveTarget
 * counts its registrations down, closes it when the count reaches zero, and deletes it. Dispatch
 * and DispatchHeader look up the component's list and call its targets in registration order.
 */
#include "zyn/platform/logging/LoggingCore.h"

#include <algorithm>

#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogTargetBase.h"

namespace orvix::zyn {
namespace {

// Never destroyed, so a log call late in process exit still finds valid (empty) storage.
std::shared_ptr<LoggingCore>& Instance() {
  // The heap pointer is never deleted, so no static destructor runs on it at exit.
  static auto* instance = new std::shared_ptr<LoggingCore>();
  return *instance;
}

}  // namespace

std::shared_ptr<LoggingCore> LoggingCore::GetInstance() {
  std::shared_ptr<LoggingCore>& instance = Instance();
  // After ReleaseInstance the pointer is empty, so the next call builds a new core.
  if (!instance) instance.reset(new LoggingCore());
  return instance;
}

// Only this reference goes; loggers holding copies keep the old core until they are destroyed.
void LoggingCore::ReleaseInstance() { Instance().reset(); }

LoggingCore::~LoggingCore() {
  // The shutdown state is entered before any target is closed.
  ZynLibFactory::EnterShutdownState();
  Clear();
}

bool LoggingCore::AddTarget(LogTargetBase* target) {
  // Initialize runs even for a target that is already registered.
  if (target == nullptr || !target->Initialize()) return false;
  auto found = targets_.find(target->GetName());
  if (found == targets_.end()) {
    target->AddRegistration();
    targets_.emplace(target->GetName(), std::vector<LogTargetBase*>{target});
    return true;
  }
  std::vector<LogTargetBase*>& list = found->second;
  // Adding the same pointer twice under one name neither counts nor lists it again, yet still
  // returns true.
  if (std::find(list.begin(), list.end(), target) == list.end()) {
    target->AddRegistration();
    list.push_back(target);
  }
  return true;
}

bool LoggingCore::RemoveTarget(LogTargetBase* target) {
  if (target == nullptr) return false;
  auto found = targets_.find(target->GetName());
  if (found == targets_.end()) return true;
  std::vector<LogTargetBase*>& list = found->second;
  auto position = std::find(list.begin(), list.end(), target);
  if (position == list.end()) return false;
  target->ReleaseRegistration();
  // While other registrations remain, Close is skipped and the result is true.
  const bool result = target->GetRegistrationCount() == 0 ? target->Close() : true;
  // The pointer leaves the list before it is deleted, so the list never holds a freed target.
  list.erase(position);
  delete target;
  return result;
}

void LoggingCore::Clear() {
  try {
    for (auto& entry : targets_) {
      // RemoveTarget erases from entry.second, so the loop walks a copy. Emptied entries stay in
      // the map.
      const std::vector<LogTargetBase*> copy = entry.second;
      for (LogTargetBase* target : copy) RemoveTarget(target);
    }
  } catch (...) {
    // A failing target ends the clearing; the caller is a destructor.
  }
}

const std::vector<LogTargetBase*>* LoggingCore::TargetsOf(const char* component) const {
  // A null component has no targets, so nothing is dispatched for it.
  if (component == nullptr) return nullptr;
  auto found = targets_.find(component);
  return found == targets_.end() ? nullptr : &found->second;
}

void LoggingCore::Dispatch(const char* component, int32_t level, const std::string& sessionId,
                           const std::string& productTag, const std::string& libraryTag,
                           const std::string& subComponent, const char* errorId, const char* extraText,
                           const char* format, va_list args, int64_t timeMs) {
  const std::vector<LogTargetBase*>* list = TargetsOf(component);
  if (list == nullptr) return;
  for (LogTargetBase* target : *list) {
    // Formatting consumes the list, so every target gets a fresh copy.
    va_list copy;
    va_copy(copy, args);
    target->Write(level, sessionId, productTag, libraryTag, subComponent, errorId, extraText, format, copy, timeMs);
    va_end(copy);
  }
}

void LoggingCore::DispatchHeader(const char* component, const std::string& sessionId, const char* codecId,
                                 const char* deviceId, const char* osUserId, const char* extraValue) {
  const std::vector<LogTargetBase*>* list = TargetsOf(component);
  if (list == nullptr) return;
  // Each target's header result is ignored.
  for (LogTargetBase* target : *list) target->WriteHeader(sessionId, codecId, deviceId, osUserId, extraValue);
}

}  // namespace orvix::zyn
