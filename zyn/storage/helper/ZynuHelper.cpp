/*
 * Sends commands to an out-of-process helper tool. Each command builds a request document, writes
 * it to a file, runs the tool with a command line naming that file, and removes the file once the
 * tool will not read it or has finished with it. Commands that do not wait go through
 * LaunchWithRequest. Storage commands go through RunWaiting, which waits up to ToolTimeout and
 * returns the tool's own status. The process has one client, kept in a mutex-guarded slot, and
 * identity callbacks installed from above are swapped under a second mutex. Notification writes
 * run as background tasks whose futures sit in a process-wide list, which FinishNotifications
 * hurries and joins.
 */
#include "zyn/storage/helper/ZynuHelper.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <vector>

#include "compat/platform/clock.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/files/BinaryLock.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/threads/ClockWait.h"
#include "zyn/platform/threads/ThreadWrapper.h"
#include "zyn/storage/runtime/InMemoryStorage.h"

namespace orvix::zyn::internal {
namespace {

// Used when the timeout environment variable is unset or is not a positive whole number of
// seconds.
constexpr int64_t kDefaultToolTimeoutSeconds = 60;

// The log texts stay hidden until they are revealed at the logging call; the ones with %s or %d
// are format strings filled in there.
constexpr auto kToolNotFound = HideString("Helper tool not found");
constexpr auto kNoToolPathText = HideString("No helper tool path for command %s");
constexpr auto kToolNotStarted = HideString("Helper tool not started for command %s: %d");
constexpr auto kToolStarted = HideString("Helper tool started for command %s");
constexpr auto kEmptyArgument = HideString("Helper command %s without its required argument");
constexpr auto kNoRequestFile = HideString("No request file for command %s");
constexpr auto kToolAnswered = HideString("Helper command %s: run %d, tool status %d");
constexpr auto kNotificationWritten = HideString("Notification %s written to %s");
constexpr auto kNotificationResult = HideString("Notification %s %s");
constexpr auto kNoIdentity = HideString("Identity update without a device token or device id");
constexpr auto kTokenAnswerFailed = HideString("Identity update: no token answer, status %d");
constexpr auto kTokenAnswerEmpty = HideString("Identity update: the token answer is empty");

// The mutex guards `instance`, so concurrent GetInstance and ResetInstance calls see either the
// old client or none.
struct InstanceSlot {
  std::mutex mutex;
  std::shared_ptr<ZynuHelper> instance;
};

InstanceSlot& Slot() {
  static auto* slot = new InstanceSlot();  // outlives detached tasks at process exit
  return *slot;
}

struct IdentitySlot {
  std::mutex mutex;
  ZynuIdentityServices services;
};

IdentitySlot& Identity() {
  static auto* slot = new IdentitySlot();
  return *slot;
}

// The notifications not yet written, process-wide (a reset of the client keeps them): the
// SDK's shutdown cuts their pauses short and waits for their writes, so that none is lost with
// a run that ends and none writes while the process exits.
struct PendingNotifications {
  std::mutex mutex;
  std::condition_variable hurry;
  bool hurrying = false;  // under mutex
  std::vector<std::future<void>> tasks;  // under mutex
};

PendingNotifications& Pending() {
  // Outlives the tasks at process exit. A process that ends without the SDK's shutdown still
  // writes what is pending and joins its writers, before the statics they log through go.
  static auto* pending = [] {
    auto* made = new PendingNotifications();
    // The lambda runs once for the function-local static, so the exit handler is registered only
    // on the first use of Pending.
    std::atexit([] { ZynuHelper::FinishNotifications(); });
    return made;
  }();
  return *pending;
}

// Returns a copy taken under the lock, so the callbacks run without the mutex held and a
// concurrent SetZynuIdentityServices cannot change them mid-call.
ZynuIdentityServices IdentityServices() {
  std::lock_guard<std::mutex> lock(Identity().mutex);
  return Identity().services;
}

std::chrono::milliseconds ToolTimeout() {
  std::string text;
  if (OSUtils::GetEnv(kHelperToolTimeoutSetting, text)) {
    char* end = nullptr;
    const long long seconds = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be digits and the value positive: "30" gives 30 s, while "30s", "0",
    // "-5" or "" fall back to 60 s.
    if (!text.empty() && end != nullptr && *end == '\0' && seconds > 0) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(kDefaultToolTimeoutSeconds);
}

}  // namespace

ZynuIdentityServices SetZynuIdentityServices(ZynuIdentityServices services) {
  std::lock_guard<std::mutex> lock(Identity().mutex);
  // The swap stores the new services and leaves the old ones in the parameter, which is returned
  // so a caller can put them back later.
  std::swap(Identity().services, services);
  return services;
}

ZynuHelper::ZynuHelper(std::string callerName) : callerName_(std::move(callerName)) {}

std::shared_ptr<ZynuHelper> ZynuHelper::GetInstance(const std::string& callerName) {
  InstanceSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  // Created under the lock, so the first caller's name wins. The constructor is private, so the
  // client is built with new rather than make_shared.
  if (!slot.instance) slot.instance.reset(new ZynuHelper(callerName));
  return slot.instance;
}

int ZynuHelper::ResetInstance() {
  std::shared_ptr<ZynuHelper> released;
  {
    InstanceSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // The client is moved out under the lock, so its destructor, if this was the last reference,
    // runs after the mutex is dropped.
    released = std::move(slot.instance);
  }
  return 0;
}

bool ZynuHelper::SetHelperToolPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(pathMutex_);
  helperToolPath_ = path;
  return true;
}

std::string ZynuHelper::GetHelperToolPath() {
  std::lock_guard<std::mutex> lock(pathMutex_);
  // A missing path is searched for again on each call and logged on each failure; a found path is
  // cached. The lock is held during the search, so concurrent callers search one at a time.
  if (helperToolPath_.empty()) {
    std::string found;
    if (ZynOSUtils::FindHelperToolPath(found) == 0) {
      helperToolPath_ = found;
    } else {
      ZynLog(logName_.c_str(), kLogError, nullptr, "%s", RevealHiddenString(kToolNotFound).c_str());
    }
  }
  return helperToolPath_;
}

uint16_t ZynuHelper::RunHelperTool(const std::string& command, const std::string& requestPath, int& status,
                                   std::string& output, Pairs* pairs, bool wait, bool sendFile) {
  // Returns 5 only when a request file is needed and none is given, that is, when sendFile is set
  // or there is no command word.
  if ((command.empty() || sendFile) && requestPath.empty()) return kInvalidParam;
  const std::string tool = GetHelperToolPath();
  if (tool.empty()) {
    ZynLog(logName_.c_str(), kLogError, nullptr, RevealHiddenString(kNoToolPathText).c_str(), command.c_str());
    return kNoToolPath;
  }
  // For example "--caller=app", "--signout", "--filepath=<temp>/<uuid>".
  std::vector<std::string> arguments{"--caller=" + callerName_, command};
  if (sendFile) arguments.push_back("--filepath=" + requestPath);
  // A run that does not wait gets a zero timeout. ToolTimeout is read on each waiting run, so a
  // changed environment applies to the next command. RunToolProcess fills status and output.
  const int run = OSUtils::RunToolProcess(tool, arguments, status, output, pairs, wait,
                                          wait ? ToolTimeout() : std::chrono::milliseconds(0));
  if (run != 0) {
    ZynLog(logName_.c_str(), kLogError, nullptr, RevealHiddenString(kToolNotStarted).c_str(), command.c_str(), run);
    return kGenericFailure;
  }
  ZynLog(logName_.c_str(), kLogDebug, nullptr, RevealHiddenString(kToolStarted).c_str(), command.c_str());
  return kStarted;
}

uint16_t ZynuHelper::LaunchHelperTool(const std::string& command, const std::string& requestPath, bool sendFile) {
  // The tool's status and output are discarded here, and no pairs are passed.
  int status = kNoToolStatus;
  std::string output;
  return RunHelperTool(command, requestPath, status, output, nullptr, false, sendFile);
}

uint16_t ZynuHelper::LaunchWithRequest(const ZynuHelperRequest& request, const char* command,
                                       const std::function<void()>& beforeLaunch) {
  const std::string path = BuildRequestDocument(request);
  if (path.empty()) {
    ZynLog(logName_.c_str(), kLogError, nullptr, RevealHiddenString(kNoRequestFile).c_str(), command);
    return kGenericFailure;
  }
  // This runs after the request file exists but before the launch, so its effect happens even when
  // the launch then fails. It does not run when the document could not be built.
  if (beforeLaunch) beforeLaunch();
  const uint16_t launched = LaunchHelperTool(command, path, true);
  // A started tool removes the request once read; nobody else will read one that was not sent.
  if (launched != kStarted) FileHandlingUtilsWithLocking::RemoveFile(path);
  return launched;
}

int ZynuHelper::RunWaiting(const ZynuHelperRequest& request, const char* command, std::string& output,
                           Pairs* pairs) {
  // Starts at 4, so a failed build returns 4. RunHelperTool only changes it when the tool runs.
  int status = kNoToolStatus;
  const std::string path = BuildRequestDocument(request);
  if (path.empty()) {
    ZynLog(logName_.c_str(), kLogError, nullptr, RevealHiddenString(kNoRequestFile).c_str(), command);
    return status;
  }
  const uint16_t run = RunHelperTool(command, path, status, output, pairs, true, true);
  // The request may hold an item's secret: it goes once the tool is done with it.
  FileHandlingUtilsWithLocking::RemoveFile(path);
  // The launch result is only logged; callers see the status alone.
  ZynLog(logName_.c_str(), kLogDebug, nullptr, RevealHiddenString(kToolAnswered).c_str(), command,
         static_cast<int>(run), status);
  return status;
}

uint16_t ZynuHelper::SignOut(const std::string& userId) {
  // Returns before any request file is built, so nothing is launched.
  if (userId.empty()) {
    ZynLog(logName_.c_str(), kLogError, nullptr, RevealHiddenString(kEmptyArgument).c_str(), kZynuModeSignOut);
    return kInvalidParam;
  }
  ZynuHelperRequest request(kZynuModeSignOut);
  request.userGuid = userId;
  return LaunchWithRequest(request, "--signout");
}

uint16_t ZynuHelper::SetProxyCredentials(const std::string& userName, const std::string& password) {
  ZynuHelperRequest request(kZynuModeProxyCredentials);
  request.proxyUserName = userName;
  request.proxyPassword = password;
  return LaunchWithRequest(request, "--proxycredentials");
}

void ZynuHelper::NotifyLater(const char* word, std::chrono::nanoseconds delay) {
  // Needs the client to be owned by a shared_ptr, which GetInstance ensures. The captured copy
  // keeps the client alive through a ResetInstance.
  std::shared_ptr<ZynuHelper> self = shared_from_this();
  PendingNotifications& pending = Pending();
  std::lock_guard<std::mutex> lock(pending.mutex);
  // The tasks that have ended go; letting go of their futures waits for nothing.
  std::erase_if(pending.tasks, [](const std::future<void>& task) {
    return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // Reckoned here: a test clock that moves on before the task starts still ends its pause.
  const auto due = std::chrono::time_point_cast<std::chrono::steady_clock::duration>(compat::steadyNow() + delay);
  pending.tasks.push_back(ThreadWrapper::RunAsync(
      [self, word, delay, due] {
        // A zero delay skips the lock and the wait entirely and writes at once. A task that starts
        // while NotifyLater still holds the mutex blocks here until the push is done.
        if (delay.count() > 0) {
          PendingNotifications& tasks = Pending();
          std::unique_lock<std::mutex> wait(tasks.mutex);
          // Returns at `due` or once hurrying is set. The lock goes at the end of this block, so
          // the file write never holds the pending mutex.
          WaitUntilWithClock(tasks.hurry, wait, due, [&tasks] { return tasks.hurrying; });
        }
        const bool written = self->WriteNotificationFile(word);
        ZynLog(self->logName_.c_str(), kLogInfo, nullptr, RevealHiddenString(kNotificationResult).c_str(), word,
               written ? "succeeded" : "failed");
      },
      ""));
}

void ZynuHelper::FinishNotifications() {
  PendingNotifications& pending = Pending();
  std::vector<std::future<void>> tasks;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    // Set under the lock before notifying, so no waiting task misses it. Notifications queued
    // after the swap also skip their pause while it stays set.
    pending.hurrying = true;
    tasks.swap(pending.tasks);
  }
  pending.hurry.notify_all();
  // Each write is bounded: the file lock gives up after its tries.
  for (std::future<void>& task : tasks) task.wait();
  std::lock_guard<std::mutex> lock(pending.mutex);
  // Cleared so that notifications queued later pause normally again.
  pending.hurrying = false;
}

uint16_t ZynuHelper::TriggerUpdateKeyrixStatus() {
  // The write happens on its own thread; 0 is returned whatever its outcome.
  NotifyLater(kNotificationKeyrixActive, std::chrono::nanoseconds(0));
  return kStarted;
}

uint16_t ZynuHelper::UpdateIdentity(const std::string& deviceToken, const std::string& deviceId,
                                    bool newDeviceToken, std::string& tokenAnswer) {
  // Returns before any fetch or change to the in-memory state.
  if (deviceToken.empty() || deviceId.empty()) {
    ZynLog(logName_.c_str(), kLogError, nullptr, "%s", RevealHiddenString(kNoIdentity).c_str());
    return kInvalidParam;
  }
  // A non-empty answer supplied by the caller is used as given, without a fetch.
  if (tokenAnswer.empty()) {
    const ZynuIdentityServices services = IdentityServices();
    // With no fetch callback installed, the status becomes 503, which leads through the branch
    // below to 214 with `tokenAnswer` cleared.
    const int32_t status = services.fetchTokenAnswer ? services.fetchTokenAnswer(deviceToken, deviceId, tokenAnswer)
                                                     : kGenericFailure;
    if (status != 0) {
      ZynLog(logName_.c_str(), kLogError, nullptr, RevealHiddenString(kTokenAnswerFailed).c_str(), status);
      // Statuses 3, 31 and 34 clear the cached user data, but only when that callback is
      // installed.
      if ((status == kIdentityAccessDenied || status == kIdentityAccountDisabled ||
           status == kIdentityPasswordChanged) &&
          services.clearCachedUserData) {
        services.clearCachedUserData();
      }
      tokenAnswer.clear();
      return kFetchAccessTokenFailed;
    }
    // The fetch reported success but left the answer empty.
    if (tokenAnswer.empty()) {
      ZynLog(logName_.c_str(), kLogError, nullptr, "%s", RevealHiddenString(kTokenAnswerEmpty).c_str());
      return kGenericFailure;
    }
  }
  InMemoryStorage* runtime = InMemoryStorage::GetInstance();
  // Recorded before the request is built, so the in-memory state changes even when the build or
  // launch then fails.
  runtime->SetUserGuid(deviceToken);
  runtime->SetDeviceId(deviceId);

  ZynuHelperRequest request(newDeviceToken ? kZynuModeNewDeviceToken : kZynuModeUpdateIdentity);
  request.deviceToken = deviceToken;
  request.deviceId = deviceId;
  request.userProfile = tokenAnswer;
  // A changed identity is launched with no notification.
  if (!newDeviceToken) return LaunchWithRequest(request, "--updateidentity");
  // The other applications hear of the new token even when the tool does not start.
  return LaunchWithRequest(request, "--newdevicetoken",
                           [this] { NotifyLater(kNotificationNewDeviceToken, kNewDeviceTokenNotificationDelay); });
}

int ZynuHelper::GetItemFromStorage(const std::string& resourceName, const std::string& key, std::string& value,
                                   Pairs* pairs) {
  ZynuHelperRequest request(kZynuModeGetItem);
  request.resourceName = resourceName;
  request.key = key;
  // The tool's output becomes `value`; `pairs` is passed through unchanged.
  return RunWaiting(request, "--getitemfromstorage", value, pairs);
}

int ZynuHelper::SaveToStorage(const std::string& resourceName, const std::string& key, const std::string& data) {
  ZynuHelperRequest request(kZynuModeSaveItem);
  request.resourceName = resourceName;
  request.key = key;
  request.data = data;
  // The save command's output is not used; only the tool's status is returned.
  std::string discarded;
  return RunWaiting(request, "--savetostorage", discarded, nullptr);
}

int ZynuHelper::DeleteItemFromStorage(const std::string& resourceName, const std::string& key) {
  ZynuHelperRequest request(kZynuModeDeleteItem);
  request.resourceName = resourceName;
  request.key = key;
  std::string discarded;
  return RunWaiting(request, "--deleteitemfromstorage", discarded, nullptr);
}

bool ZynuHelper::WriteNotificationFile(const std::string& word) {
  std::vector<std::string> paths;
  // Returns false when the paths cannot be found or the list is empty.
  if (ZynOSUtils::GetStatusNotificationFilePaths(paths) != 0 || paths.empty()) return false;
  for (const std::string& path : paths) {
    // An empty file is created first, so that a lock can be made on it.
    if (!FileHandlingUtilsWithLocking::FileExists(path)) FileHandlingUtilsWithLocking::WriteStringToFile(path, "");
    BinaryLock lock;
    // A path that cannot be locked, or any path when locking is unsupported, is skipped. Only the
    // first path that locks gets the word, and the method returns true right after that one write.
    if (!lock.create(path) || !BinaryLock::isSupported()) continue;
    FileHandlingUtilsWithLocking::BeginFileAccessScope(path);
    FileHandlingUtilsWithLocking::WriteStringToFile(path, word);
    FileHandlingUtilsWithLocking::EndFileAccessScope(path);
    ZynLog(logName_.c_str(), kLogInfo, nullptr, RevealHiddenString(kNotificationWritten).c_str(), word.c_str(),
           path.c_str());
    // Released only after the access scope has ended, so no other locker sees a half-written file.
    lock.release();
    return true;
  }
  return false;
}

}  // namespace orvix::zyn::internal
