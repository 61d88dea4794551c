// Maps a target name to the log targets registered under it, in registration order.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zuvu {

class LogTargetBase;

class LogTargetRegistry {
 public:
  // The process-wide registry, created on first use.
  static LogTargetRegistry& instance();

  // Opens the target (on every call) and appends it under its name unless already there.
  // False for null or when `open` fails.
  bool addTarget(LogTargetBase* target);
  // Unregisters once; closes the target when its count reaches 0. True when no list exists
  // for the name; false when the list does not hold the target.
  bool removeTarget(LogTargetBase* target);
  // Writes the entry to every target of the name, in registration order, with the lock taken.
  void dispatch(const char* targetName, int level, const char* c1, const char* c2, const char* c3, const char* c4,
                const char* context, const char* module, const char* format, va_list* args, uint64_t timeMs);

  // Number of targets under a name (0 when unknown).
  size_t targetCount(const std::string& name) const;

 private:
  LogTargetRegistry() = default;
  // Guards the map so owners may add or remove targets while other threads log.
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::vector<LogTargetBase*>> targets_;
};

}  // namespace zuvu
