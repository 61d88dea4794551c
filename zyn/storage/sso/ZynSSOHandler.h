// The process's listener for the notification files through which the family's applications
// announce sign-in, sign-out, new device tokens, an active identity-service session and fresh
// feature flags. A file watcher runs on a thread of its own; each recognised word becomes a
// coalesced, delayed auth-state check of the controller, a call of its change callback, or a
// reload of the feature flags.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zyn/platform/os/ZynFileWatcher.h"

namespace orvix::zyn::internal {

// Why the controller checks its sign-in state.
enum AuthCheckTrigger : int32_t {
  kAuthCheckCredentialsInvalid = 1,  // the controller's own operations
  kAuthCheckSignOutAnnounced = 2,
  kAuthCheckSignInAnnounced = 3,
  kAuthCheckNewDeviceToken = 4,
};

class ZynSSOHandler : public std::enable_shared_from_this<ZynSSOHandler> {
 public:
  using TriggerCallback = std::function<void(AuthCheckTrigger)>;
  using ChangeCallback = std::function<void()>;

  // Stops the current handler (when it runs) and makes a new one the process's current handler.
  static std::shared_ptr<ZynSSOHandler> GetInstance(TriggerCallback triggerCallback, ChangeCallback changeCallback);

  // Starts the watcher thread when the sign-in notification file is known; the handler runs from
  // here on in any case.
  void StartWatching();
  // Ends the watcher thread, drops a pending delayed call and waits for trigger and change
  // callbacks still running (except one calling Stop itself).
  void Stop();

  // The watcher thread's body; returns when the watch loop ends.
  void StartSSOFileWatcher();
  // Acts on an event word; false for any other text.
  bool ProcessSSOFileData(const std::string& text);
  // Schedules a coalesced call of the trigger callback.
  void CallbackAsync(AuthCheckTrigger trigger, uint32_t delaySeconds);
  // The file watcher's content callback.
  void OnFileContent(ZynFileWatcher::ZynFileWatcher_Status status, std::string& text);

  bool IsStopped() const { return stopped_.load(); }

  ~ZynSSOHandler();
  ZynSSOHandler(const ZynSSOHandler&) = delete;
  ZynSSOHandler& operator=(const ZynSSOHandler&) = delete;

 private:
  ZynSSOHandler(TriggerCallback triggerCallback, ChangeCallback changeCallback);

  // The delayed call's thread body.
  static void RunDelayedCall(const std::shared_ptr<ZynSSOHandler>& handler);
  // Starts the change callback on a detached thread; `line` is logged before the call.
  void CallChangeCallbackAsync(int line);
  // Runs `call` unless the handler stopped, counted so Stop can wait for it.
  bool RunCallback(const std::function<void()>& call);
  // Ends the watcher thread and waits for it (not from that thread itself).
  void EndWatcherThread();

  std::future<void> watcherThread_;
  std::thread::id watcherThreadId_;
  std::mutex watcherMutex_;  // guards fileWatcher_ and the watcher thread's start against Stop
  std::shared_ptr<ZynFileWatcher> fileWatcher_;
  std::atomic<int64_t> lastSignInFileTime_{0};
  std::atomic<int64_t> lastStatusFileTime_{0};
  std::string signInFilePath_;
  std::string statusFilePath_;
  std::string featureFlagFilePath_;
  std::atomic<bool> stopped_{true};
  const TriggerCallback triggerCallback_;
  const ChangeCallback changeCallback_;

  // Callbacks in progress, by thread, so Stop can wait for them.
  std::mutex callbackMutex_;
  std::condition_variable callbackEnded_;
  std::vector<std::thread::id> callbackThreads_;
};

}  // namespace orvix::zyn::internal
