#include "zyn/storage/sso/ZynSSOHandler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "compat/platform/clock.h"
#include "compat/platform/no_links.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/files/UniqueFd.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/services/FeatureFlagValues.h"
#include "zyn/platform/threads/ClockWait.h"
#include "zyn/platform/threads/ThreadWrapper.h"

namespace orvix::zyn::internal {
namespace {

constexpr char kModule[] = "SSOWatcher";
constexpr char kWatcherTaskName[] = "AuthStatusFileWatcher";
constexpr uint32_t kTriggerDelaySeconds = 5;

constexpr char kWordSignIn[] = "SIGNIN";
constexpr char kWordSignOut[] = "SIGNOUT";
constexpr char kWordNewDeviceToken[] = "NEWDT";
constexpr char kWordKeyrixActive[] = "KEYRIX_ACTIVE";
constexpr char kWordFeatureFetch[] = "FEATURE_FETCH";

constexpr auto kNoSignInPath = HideString("No path of the sign-in notification file");
constexpr auto kNoStatusPath = HideString("No path of the status notification file");
constexpr auto kNoFeatureFlagPath = HideString("No path of the feature-flag notification file");
constexpr auto kWatcherStarted = HideString("Notification file watcher started");
constexpr auto kProcessing = HideString("Notification received");
constexpr auto kSignInSeen = HideString("Sign-in announced by another application");
constexpr auto kSignOutSeen = HideString("Sign-out announced by another application");
constexpr auto kNewDeviceTokenSeen = HideString("New device token announced by another application");
constexpr auto kKeyrixActiveSeen = HideString("Identity service session announced active");
constexpr auto kFeatureFetchSeen = HideString("Feature flags fetched by another application");
constexpr auto kUnknownWord = HideString("Unknown notification: %s");
constexpr auto kWatchFailed = HideString("Notification file watch failed: %d");
constexpr auto kCallingForNewDeviceToken = HideString("Change callback for a new device token");
constexpr auto kCallingForKeyrixActive = HideString("Change callback for an active identity session");

// The coalesced delayed call belongs to the process: one pending call at a time, whichever
// handler scheduled it.
struct DelayedCallState {
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> pending{false};
  std::chrono::steady_clock::time_point due;
  AuthCheckTrigger latest = kAuthCheckSignInAnnounced;
  // The earliest time, so the first trigger of the process is never delayed.
  std::chrono::steady_clock::time_point lastCall = std::chrono::steady_clock::time_point::min();
};

DelayedCallState& DelayedCall() {
  static auto* state = new DelayedCallState();  // detached threads may outlive static destruction
  return *state;
}

struct CurrentHandler {
  std::mutex mutex;
  std::shared_ptr<ZynSSOHandler> handler;
};

CurrentHandler& Current() {
  static auto* current = new CurrentHandler();
  return *current;
}

void Log(int32_t level, const std::string& text) { ZynLog(kModule, level, nullptr, "%s", text.c_str()); }

// The modification time (whole seconds) of the file at `path` when that file still holds `word`.
// Time and content come from one open file: a writer may replace the file between the watcher's
// read and this look, and the replacement's time must not be taken for the word read before it
// (the replacement brings an event of its own).
bool FileTimeIfItHolds(const std::string& path, const std::string& word, int64_t& modified) {
  // The user's file: a link or FIFO planted there is refused, never followed or waited on.
  const UniqueFd fd(compat::nolinks::openFile(path, O_RDONLY, 0));
  struct stat info {};
  if (!fd.IsValid() || ::fstat(fd.Get(), &info) != 0) return false;
  std::string content;
  int64_t errorNumber = 0;
  if (!FileHandlingUtilsWithLocking::ReadAllFromFd(fd.Get(), content, errorNumber, kSmallFileLimit) || content != word) return false;
  modified = static_cast<int64_t>(info.st_mtim.tv_sec);
  return true;
}

}  // namespace

ZynSSOHandler::ZynSSOHandler(TriggerCallback triggerCallback, ChangeCallback changeCallback)
    : triggerCallback_(std::move(triggerCallback)), changeCallback_(std::move(changeCallback)) {
  std::vector<std::string> paths;
  if (ZynOSUtils::GetSharedNotificationFilePaths(paths) == 0 && !paths.empty()) {
    signInFilePath_ = paths.front();
  } else {
    Log(kLogError, RevealHiddenString(kNoSignInPath));
  }
  paths.clear();
  if (ZynOSUtils::GetStatusNotificationFilePaths(paths) == 0 && !paths.empty()) {
    statusFilePath_ = paths.front();
  } else {
    Log(kLogError, RevealHiddenString(kNoStatusPath));
  }
  if (ZynOSUtils::GetFeatureFlagNotificationFilePath(featureFlagFilePath_) != 0) {
    featureFlagFilePath_.clear();
    Log(kLogError, RevealHiddenString(kNoFeatureFlagPath));
  }
  stopped_ = true;
}

ZynSSOHandler::~ZynSSOHandler() {
  stopped_ = true;
  EndWatcherThread();
  DelayedCall().wake.notify_all();
}

std::shared_ptr<ZynSSOHandler> ZynSSOHandler::GetInstance(TriggerCallback triggerCallback,
                                                          ChangeCallback changeCallback) {
  CurrentHandler& current = Current();
  std::shared_ptr<ZynSSOHandler> previous;
  {
    std::lock_guard<std::mutex> lock(current.mutex);
    previous = current.handler;
  }
  // Stopped outside the lock: the stop waits for the old handler's threads.
  if (previous && !previous->IsStopped()) previous->Stop();
  std::shared_ptr<ZynSSOHandler> handler(new ZynSSOHandler(std::move(triggerCallback), std::move(changeCallback)));
  std::lock_guard<std::mutex> lock(current.mutex);
  current.handler = handler;
  return handler;
}

void ZynSSOHandler::StartWatching() {
  if (!signInFilePath_.empty()) {
    const auto now = static_cast<int64_t>(GetCurrentTimeMs(0));
    lastSignInFileTime_ = now;
    lastStatusFileTime_ = now;
    // Cleared before the thread starts, so the thread does not take itself for stopped.
    stopped_ = false;
    std::lock_guard<std::mutex> lock(watcherMutex_);
    watcherThread_ = ThreadWrapper::RunAsync([this] { StartSSOFileWatcher(); }, kWatcherTaskName);
  }
  stopped_ = false;
}

void ZynSSOHandler::StartSSOFileWatcher() {
  Log(kLogDebug, RevealHiddenString(kWatcherStarted));
  std::shared_ptr<ZynFileWatcher> watcher;
  {
    std::lock_guard<std::mutex> lock(watcherMutex_);
    watcherThreadId_ = std::this_thread::get_id();
    if (stopped_) return;  // a stop came first: there is no loop to end
    watcher = std::make_shared<ZynFileWatcher>(
        signInFilePath_, [this](ZynFileWatcher::ZynFileWatcher_Status status, std::string& text) {
          OnFileContent(status, text);
        });
    fileWatcher_ = watcher;
  }
  // A stop from here on cancels this watcher, whether or not its loop runs yet. The handler may
  // be gone once the loop returns: nothing of it is touched after.
  watcher->RunWatchLoop();
}

void ZynSSOHandler::EndWatcherThread() {
  std::future<void> thread;
  {
    std::lock_guard<std::mutex> lock(watcherMutex_);
    if (fileWatcher_) fileWatcher_->CancelWatchLoop();
    thread = std::move(watcherThread_);
    if (thread.valid() && watcherThreadId_ == std::this_thread::get_id()) {
      // Ended from the watcher thread itself (its last holder let go inside a callback): the
      // cancelled loop returns on its own; someone else collects the thread.
      auto ended = std::make_shared<std::future<void>>(std::move(thread));
      ThreadWrapper::RunDetached([ended] { ended->wait(); }, "");
      return;
    }
  }
  if (thread.valid()) thread.wait();
}

void ZynSSOHandler::Stop() {
  stopped_ = true;
  EndWatcherThread();
  DelayedCall().wake.notify_all();
  // Callbacks still running finish before the caller may let go of what they use; a callback that
  // stops the handler itself is not waited for.
  std::unique_lock<std::mutex> lock(callbackMutex_);
  const auto self = std::this_thread::get_id();
  callbackEnded_.wait(lock, [&] {
    return std::all_of(callbackThreads_.begin(), callbackThreads_.end(), [&](auto id) { return id == self; });
  });
}

bool ZynSSOHandler::RunCallback(const std::function<void()>& call) {
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (stopped_) return false;
    callbackThreads_.push_back(std::this_thread::get_id());
  }
  try {
    call();
  } catch (...) {
    // The controller's failure stays with it.
  }
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callbackThreads_.erase(std::find(callbackThreads_.begin(), callbackThreads_.end(), std::this_thread::get_id()));
  }
  callbackEnded_.notify_all();
  return true;
}

void ZynSSOHandler::OnFileContent(ZynFileWatcher::ZynFileWatcher_Status status, std::string& text) {
  // Held for the whole callback, so the handler stays whole even when its last holder lets go.
  const std::shared_ptr<ZynSSOHandler> self = weak_from_this().lock();
  if (!self) return;
  const bool statusWord = text == kWordKeyrixActive || text == kWordNewDeviceToken;
  const std::string& path =
      statusWord ? statusFilePath_ : (text == kWordFeatureFetch ? featureFlagFilePath_ : signInFilePath_);
  std::atomic<int64_t>& lastTime = statusWord ? lastStatusFileTime_ : lastSignInFileTime_;
  if (path.empty()) return;
  int64_t modified = 0;
  if (!FileTimeIfItHolds(path, text, modified)) return;
  // Whole seconds against milliseconds: not newer than the last event taken.
  if (lastTime.load() * 1000 >= modified * 1000000) return;
  if (static_cast<int>(status) == 3) return;
  if (status == ZynFileWatcher::FILE_CHANGED) {
    if (ProcessSSOFileData(text)) lastTime = modified * 1000;
    return;
  }
  ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kWatchFailed).c_str(), static_cast<int>(status));
}

bool ZynSSOHandler::ProcessSSOFileData(const std::string& text) {
  Log(kLogDebug, RevealHiddenString(kProcessing));
  if (text == kWordSignIn) {
    Log(kLogInfo, RevealHiddenString(kSignInSeen));
    CallbackAsync(kAuthCheckSignInAnnounced, kTriggerDelaySeconds);
  } else if (text == kWordSignOut) {
    Log(kLogInfo, RevealHiddenString(kSignOutSeen));
    CallbackAsync(kAuthCheckSignOutAnnounced, kTriggerDelaySeconds);
  } else if (text == kWordNewDeviceToken) {
    Log(kLogInfo, RevealHiddenString(kNewDeviceTokenSeen));
    CallChangeCallbackAsync(0);
    CallbackAsync(kAuthCheckNewDeviceToken, kTriggerDelaySeconds);
  } else if (text == kWordKeyrixActive) {
    Log(kLogInfo, RevealHiddenString(kKeyrixActiveSeen));
    CallChangeCallbackAsync(1);
  } else if (text == kWordFeatureFetch) {
    Log(kLogInfo, RevealHiddenString(kFeatureFetchSeen));
    ReloadFeatureFlagsFromFiles();
  } else {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kUnknownWord).c_str(), text.c_str());
    return false;
  }
  return true;
}

void ZynSSOHandler::CallChangeCallbackAsync(int line) {
  std::shared_ptr<ZynSSOHandler> self = weak_from_this().lock();
  if (!self || !changeCallback_) return;
  ThreadWrapper::RunDetached(
      [self, line] {
        self->RunCallback([&] {
          Log(kLogInfo, line == 0 ? RevealHiddenString(kCallingForNewDeviceToken)
                                  : RevealHiddenString(kCallingForKeyrixActive));
          self->changeCallback_();
        });
      },
      "");
}

void ZynSSOHandler::CallbackAsync(AuthCheckTrigger trigger, uint32_t delaySeconds) {
  DelayedCallState& state = DelayedCall();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.latest = trigger;
  if (state.pending) return;
  std::shared_ptr<ZynSSOHandler> self = weak_from_this().lock();
  if (!self) return;
  const auto delay = std::chrono::seconds(delaySeconds);
  const auto first = compat::steadyNow();
  const auto second = compat::steadyNow();
  state.due = state.lastCall + delay >= first ? second + delay : second;
  state.pending = true;
  ThreadWrapper::RunDetached([self] { RunDelayedCall(self); }, "");
}

void ZynSSOHandler::RunDelayedCall(const std::shared_ptr<ZynSSOHandler>& handler) {
  DelayedCallState& state = DelayedCall();
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    if (handler->stopped_) {
      state.pending = false;
      return;
    }
    const auto now = compat::steadyNow();
    if (state.due <= now) {
      state.lastCall = compat::steadyNow();
      const AuthCheckTrigger trigger = state.latest;
      // Held across the call: trigger calls never overlap, and a new trigger waits for this one.
      handler->RunCallback([&] {
        if (handler->triggerCallback_) handler->triggerCallback_(trigger);
      });
      state.pending = false;
      return;
    }
    WaitUntilWithClock(state.wake, lock, state.due, [&] { return handler->stopped_.load(); });
  }
}

}  // namespace orvix::zyn::internal
