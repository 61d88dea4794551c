/*
 * Keeps one process-wide map from target name to target pointers under a shared mutex. addTarget
 * and removeTarget take it exclusively and keep each target's registration count in step with its
 * list entries; dispatch and targetCount take it shared, so many threads can log at once.
 */
#include "foundation/log/log_target_registry.h"

#include <algorithm>
#include <mutex>

#include "foundation/log/log_target_base.h"

namespace zuvu {

// A function-local static, so construction happens once even when threads race to the first call.
LogTargetRegistry& LogTargetRegistry::instance() {
  static LogTargetRegistry registry;
  return registry;
}

bool LogTargetRegistry::addTarget(LogTargetBase* target) {
  if (!target || !target->open()) return false;
  std::unique_lock lock(mutex_);
  auto& list = targets_[target->getName()];
  if (std::find(list.begin(), list.end(), target) == list.end()) {
    list.push_back(target);
    // The count rises only with a new list entry; adding a target that is already listed opens it
    // again yet returns true with the count unchanged.
    target->addRegistration();
  }
  return true;
}

bool LogTargetRegistry::removeTarget(LogTargetBase* target) {
  if (!target) return false;
  {
    std::unique_lock lock(mutex_);
    auto it = targets_.find(target->getName());
    if (it == targets_.end()) return true;
    auto& list = it->second;
    auto pos = std::find(list.begin(), list.end(), target);
    if (pos == list.end()) return false;
    target->removeRegistration();
    list.erase(pos);
    // Dropping the empty list makes the name unknown again to dispatch and targetCount.
    if (list.empty()) targets_.erase(it);
  }
  // Closed outside the lock: closing may itself log.
  return target->registrationCount() == 0 ? target->close() : true;
}

void LogTargetRegistry::dispatch(const char* targetName, int level, const char* c1, const char* c2, const char* c3,
                                 const char* c4, const char* context, const char* module, const char* format,
                                 va_list* args, uint64_t timeMs) {
  if (!targetName) return;
  std::shared_lock lock(mutex_);
  auto it = targets_.find(targetName);
  if (it == targets_.end()) return;
  for (LogTargetBase* target : it->second) {
    if (args) {
      va_list copy;
      // Each target gets its own copy, since a va_list read by one write cannot be read again by
      // the next.
      va_copy(copy, *args);
      target->write(level, c1, c2, c3, c4, context, module, format, &copy, timeMs, true);
      va_end(copy);
    } else {
      target->write(level, c1, c2, c3, c4, context, module, format, nullptr, timeMs, true);
    }
  }
}

size_t LogTargetRegistry::targetCount(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = targets_.find(name);
  return it == targets_.end() ? 0 : it->second.size();
}

}  // namespace zuvu
