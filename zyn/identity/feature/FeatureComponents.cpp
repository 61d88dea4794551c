// The factory's accessor of the process-wide feature-flag manager, its release with the SDK, and
// the free functions that reach the manager through it.
#include <cstdlib>
#include <memory>
#include <mutex>

#include "zyn/identity/feature/FeatureFlagNames.h"
#include "zyn/identity/feature/ZynFeatureManager.h"
#include "zyn/identity/principal/PrincipalComponents.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/services/FeatureFlagValues.h"

namespace orvix::zyn {
namespace {

using namespace feature_names;

constexpr char kShutdownState[] = "SHUTDOWN_STATE";
constexpr char kNoManagerVersion[] = "0.0";

struct ManagerHolder {
  std::mutex mutex;
  std::shared_ptr<internal::ZynFeatureManager> manager;
};

ManagerHolder& Holder() {
  static auto* holder = new ManagerHolder();  // lives as long as any thread may ask
  return *holder;
}

// Set on the thread that is constructing the manager: a flag query made from inside the
// construction (a telemetry sink reading its block rules, say) finds no manager yet instead of
// locking the holder a second time.
thread_local bool constructingManager = false;

// Stops the tasks outside the holder's lock: their last log lines and queries reach the factory.
void ReleaseFeatureManager() {
  std::shared_ptr<internal::ZynFeatureManager> released;
  {
    std::lock_guard<std::mutex> lock(Holder().mutex);
    released = std::move(Holder().manager);
  }
  released.reset();
}

void JoinFeatureReset() {
  static std::once_flag once;
  std::call_once(once, [] {
    ZynLibFactory::AddResetHook(&ReleaseFeatureManager);
    // The factory's own exit step is registered when it is first made, so this one, registered
    // later, runs first: the tasks end while logging still works.
    std::atexit(&ReleaseFeatureManager);
  });
}

std::shared_ptr<internal::ZynFeatureManager> CurrentManager() {
  return ZynLibFactory::GetInstance()->GetFeatureManager();
}

}  // namespace

std::shared_ptr<internal::ZynFeatureManager> ZynLibFactory::GetFeatureManager() {
  if (GetSdkState() == kShutdownState || constructingManager) return {};
  JoinFeatureReset();
  JoinPrincipalComponents();
  static std::once_flag seams;
  std::call_once(seams, &InstallFeatureFlagSeams);
  std::lock_guard<std::mutex> lock(Holder().mutex);
  if (!Holder().manager) {
    constructingManager = true;
    try {
      Holder().manager = std::make_shared<internal::ZynFeatureManager>();
    } catch (...) {
      // Nothing is kept, so that the next call tries again.
    }
    constructingManager = false;
  }
  return Holder().manager;
}

void InstallFeatureFlagSeams() {
  SetFeatureFlagValueReader(
      [](const std::string& name, const std::string&, std::string& value, int snapshot) {
        const auto manager = CurrentManager();
        const bool fromStartupSnapshot = snapshot == kStartupFlags;
        if (!manager || !manager->HasFlag(name, fromStartupSnapshot)) return false;
        value = manager->GetFlagValue(name, fromStartupSnapshot);
        return true;
      });
  SetFeatureFlagReloader([] {
    if (const auto manager = CurrentManager()) manager->UpdateFeatureFlagsFromFsAsync();
  });
}

std::string GetFeatureFlagsVersion() {
  const auto manager = CurrentManager();
  return manager ? manager->GetFlagValue(kVersionFlag, false) : kNoManagerVersion;
}

void StopFeatureFlagTasks() {
  if (const auto manager = CurrentManager()) manager->StopTasks();
}

}  // namespace orvix::zyn
