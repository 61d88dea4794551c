#include "zyn/platform/services/IngestService.h"

#include <mutex>
#include <utility>

namespace orvix::zyn {
namespace {

std::mutex& HooksMutex() {
  static std::mutex mutex;
  return mutex;
}

IngestServiceHooks& Hooks() {
  static IngestServiceHooks hooks;
  return hooks;
}

// A copy taken under the lock, so an entry point may replace the hooks while it runs.
IngestServiceHooks CurrentHooks() {
  std::lock_guard<std::mutex> lock(HooksMutex());
  return Hooks();
}

}  // namespace

IngestServiceHooks SetIngestServiceHooks(IngestServiceHooks hooks) {
  std::lock_guard<std::mutex> lock(HooksMutex());
  return std::exchange(Hooks(), std::move(hooks));
}

void InitIngestService() {
  if (auto init = CurrentHooks().init) init();
}

void ShutdownIngestService() {
  if (auto shutdown = CurrentHooks().shutdown) shutdown();
}

void SetIngestUserProfileInfo(const std::string& userProfile) {
  if (auto set = CurrentHooks().setUserProfile) set(userProfile);
}

}  // namespace orvix::zyn
