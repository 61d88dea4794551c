/*
 * Keeps a mutex-guarded map from API name to an entry holding an event, the result text and the
 * status, so that a caller thread can block on a request while an SDK thread fills in its result.
 * The expected order is addElement, then starting the request, then waitForAPIEvent, then getData
 * and getError, and finally cleanResponse, which frees the event. Notifiers call setData and
 * setError before setEvent. Once the entry is removed, the setters find nothing and return false.
 * Every public method takes lock_ itself, while findLocked expects the caller to hold it.
 */
#include "signin-client/zyn_async_api_manager.h"

#include "app/context/app_log.h"
#include "foundation/threads/events.h"

namespace {

const char* const kModule = "ZynAsyncAPIManager";

void logInside(const char* operation, const std::string& api) {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside %s for API %s", operation, api.c_str());
}

}  // namespace

ZynAsyncAPIManager::ZynAsyncAPIManager() : lock_("LUDI.ZYN.API.MANAGER.LOCK.ID") {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "ZYNApiManager::ZYNApiManager");
}

ZynAsyncAPIManager::~ZynAsyncAPIManager() {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "ZYNApiManager::~ZYNApiManager");
  // The lock keeps setters from running while events are freed.
  ZUVUUtils::MutexLocker locker(&lock_);
  for (auto& [api, entry] : table_) {
    if (!entry.event) continue;
    // Each remaining event is signalled before it is freed, and its pointer is cleared so the
    // entry never holds a freed event. Entries with a null event are skipped.
    SetEvnt(entry.event);
    DestroyEvent(entry.event);
    entry.event = nullptr;
  }
  table_.clear();
}

bool ZynAsyncAPIManager::addElement(const std::string& api) {
  logInside("addElement", api);
  ZUVUUtils::MutexLocker locker(&lock_);
  // A duplicate name leaves the existing entry, its event and any stored result untouched.
  if (table_.count(api)) return false;
  ZynAPIResponseEntry entry;
  entry.event = CreateEvnt();
  // The event pointer moves into the map's entry, which from then on owns it until cleanResponse
  // or the destructor.
  table_.emplace(api, std::move(entry));
  return true;
}

bool ZynAsyncAPIManager::checkEntry(const std::string& api) {
  logInside("checkEntry", api);
  ZUVUUtils::MutexLocker locker(&lock_);
  return table_.count(api) != 0;
}

int ZynAsyncAPIManager::waitForAPIEvent(const std::string& api, int timeoutMs) {
  logInside("waitForAPIEvent", api);
  ZUVU_Event_t* event = nullptr;
  {
    ZUVUUtils::MutexLocker locker(&lock_);
    const ZynAPIResponseEntry* entry = findLocked(api);
    // An unknown name fails at once without waiting.
    if (!entry) return ZUVU_EVENT_FAILED;
    event = entry->event;
  }
  // Unlocked, so that notifiers can store and signal meanwhile; only this caller removes the
  // entry, so the event outlives the wait.
  return WaitforEvent(event, timeoutMs);
}

ZynAPIResponseEntry* ZynAsyncAPIManager::findLocked(const std::string& api) {
  auto it = table_.find(api);
  // std::map elements stay put until erased, so the pointer remains valid while the lock is held.
  return it == table_.end() ? nullptr : &it->second;
}

bool ZynAsyncAPIManager::setData(const std::string& api, const std::string& data) {
  logInside("setData", api);
  ZUVUUtils::MutexLocker locker(&lock_);
  ZynAPIResponseEntry* entry = findLocked(api);
  // Each call replaces the previously stored text.
  if (entry) entry->data = data;
  return entry != nullptr;
}

bool ZynAsyncAPIManager::setError(const std::string& api, const std::error_code& error) {
  logInside("setError", api);
  ZUVUUtils::MutexLocker locker(&lock_);
  ZynAPIResponseEntry* entry = findLocked(api);
  if (entry) entry->error = error;
  return entry != nullptr;
}

bool ZynAsyncAPIManager::setEvent(const std::string& api) {
  logInside("setEvent", api);
  ZUVUUtils::MutexLocker locker(&lock_);
  ZynAPIResponseEntry* entry = findLocked(api);
  // The event stays signalled, so a waitForAPIEvent that starts after this call still returns at
  // once.
  if (entry) SetEvnt(entry->event);
  return entry != nullptr;
}

std::string ZynAsyncAPIManager::getData(const std::string& api) {
  ZUVUUtils::MutexLocker locker(&lock_);
  const ZynAPIResponseEntry* entry = findLocked(api);
  // A copy is taken under the lock, so the caller's string cannot change under it.
  return entry ? entry->data : std::string();
}

std::error_code ZynAsyncAPIManager::getError(const std::string& api) {
  ZUVUUtils::MutexLocker locker(&lock_);
  const ZynAPIResponseEntry* entry = findLocked(api);
  return entry ? entry->error : std::error_code();
}

bool ZynAsyncAPIManager::cleanResponse(const std::string& api) {
  logInside("cleanResponse", api);
  ZUVUUtils::MutexLocker locker(&lock_);
  auto it = table_.find(api);
  if (it == table_.end()) return false;
  // The event is freed before the entry is erased, so a removed entry never leaves an event
  // behind.
  DestroyEvent(it->second.event);
  table_.erase(it);
  return true;
}
