// The factory's accessors of the storage library's process-wide components, and their reset with
// the SDK.
#include "zyn/storage/factory/StorageComponents.h"

#include <cstdlib>
#include <mutex>

#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/storage/helper/ZynuHelper.h"
#include "zyn/storage/items/StorageManager.h"
#include "zyn/storage/runtime/InMemoryStorage.h"
#include "zyn/storage/sync/SyncManager.h"

namespace orvix::zyn {
namespace {

constexpr char kShutdownState[] = "SHUTDOWN_STATE";

struct SyncHolder {
  std::mutex mutex;
  std::shared_ptr<SyncManager> manager;
};

SyncHolder& Sync() {
  static SyncHolder* holder = new SyncHolder();  // lives as long as any thread may ask
  return *holder;
}

// Stops the worker outside the holder's lock: its last log lines may fetch the factory.
void ReleaseSyncManager() {
  std::shared_ptr<SyncManager> released;
  {
    std::lock_guard<std::mutex> lock(Sync().mutex);
    released = std::move(Sync().manager);
  }
  released.reset();
}

}  // namespace

void JoinStorageReset() {
  static std::once_flag once;
  std::call_once(once, [] {
    ZynLibFactory::AddResetHook([] {
      internal::ZynuHelper::ResetInstance();
      InMemoryStorage::GetInstance()->Reset();
      StorageManager::ClearCachedProxyCredentials();
      ReleaseSyncManager();
    });
  });
}

std::shared_ptr<internal::ZynuHelper> ZynLibFactory::GetZynuHelper() {
  JoinStorageReset();
  const SdkConfigContext* config = GetAppConfig();
  return internal::ZynuHelper::GetInstance(config == nullptr ? "" : config->GetAppId() + config->GetAppVersion());
}

InMemoryStorage* ZynLibFactory::GetRuntimeStore() {
  JoinStorageReset();
  return InMemoryStorage::GetInstance();
}

std::unique_ptr<StorageManager> ZynLibFactory::CreateStorageManager(int32_t) {
  JoinStorageReset();
  return std::make_unique<StorageManager>();
}

std::shared_ptr<SyncManager> ZynLibFactory::GetSyncManager() {
  JoinStorageReset();
  if (GetSdkState() == kShutdownState) return {};
  // The factory's own exit step is registered when it is first made, so this one, registered
  // later, runs first: the worker ends while logging still works.
  static std::once_flag exitStep;
  std::call_once(exitStep, [] { std::atexit(&ReleaseSyncManager); });
  std::lock_guard<std::mutex> lock(Sync().mutex);
  try {
    if (!Sync().manager) Sync().manager = std::make_shared<SyncManager>();
  } catch (...) {
    return {};  // no random source: nothing is kept, so the next call tries again
  }
  return Sync().manager;
}

void ZynLibFactory::StartSyncService() {
  SyncManager::Run();
  syncStarted_.store(true);
}

void ZynLibFactory::StopSyncService() {
  ReleaseSyncManager();
  syncStarted_.store(false);
}

}  // namespace orvix::zyn
