// Keeps the file store's copies of the SDK's items in step with the keychain while both stores
// are in use. It records which items need a look, runs one worker ("RecurringSync") that compares
// each such item's times in the two stores and then copies the keychain value into the file store
// or removes the stale copy, and tells the router whether an item's file copy can be trusted.
// Every process that shares the stores has its own; a lock file per item keeps their actions on
// one item apart. The factory holds the process's one instance.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "zyn/storage/common/SecureStorageStatus.h"

namespace orvix::zyn {

class SyncManager {
 public:
  // What a comparison asks for.
  enum SyncAction : int32_t { kSyncNothing = 0, kSyncCopyToFileStore = 1, kSyncRemoveFromFileStore = 2 };

  // The periodic pass comes this long after the last one (plus a drawn jitter).
  static constexpr std::chrono::seconds kPassInterval{900};
  // Operation kinds of the reports: a comparison, an action.
  static constexpr int32_t kReportCompare = 7;
  static constexpr int32_t kReportSync = 8;
  // Tries of an item's sync lock, this far apart.
  static constexpr uint64_t kSyncLockTries = 1000;
  static constexpr std::chrono::microseconds kSyncLockPause{1000};

  SyncManager();
  // Stops the worker and waits for its end; a worker in its long wait ends at once.
  ~SyncManager();
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // Starts the worker when both stores are in use; true when one runs (also when it already did).
  bool StartSyncService();
  // The five items every pass looks at, with their service names for the environment.
  void BuildSyncItemList();
  // Marks every listed item to do; unless `quiet`, wakes the worker.
  void ScheduleSync(bool quiet);
  // Compares the item's times in the two stores; 0 with `action`, or the failing read's status.
  SecureStorageStatus CompareItem(const std::string& service, const std::string& key, SyncAction& action);
  // Compares and acts on one item under its sync lock: 0 or 8 when done, else the failure. A copy
  // whose time calls it in step is still rewritten when it does not hold the keychain's value.
  SecureStorageStatus SyncItem(const std::string& service, const std::string& key);
  // The worker's body.
  void RunSyncLoop();
  // One item telemetry event for a status other than 0 and 8.
  void ReportSyncStatus(const std::string& key, SecureStorageStatus status, int32_t operationKind,
                        int64_t osError, const std::string& extraText);

  // The instance side of the static entries below.
  bool IsServiceRunning() const;
  void NoteChange(const std::string& key, const std::string& service);
  bool ItemState(const std::string& service, const std::string& key);
  void ResyncItems();

  // The static entries work on the process's instance and do nothing (false) without one, as
  // while the SDK shuts down.

  // Starts the service, then lists and schedules its items (the first pass begins at once).
  static void Run();
  static bool IsRunning();
  // Marks the item to do (a non-empty `service` is remembered for it) while the service runs.
  static void NoteItemChange(const std::string& key, const std::string& service);
  // Whether the item's file copy is in step: a fresh comparison for an item last found in step.
  static bool GetItemState(const std::string& service, const std::string& key);
  // Marks the signed-in user's items to do.
  static void ResyncUserItems();

  // For diagnostics and tests: passes so far (wrapping before 2^31 - 1), workers started, wake-up
  // signals sent to the worker.
  int32_t GetPassCount() const { return passCount_.load(); }
  void SetPassCount(int32_t count) { passCount_.store(count); }
  int32_t GetWorkerStarts() const { return workerStarts_.load(); }
  uint64_t GetWakeSignals() const;

 private:
  // Wakes the worker; itemsLock_ held.
  void WakeWorkerLocked(bool all);
  static bool BothStoresInUse();
  // Whether the file store's copy of the item reads back as `value`.
  static bool CopyHolds(const std::string& service, const std::string& key, const std::string& value);

  std::random_device randomDevice_;
  std::mt19937 randomEngine_;
  std::uniform_int_distribution<int32_t> jitter_{1, 10000};
  std::chrono::steady_clock::time_point deadline_{};
  mutable std::mutex stateLock_;
  mutable std::mutex itemsLock_;
  std::map<std::string, bool> pending_;
  std::map<std::string, bool> synced_;
  std::map<std::string, std::string> services_;
  std::list<std::string> scheduleList_;
  int32_t environment_ = 5;
  std::condition_variable wakeUp_;
  uint64_t wakeSignals_ = 0;  // itemsLock_
  std::atomic<bool> stopFlag_{false};
  std::atomic<bool> runningFlag_{false};
  std::future<void> worker_;
  std::atomic<int32_t> passCount_{0};
  std::atomic<int32_t> workerStarts_{0};
};

}  // namespace orvix::zyn
