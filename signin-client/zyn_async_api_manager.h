// Turns the sign-in SDK's asynchronous requests into blocking calls: one entry per outstanding
// request, keyed by a fixed API name, holding an event, the result text and the status. The
// caller registers the name, asks the controller and waits; the notifier, on an SDK thread,
// stores the result and signals.
#pragma once

#include <map>
#include <string>
#include <system_error>

#include "foundation/threads/mutex.h"

struct ZUVU_Event_t;

// The API names of the wrapper's blocking calls.
inline constexpr const char* kZynApiInitializeProfile = "InitializeProfile";
inline constexpr const char* kZynApiGetZUZUURL = "GetZUZUURL";
inline constexpr const char* kZynApiGetKeyrixProfile = "GetKeyrixProfile";
inline constexpr const char* kZynApiStoreDeviceToken = "StoreDeviceToken";

struct ZynAPIResponseEntry {
  ZUVU_Event_t* event = nullptr;  // owned; null when it could not be made
  std::string data;
  std::error_code error{0, std::system_category()};
};

class ZynAsyncAPIManager {
 public:
  ZynAsyncAPIManager();
  // Signals and frees the events of entries still registered; nobody may wait on them then.
  ~ZynAsyncAPIManager();
  ZynAsyncAPIManager(const ZynAsyncAPIManager&) = delete;
  ZynAsyncAPIManager& operator=(const ZynAsyncAPIManager&) = delete;

  // Registers the name with a new event; false (the entry untouched) when it already is.
  bool addElement(const std::string& api);
  bool checkEntry(const std::string& api);
  // Waits at most timeoutMs for the entry's event, with the table unlocked: 0 signalled
  // (at once when it was signalled before), 1 time-out, 2 error or no such entry.
  int waitForAPIEvent(const std::string& api, int timeoutMs);
  // Each false when the name is not registered, storing nothing.
  bool setData(const std::string& api, const std::string& data);
  bool setError(const std::string& api, const std::error_code& error);
  bool setEvent(const std::string& api);
  // Copies of the stored values; empty / zero when the name is not registered.
  std::string getData(const std::string& api);
  std::error_code getError(const std::string& api);
  // Frees the entry's event and removes the entry; false when the name is not registered.
  bool cleanResponse(const std::string& api);

 private:
  // The entry of a name, or null; the caller holds lock_.
  ZynAPIResponseEntry* findLocked(const std::string& api);

  std::map<std::string, ZynAPIResponseEntry> table_;
  ZUVUUtils::Mutex lock_;
};
