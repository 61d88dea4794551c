// The feature-flag manager's construction, queries and tasks.
#include "zyn/identity/feature/ZynFeatureManager.h"

#include <json/json.h>

#include <limits>
#include <utility>

#include "zyn/identity/feature/FeatureFlagNames.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/threads/ThreadWrapper.h"

namespace orvix::zyn::internal {
namespace {

using namespace feature_names;

// Task names passed to RunAsync.
constexpr char kFetchTaskName[] = "FetchFeatureFlags";
constexpr char kUpdateTaskName[] = "UpdateFeatureFlags";

// Saturating signed arithmetic: a ttl far in the future stays fresh instead of wrapping.
int64_t SaturatingMultiply(int64_t a, int64_t b) {
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  // Overflow means the true product is beyond the range; its sign is negative when exactly one
  // factor is, e.g. a ttl of 2^62 seconds times 1000 clamps to max.
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition can overflow only when both operands share a sign, so b's sign picks the bound.
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t SaturatingSubtract(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // a minus a positive b can only fall below min; minus a negative b, only rise above max.
  return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace

// enabled_ starts true; the preference turns it off before any load, so a disabled manager never
// reads the file and its snapshot stays empty.
ZynFeatureManager::ZynFeatureManager() {
  if (ZynOSUtils::IsFeatureFlagsDisabledByPreference()) {
    enabled_ = false;
    ZynLog(kComponent, kLogInfo, nullptr, "Feature flags are switched off by the machine preference");
  }
  if (enabled_ && LoadLocalFlags() == kFlagFileSuccess) RebuildFlagMap();
  SnapshotStartupFlags();
}

ZynFeatureManager::~ZynFeatureManager() { StopTasks(); }

// Chooses between the start-up snapshot and the current map under the same lock.
bool ZynFeatureManager::HasFlag(const std::string& name, bool fromStartupSnapshot) {
  std::lock_guard<std::mutex> lock(flagMapMutex_);
  const auto& flags = fromStartupSnapshot ? startupFlags_ : currentFlags_;
  return flags.find(name) != flags.end();
}

std::string ZynFeatureManager::GetFlagValue(const std::string& name, bool fromStartupSnapshot) {
  std::lock_guard<std::mutex> lock(flagMapMutex_);
  const auto& flags = fromStartupSnapshot ? startupFlags_ : currentFlags_;
  const auto found = flags.find(name);
  return found == flags.end() ? std::string() : found->second;
}

// Only an exact match with kOnValue counts; an absent flag reads as empty and so as false.
bool ZynFeatureManager::IsFlagEnabled(const std::string& name, bool fromStartupSnapshot) {
  return GetFlagValue(name, fromStartupSnapshot) == kOnValue;
}

void ZynFeatureManager::SnapshotStartupFlags() {
  std::lock_guard<std::mutex> lock(flagMapMutex_);
  // Merges into the snapshot instead of replacing it; with the constructor as the only caller, it
  // holds the flags loaded at construction.
  for (const auto& [name, value] : currentFlags_) startupFlags_[name] = value;
}

void ZynFeatureManager::SetCurrentFlag(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(flagMapMutex_);
  currentFlags_[name] = value;
}

void ZynFeatureManager::FetchFlagsAsync(bool force) {
  std::lock_guard<std::mutex> lock(taskMutex_);
  // One fetch per manager: the future is never emptied again.
  if (fetchFuture_.valid() || stopping_) return;
  // The task captures this; the destructor's StopTasks waits for it before the members go away.
  fetchFuture_ = ThreadWrapper::RunAsync(
      [this, force] {
        const int result = FetchFlags(force);
        ZynLog(kComponent, kLogInfo, nullptr, "Feature flag fetch ended with %d", result);
      },
      kFetchTaskName);
}

int ZynFeatureManager::FetchFlags(bool force) {
  if (!enabled_) return kFeatureFetchDisabled;
  try {
    // Forced or stale: ask the service; fresh: only reload the file. The catch also covers JSON
    // errors thrown by AreFlagsFresh.
    if (force || !AreFlagsFresh()) return FetchFlagsFromServer();
    UpdateFlagsFromFs();
    return kFeatureFetchReloaded;
  } catch (...) {
    return kFeatureFetchException;
  }
}

// Example: ttl 3600 and created 1,000,000 expire at 4,600,000 ms; at now 4,599,999 the difference
// is 1, so fresh. Missing members read as 0, which is never fresh for a positive now; a non-object
// or empty document is stale.
bool ZynFeatureManager::AreFlagsFresh() {
  int64_t ttl = 0;
  int64_t created = 0;
  {
    std::lock_guard<std::mutex> lock(documentMutex_);
    if (!document_.isObject() || document_.empty()) return false;
    ttl = document_.get(kTtlMember, 0).asInt64();
    created = document_.get(kCreationTimestampMember, 0).asInt64();
  }
  // A clock value beyond int64 is clamped, so the subtraction stays signed.
  const uint64_t nowMs = GetCurrentTimeMs(0);
  const int64_t now = nowMs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                          ? std::numeric_limits<int64_t>::max()
                          : static_cast<int64_t>(nowMs);
  return SaturatingSubtract(SaturatingAdd(SaturatingMultiply(ttl, 1000), created), now) > 0;
}

// Starts the new reload first, then records it as the latest under the task lock; the replaced
// reload's future is dropped outside the lock.
void ZynFeatureManager::UpdateFeatureFlagsFromFsAsync() {
  std::shared_future<void> next = ThreadWrapper::RunAsync(
                                      [this] {
                                        const bool rebuilt = UpdateFlagsFromFs();
                                        ZynLog(kComponent, kLogInfo, nullptr,
                                               "Feature flags reloaded from the file: %d", rebuilt ? 1 : 0);
                                      },
                                      kUpdateTaskName)
                                      .share();
  std::shared_future<void> previous;
  {
    // Swapped under the task lock, so that StopTasks never waits on a future being replaced.
    std::lock_guard<std::mutex> lock(taskMutex_);
    previous = std::exchange(updateFuture_, std::move(next));
  }
  // Releasing the last copy of the previous reload waits for it to end.
  previous = {};
}

bool ZynFeatureManager::UpdateFlagsFromFs() {
  // Rebuilds only after a successful load, so a missing or bad file keeps the current map.
  if (enabled_ && LoadLocalFlags() == kFlagFileSuccess) return RebuildFlagMap();
  return false;
}

// Waits for the fetch while holding the task lock, so no fetch can start meanwhile. The latest
// reload is copied and waited on outside the lock, so a concurrent swap of updateFuture_ is not
// blocked; only the reload current at that moment is waited on.
void ZynFeatureManager::StopTasks() {
  std::shared_future<void> update;
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    stopping_ = true;
    if (fetchFuture_.valid()) fetchFuture_.wait();
    update = updateFuture_;
  }
  if (update.valid()) update.wait();
}

}  // namespace orvix::zyn::internal
