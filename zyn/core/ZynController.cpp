// Construction, notification, teardown, initialisation and the background tasks of the controller.
#include "zyn/core/ZynController.h"

#include <limits>

#include "compat/platform/clock.h"
#include "zyn/core/ZynControllerInternal.h"
#include "zyn/identity/feature/ZynFeatureManager.h"
#include "zyn/identity/workflow/WorkflowCodeUtils.h"
#include "zyn/ingest/IngestHooks.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/services/ControllerEvents.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/platform/services/SystemParameters.h"
#include "zyn/platform/threads/ClockWait.h"
#include "zyn/platform/threads/ThreadWrapper.h"
#include "zyn/platform/upload/LogPoster.h"
#include "zyn/storage/helper/ZynuHelper.h"
#include "zyn/storage/items/StorageManager.h"
#include "zyn/storage/runtime/InMemoryStorage.h"
#include "zyn/storage/sso/ZynSSOHandler.h"

namespace orvix::zyn {

using zyncontroller_detail::kComponent;
using zyncontroller_detail::YesNo;

namespace zyncontroller_detail {

// One process-wide instance is shared by every controller. It holds the state and the check and
// controller-wide mutexes, so GetControllerState answers without a controller, and the
// destructor's state change is seen by tasks of any controller.
ControllerGlobals& Globals() {
  static auto* globals = new ControllerGlobals();  // detached SDK threads may outlive static teardown
  return *globals;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// Copies the own status, user profile and workflow text only when the answer has a payload. The
// event is marked for reporting for any non-zero status: status 0 gives report false, 404 gives
// report true.
void ReportProfileEvent(int32_t subCategory, const ZynProfileStatusResult& answer, int32_t responseKind) {
  ControllerEvent event;
  event.kind = ControllerEvent::kProfile;
  event.subCategory = subCategory;
  event.status = answer.status;
  if (answer.payload) {
    event.ownStatus = answer.payload->GetOwnStatus();
    event.userProfile = answer.payload->GetUserProfile();
    event.workflowText = answer.payload->GetWorkflowText();
  }
  event.responseKind = responseKind;
  event.report = answer.status != 0;
  ReportControllerEvent(event);
}

// Each argument goes straight into the event. The constructor uses sub-category 11 with error 0
// unreported, or error 2 reported.
void ReportWorkflowEvent(int32_t subCategory, int32_t errorCode, const std::string& description, bool report,
                         bool special) {
  ControllerEvent event;
  event.kind = ControllerEvent::kWorkflow;
  event.subCategory = subCategory;
  event.errorCode = errorCode;
  event.description = description;
  event.report = report;
  event.special = special;
  ReportControllerEvent(event);
}

}  // namespace zyncontroller_detail

using zyncontroller_detail::Globals;

namespace {

// The log upload's access token comes through the controller's SDK entry (the cached one, else a
// fresh one from the identity service); its proxy credentials come from storage.
class ControllerLogUploadServices : public StorageLogUploadServices {
 public:
  explicit ControllerLogUploadServices(ZynSDKInterface& entry) : entry_(entry) {}

  // The token is written only when the status holds no error; on failure the caller's string keeps
  // whatever it had.
  std::error_code GetConnectorStatus(std::string& token) override {
    const auto [status, text] = entry_.GetConnectorStatus();
    if (!status) token = text;
    return status;
  }
  // tokenResponse is filled only when there is no error and the answer carries a payload;
  // otherwise the string is left as it was and only the status tells the outcome.
  std::error_code KeyrixAccessToken(bool forceRefresh, std::string& tokenResponse) override {
    const auto answer = entry_.KeyrixAccessToken(forceRefresh);
    if (!answer.first && answer.second) tokenResponse = answer.second->tokenResponse;
    return answer.first;
  }

 private:
  ZynSDKInterface& entry_;  // the controller's; the poster stops before it goes
};

}  // namespace

// An atomic read with no lock, so it may already be stale when the caller acts on it.
int32_t ZynController::GetControllerState() { return Globals().state.load(); }

ZynController::ZynController(const ZynAppLibConfig& config) : ZynController(config, nullptr) {}

ZynController::ZynController(const ZynAppLibConfig& config, std::unique_ptr<ZynSDKInterface> sdkEntry)
    : times_(std::make_unique<TimePoints>()) {
  auto& globals = Globals();
  // A placeholder with status 1 and an empty payload. LoadStoredProfile replaces the latest
  // profile only while its status is still 1, so this must be set before that task starts.
  SetLatestProfile(ZynProfileStatusResult(1, std::make_shared<GetZynProfileResult>()));
  // Without a caller-supplied entry, a default one is made; every later step uses sdkEntry_, so it
  // must exist before Init and the log poster.
  sdkEntry_ = sdkEntry ? std::move(sdkEntry) : std::make_unique<ZynSDKInterface>();
  runtimeMode_.store(config.runtimeMode);
  extBrowserAuthConfigured_ = config.extBrowserAuth.configured;
  SetFeatureFlagAppId(config.appId);
  SetSystemParameterFlag("IsExtBrowserAuthConfigured", extBrowserAuthConfigured_, kComponent);
  // Only reset flag 1 re-creates the app library and moves the state to 0. The state is
  // overwritten with 1 further down either way.
  const bool recreated = config.resetFlag == 1;
  if (recreated) {
    ZynSDKInterface::CreateAppLib();
    globals.state.store(kControllerEntryRecreated);
  }
  // The runtime store keeps no runtime mode: the controller answers by its own (IsProfileUsable, the
  // local sign-out's status).
  initFailed_ = sdkEntry_->Init(config).first.value() != 0;
  requestTable_ = std::make_unique<ZynControllerMapHandler>();
  workflowCodeUtils_ = std::make_unique<zyncontroller::WorkflowCodeUtils>();
  // 21600000 ms is six hours. LoadStoredProfile replaces it with the profile's cache lifetime when
  // that is non-zero and the profile is usable.
  profileRefreshInterval_.store(21600000);
  // The upload services keep a reference to *sdkEntry_, so this must come after sdkEntry_ is set.
  // The destructor stops the poster before the entry can go.
  logPoster_ = std::make_unique<LogPoster>(std::make_shared<ControllerLogUploadServices>(*sdkEntry_));
  // Startup profile mode 1 skips the background read. cachedProfileTask_ then stays invalid, and
  // InitializeProfile does not wait at all.
  if (!initFailed_ && config.startupProfileMode != 1) {
    cachedProfileTask_ = ThreadWrapper::RunAsync([this] { LoadStoredProfile(); }, "GetCachedProfile").share();
  }
  // State 1 is stored only after the stored-profile task is launched. Requests issued from here on
  // are queued until ApplyWorkflowParams moves to state 2.
  globals.state.store(kControllerConstructed);
  startupProfileMode_.store(config.startupProfileMode);
  // The telemetry service reaches the lower libraries' reports once its hooks are in.
  internal::InstallIngestHooks();
  ZynLibFactory::GetInstance()->StartIngestService();
  if (ZynLibFactory::GetInstance()->DiVuviDorazoroByLocalConfig()) {
    int32_t osError = -1;
    // osError is a local set to -1 and passed as it stands; this event is reported only when
    // DiVuviDorazoroByLocalConfig answers true.
    ReportStorageEvent(486, 21003, "-1", "UMID Disabled using local config", osError, StorageEventDetails(), 0);
  }
  ZynLibFactory::GetInstance()->StartSyncService();
  // Its parameters are ignored; the call only starts the counted background read of the LUD data
  // helper.
  SetZynWorkflowParams(ZynWorkflowParams{});
  ConfigureHelperToolPath(config.helperToolFolder);
  // One workflow event, sub-category 11, records whether external-browser sign-in was configured:
  // error 0 and unreported when it was, error 2 and reported when not.
  if (extBrowserAuthConfigured_) {
    zyncontroller_detail::ReportWorkflowEvent(11, 0, "", false, false);
  } else {
    zyncontroller_detail::ReportWorkflowEvent(11, 2, "", true, false);
  }
  ZynLog(kComponent, kLogInfo, nullptr, "Controller made: entry re-created %s, runtime mode %d, reset flag %d, "
         "external browser configured %s", YesNo(recreated), runtimeMode_.load(), config.resetFlag,
         YesNo(extBrowserAuthConfigured_));
}

ZynController::~ZynController() {
  auto& globals = Globals();
  {
    // The state changes under the controller-wide mutex alone: holding the timer's mutex with it
    // would close a cycle with the timer (timer, then profile) and the processing (profile, then
    // check, then controller-wide).
    std::lock_guard<std::mutex> lock(globals.controllerMutex);
    // State 3 is stored first. From then on ExecuteRequest returns 0 and InvokeNotifier drops
    // every notification, so nothing reaches the application while teardown runs.
    globals.state.store(kControllerShutDown);
  }
  ZynSDKInterfaceBase::ClearRunning();
  ZynLibFactory::GetInstance()->StopSyncService();
  ZynLibFactory::GetInstance()->StopIngestService();
  ZynSDKInterface::CancelAllHttpRequests();
  StopFeatureFlagTasks();
  ZynLog(kComponent, kLogInfo, nullptr, "Controller shutting down");
  ZynLibFactory::EnterShutdownState();
  if (ssoHandler_) ssoHandler_->Stop();
  // Sets the next refresh to now and wakes the recurring check, so any wait it is in ends without
  // running out its interval.
  ScheduleProfileRefresh(compat::steadyNow());
  {
    // Bumping the timer generation under its own mutex, then notifying, lets the initial profile
    // timer tell this wake from a spurious one and stop waiting.
    std::lock_guard<std::mutex> lock(profileTimerMutex_);
    ++times_->timerGeneration;
  }
  profileTimerWake_.notify_all();
  // Detached checks and continuations end at once in state 3; they must be gone before the
  // members they use.
  {
    std::unique_lock<std::mutex> lock(detachedMutex_);
    // Blocks until every RunCountedDetached body has returned. The bodies use members that are
    // destroyed after this destructor ends.
    detachedDone_.wait(lock, [this] { return detachedRuns_ == 0; });
  }
  // Pending request runs end before the recurring check is stopped, because their processing may
  // touch the check's schedule.
  requestTable_->WaitForAllRequests();
  {
    std::lock_guard<std::mutex> lock(globals.checkMutex);
    // Making the state check due now and moving the generation on ensures the loop wakes, sees
    // state 3 and returns, so the wait below can end.
    times_->nextStateCheck = compat::steadyNow();
    ++times_->checkGeneration;
  }
  checkWake_.notify_all();
  if (profileCheckTask_.valid()) profileCheckTask_.wait();
  // Stopped after the loops are gone and before the stored-profile task is waited for; the
  // poster's services reach into sdkEntry_.
  logPoster_->Stop();
  if (cachedProfileTask_.valid()) cachedProfileTask_.wait();
  // A request run may have been launched by a run that ended meanwhile.
  requestTable_->WaitForAllRequests();
  // The notifications the runs left in their pause are written now: the run may end next.
  internal::ZynuHelper::FinishNotifications();
}

// The count rises before the thread is launched, so the destructor cannot miss a run that has not
// started yet. Done's destructor lowers it even when body throws. For example, two runs give a
// count of 2, and the destructor waits until both have brought it to 0.
void ZynController::RunCountedDetached(std::function<void()> body, const std::string& taskName) {
  {
    std::lock_guard<std::mutex> lock(detachedMutex_);
    ++detachedRuns_;
  }
  ThreadWrapper::RunDetached(
      [this, body = std::move(body)] {
        struct Done {
          ZynController* self;
          ~Done() {
            std::lock_guard<std::mutex> lock(self->detachedMutex_);
            --self->detachedRuns_;
            self->detachedDone_.notify_all();
          }
        } done{this};
        body();
      },
      taskName);
}

// ---- Request table entry and notification ----

template <typename R>
RequestId ZynController::ExecuteRequest(RequestDataAPI api, RequestNotifier notifier,
                                        RequestNotifier workflowNotifier, std::function<void(RequestId)> work,
                                        bool interfaceBound, std::weak_ptr<ZynSDKInterface> sdkInterface) {
  // The controller-wide mutex makes the state check and the table insertion one step with respect
  // to the destructor and ApplyWorkflowParams, which change the state under the same lock.
  auto& globals = Globals();
  std::lock_guard<std::mutex> lock(globals.controllerMutex);
  if (globals.state.load() == kControllerShutDown) return 0;
  const RequestId id = requestTable_->NextRequestId();
  ZynLog(kComponent, kLogInfo, nullptr, "Request %llu, api %d, notifier %s, workflow notifier %s",
         static_cast<unsigned long long>(id), api, YesNo(static_cast<bool>(notifier)),
         YesNo(static_cast<bool>(workflowNotifier)));
  // Nothing runs yet: the table receives a launcher that starts work(id) on an async task and
  // returns its future when the request is launched.
  auto task = [id, work = std::move(work)]() { return ThreadWrapper::RunAsync([id, work] { work(id); }, ""); };
  std::shared_ptr<Request> request = requestTable_->AddRequest<R>(
      id, std::move(notifier), std::move(workflowNotifier), api, std::move(task), interfaceBound,
      std::move(sdkInterface));
  // Requests made in states 0 or 1 stay queued until ApplyWorkflowParams calls
  // LaunchPendingRequests; only in state 2 does a new request start at once.
  if (globals.state.load() == kControllerWorkflowParamsApplied) requestTable_->LaunchRequest(request);
  return id;
}

// The template is defined in this file, so only these two result types can be used with
// ExecuteRequest from other files.
template RequestId ZynController::ExecuteRequest<ZynProfileStatusResult>(RequestDataAPI, RequestNotifier,
                                                                         RequestNotifier,
                                                                         std::function<void(RequestId)>, bool,
                                                                         std::weak_ptr<ZynSDKInterface>);
template RequestId ZynController::ExecuteRequest<AccessTokenStatusResult>(RequestDataAPI, RequestNotifier,
                                                                          RequestNotifier,
                                                                          std::function<void(RequestId)>, bool,
                                                                          std::weak_ptr<ZynSDKInterface>);

// The request's own notifier fires first, then the application's profile-ready notifier, both
// through InvokeNotifier's checks. For a null request, both calls return at once and the ready log
// is skipped.
void ZynController::NotifyRequestComplete(const std::shared_ptr<Request>& request) {
  InvokeNotifier(request, request ? request->notifier : RequestNotifier());
  InvokeNotifier(request, ProfileReadyNotifier());
  if (request) ZynSDKInterfaceBase::LogProfileReady(request->requestId);
}

void ZynController::InvokeNotifier(const std::shared_ptr<Request>& request, const RequestNotifier& notifier) {
  // Nothing is notified in state 3, for a null request, for a request whose notification is
  // disabled, or when the notifier is empty.
  if (Globals().state.load() == kControllerShutDown || !request || !request->notifyEnabled.load() || !notifier) {
    return;
  }
  ZynLog(kComponent, kLogInfo, nullptr, "Notifying request %llu, api %d",
         static_cast<unsigned long long>(request->requestId), request->api);
  // The count rises even when an interface-bound request's interface has expired and the notifier
  // is then not called.
  request->notifyCount.fetch_add(1);
  if (!request->interfaceBound || !request->sdkInterface.expired()) notifier(request->requestId);
}

// Returns a copy taken under the lock, so the caller invokes the notifier without holding
// notifierMutex_.
RequestNotifier ZynController::ProfileReadyNotifier() const {
  std::lock_guard<std::mutex> lock(notifierMutex_);
  return profileReadyNotifier_;
}

RequestNotifier ZynController::WorkflowReadyNotifier() const {
  std::lock_guard<std::mutex> lock(notifierMutex_);
  return workflowReadyNotifier_;
}

void ZynController::SetZynWorkflowParams(const ZynWorkflowParams&) {
  // Counted like the other detached runs: it reads the user's files, which must still be there.
  RunCountedDetached([] { (void)ZynLibFactory::GetInstance()->GetLUDDataHelper(); }, "InitLUDData");
}

void ZynController::ConfigureHelperToolPath(const std::string& folder) {
  std::string candidate;
  // For folder "/opt/app", the candidate is "/opt/app/" followed by kHelperToolRelativePath. An
  // empty folder leaves the candidate empty and goes straight to the search.
  if (!folder.empty()) candidate = folder + "/" + kHelperToolRelativePath;
  if (!candidate.empty() && !OSUtils::IsFileMissing(candidate)) {
    ZynLog(kComponent, kLogInfo, nullptr, "Helper tool from the configured folder");
  } else {
    ZynLog(kComponent, kLogInfo, nullptr, "Helper tool not in the configured folder; searching its standard places");
    // A non-zero search result clears the candidate, so the helper is given an empty path. The
    // helper is told only when the factory returns one.
    if (ZynOSUtils::FindHelperToolPath(candidate) != 0) {
      candidate.clear();
      ZynLog(kComponent, kLogError, "", "Helper tool not found");
    }
  }
  if (auto helper = ZynLibFactory::GetInstance()->GetZynuHelper()) helper->SetHelperToolPath(candidate);
}

bool ZynController::IsProfileUsable() const {
  // Once the initial profile has been delivered, the profile counts as usable whatever the status.
  // Otherwise, runtime mode 4 accepts any status except 404 (406 is usable), and other modes
  // accept only 0.
  if (initialProfileDelivered_.load() == 1) return true;
  const int32_t status = latestStatus_.load();
  if (runtimeMode_.load() == 4) return status != 404;
  return status == 0;
}

void ZynController::SetLatestProfile(const ZynProfileStatusResult& answer) {
  // The atomic status and the separately locked copy are kept in step with latestProfile_, so
  // readers without profileMutex_ see the same answer.
  latestProfile_ = answer;
  latestStatus_.store(answer.status);
  std::lock_guard<std::mutex> lock(latestCopyMutex_);
  latestCopy_ = answer;
}

void ZynController::LoadStoredProfile() {
  const ZynProfileStatusResult cached = sdkEntry_->GetCachedZynProfile();
  const ZynProfileStatusResult prefetched = sdkEntry_->GetPrefetchedZynProfile();
  const auto isProfileAnswer = [](const ZynProfileStatusResult& answer) {
    // Status 0 or 402 to 408 counts as a profile answer.
    return answer.status == 0 || (answer.status >= 402 && answer.status <= 408);
  };
  const auto stamp = [](const ZynProfileStatusResult& answer) {
    // A missing payload ranks below every real timestamp.
    return answer.payload ? answer.payload->GetProfileTimestamp() : std::numeric_limits<int64_t>::min();
  };
  ZynProfileStatusResult chosen;
  if (isProfileAnswer(cached) && isProfileAnswer(prefetched)) {
    // The prefetched answer wins only when it is strictly newer; for example, a cached stamp of
    // 100 and a prefetched stamp of 200 choose the prefetched one, while equal stamps keep the
    // cached one.
    chosen = stamp(prefetched) > stamp(cached) ? prefetched : cached;
  } else if (isProfileAnswer(cached)) {
    chosen = cached;
  } else {
    ZynLog(kComponent, kLogInfo, nullptr, "No cached profile answer (%d); the prefetched one (%d) is used",
           cached.status, prefetched.status);
    // Used even when it is not a profile answer itself.
    chosen = prefetched;
  }
  // Status 406 is stored as 0, keeping its payload.
  if (chosen.status == 406) chosen = ZynProfileStatusResult(0, chosen.payload);
  std::string userProfile;
  {
    std::lock_guard<std::mutex> lock(profileMutex_);
    // Only the constructor's status-1 placeholder is replaced, so an answer stored first by a live
    // profile request is kept.
    if (latestProfile_.status == 1) SetLatestProfile(chosen);
    if (IsProfileUsable() && latestProfile_.payload && latestProfile_.payload->GetCacheLifetime() != 0) {
      profileRefreshInterval_.store(latestProfile_.payload->GetCacheLifetime());
      ZynLog(kComponent, kLogInfo, nullptr, "Profile refresh interval %lld ms",
             static_cast<long long>(latestProfile_.payload->GetCacheLifetime()));
    }
    if (latestProfile_.payload) userProfile = latestProfile_.payload->GetUserProfile();
  }
  // Called after profileMutex_ is released, with a copy of the user profile (empty when there is
  // no payload).
  ZynLibFactory::GetInstance()->SetIngestUserProfile(userProfile);
}

// ---- Initialisation ----

ZynProfileStatusResult ZynController::InitializeProfile(RequestNotifier profileReadyNotifier,
                                                        RequestNotifier workflowReadyNotifier, uint32_t waitLimitMs) {
  ZynLog(kComponent, kLogInfo, nullptr, "InitializeProfile, wait limit %u ms", waitLimitMs);
  return OZYNIPUI(std::move(profileReadyNotifier), std::move(workflowReadyNotifier), waitLimitMs);
}

ZynProfileStatusResult ZynController::OZYNIPUI(RequestNotifier profileReadyNotifier,
                                               RequestNotifier workflowReadyNotifier, uint32_t waitLimitMs) {
  ZynLog(kComponent, kLogInfo, nullptr, "Initialising the profile");
  {
    std::lock_guard<std::mutex> lock(notifierMutex_);
    // The notifiers are stored before any request is issued below, so its completion already
    // reaches them.
    profileReadyNotifier_ = std::move(profileReadyNotifier);
    workflowReadyNotifier_ = std::move(workflowReadyNotifier);
  }
  ZynSDKInterfaceBase::SetRunning();
  if (initFailed_) {
    // Status 404 is stored but 401 is returned, both with payload code 13, and no log posting or
    // profile request is started.
    ZynProfileStatusResult denied(404, std::make_shared<GetZynProfileResult>(13));
    {
      std::lock_guard<std::mutex> lock(profileMutex_);
      SetLatestProfile(denied);
    }
    zyncontroller_detail::ReportProfileEvent(2, denied, 2);
    return ZynProfileStatusResult(401, std::make_shared<GetZynProfileResult>(13));
  }
  // The exchange makes only the first call start the poster.
  if (!logPostingStarted_.exchange(true)) logPoster_->Start();
  if (cachedProfileTask_.valid()) {
    const auto began = compat::steadyNow();
    const auto deadline = began + std::chrono::milliseconds(waitLimitMs);
    // Polls in steps of up to 10 ms until the read is done or the limit passes. With a limit of 0,
    // the loop body never runs.
    while (cachedProfileTask_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           compat::steadyNow() < deadline) {
      cachedProfileTask_.wait_for(std::chrono::milliseconds(10));
    }
    ZynLog("InternalAdhocRequest", kLogDebug, nullptr, "Stored-profile wait took %lld us",
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::microseconds>(compat::steadyNow() - began).count()));
  }
  // Issues the initial profile request; the answer below is read from latestProfile_ afterwards.
  OZYNGIP();
  std::lock_guard<std::mutex> lock(profileMutex_);
  ZynProfileStatusResult answer(
      latestProfile_.status,
      std::make_shared<GetZynProfileResult>(
          "", latestProfile_.payload ? latestProfile_.payload->GetProfileData() : ZynProfileData(),
          latestProfile_.payload ? latestProfile_.payload->GetOwnStatus() : 0));
  ZynLog(kComponent, kLogInfo, nullptr, "Initial profile answer %d", answer.status);
  const bool usable = IsProfileUsable();
  // An unusable profile is answered as 401 with the same payload.
  if (!usable) answer = ZynProfileStatusResult(401, answer.payload);
  const int32_t status = answer.status;
  if (!usable || status == 404 || status == 406 || status == 407 || status == 408) {
    // Status 408 reports sub-category 4 and 407 reports 5. Any other case, such as a stored 0 that
    // is unusable and returned as 401, reports sub-category 2.
    zyncontroller_detail::ReportProfileEvent(status == 408 ? 4 : status == 407 ? 5 : 2, answer, 2);
  }
  return answer;
}

void ZynController::ApplyWorkflowParams(const ZynWorkflowParams& params, bool startRecurringCheck) {
  ZynLog(kComponent, kLogInfo, nullptr, "Applying the workflow parameters, recurring check %s",
         YesNo(startRecurringCheck));
  auto& globals = Globals();
  // A watcher of an earlier call is stopped before the locks: its callbacks take them.
  if (ssoHandler_) ssoHandler_->Stop();
  // The check mutex comes first, as in the checks themselves.
  std::lock_guard<std::mutex> checkLock(globals.checkMutex);
  std::lock_guard<std::mutex> lock(globals.controllerMutex);
  // In state 3, nothing changes and queued requests are never launched.
  if (globals.state.load() == kControllerShutDown) return;
  globals.state.store(kControllerWorkflowParamsApplied);
  std::string locale;
  ValidateLocale(params.locale, locale);
  {
    std::lock_guard<std::mutex> paramsLock(paramsMutex_);
    appName_ = params.appDisplayName;
    locale_ = locale;
  }
  sdkEntry_->SetWorkflowParams(ZynWorkflowParams{locale, params.appDisplayName, params.appVersion});
  // Each call builds a new handler whose trigger runs CheckAuthState on the handler's thread.
  ssoHandler_ = internal::ZynSSOHandler::GetInstance(
      [this](internal::AuthCheckTrigger trigger) { OnAuthCheckTrigger(trigger); }, ssoStatusCallback_);
  // Called here because the check mutex is already held, as its name requires.
  if (startRecurringCheck) StartRecurringCheckLocked();
  requestTable_->LaunchPendingRequests();
}

void ZynController::ValidateLocale(const std::string& locale, std::string& out) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // Only lower-lower, underscore, upper-upper passes: "fr_FR" is kept, while "fr-FR", "en_us" and
  // "" become en_US.
  if (locale.size() == 5 && locale[2] == '_' && lower(locale[0]) && lower(locale[1]) && upper(locale[3]) &&
      upper(locale[4])) {
    out = locale;
    return;
  }
  ZynLog(kComponent, kLogError, "", "Locale \"%s\" rejected; en_US is used", locale.c_str());
  out = "en_US";
}

void ZynController::OZYNSRAAPC() {
  std::lock_guard<std::mutex> checkLock(Globals().checkMutex);
  StartRecurringCheckLocked();
}

void ZynController::StartRecurringCheckLocked() {
  // The exchange lets only the first call start the loop, whether it comes through
  // ApplyWorkflowParams or OZYNSRAAPC.
  if (checkStarted_.exchange(true)) {
    ZynLog(kComponent, kLogInfo, nullptr, "The recurring check runs already");
    return;
  }
  ZynLog(kComponent, kLogInfo, nullptr, "Starting the recurring check");
  const auto now = compat::steadyNow();
  // No profile refresh is due until ScheduleProfileRefresh sets one.
  times_->nextProfileRefresh = std::chrono::steady_clock::time_point::max();
  // 1800000 ms is 30 minutes, so the first state check is half an hour away. The feature-flag
  // fetch is due at once and then every six hours.
  times_->stateCheckIntervalMs = 1800000;
  times_->nextStateCheck = now + std::chrono::milliseconds(times_->stateCheckIntervalMs);
  times_->nextFlagFetch = now;
  times_->flagFetchIntervalMs = 21600000;
  // The destructor waits for this future after making the loop's next check due.
  profileCheckTask_ = ThreadWrapper::RunAsync([this] { RecurringCheckLoop(); }, "RecurringProfileAndAuthStateCheck");
  // The watcher starts only when signInState_ is non-zero and ApplyWorkflowParams has already made
  // a handler; via OZYNSRAAPC before that, the handler is null.
  if (signInState_.load() != 0 && ssoHandler_) ssoHandler_->StartWatching();
}

void ZynController::ScheduleProfileRefresh(std::chrono::steady_clock::time_point at) {
  ZynLog(kComponent, kLogDebug, nullptr, "Profile refresh scheduled");
  {
    std::lock_guard<std::mutex> lock(Globals().checkMutex);
    // The new time and the generation change together under the check mutex, so the waiting loop
    // never sees one without the other.
    times_->nextProfileRefresh = at;
    ++times_->checkGeneration;
  }
  // notify_one is enough because the recurring loop is the one thread waiting on checkWake_ for
  // the schedule.
  checkWake_.notify_one();
}

void ZynController::SuspendProfileRefresh() {
  ZynLog(kComponent, kLogDebug, nullptr, "Profile refresh suspended");
  {
    std::lock_guard<std::mutex> lock(Globals().checkMutex);
    // The maximum time point means no refresh is due until ScheduleProfileRefresh sets a real
    // time.
    times_->nextProfileRefresh = std::chrono::steady_clock::time_point::max();
    ++times_->checkGeneration;
  }
  checkWake_.notify_one();
}

void ZynController::OnAuthCheckTrigger(AuthCheckTriggerValue trigger) {
  ZynLog("InternalAdhocRequest", kLogDebug, nullptr, "Sign-in state trigger %d", trigger);
  // Runs on the handler's thread with no delay, unlike OZYNAFPR.
  CheckAuthState(trigger, 0);
}

void ZynController::OZYNAFPR(AuthCheckTriggerValue trigger, uint32_t delaySeconds) {
  // Runs on a counted detached thread, so the destructor waits for the check, including its delay.
  RunCountedDetached([this, trigger, delaySeconds] { CheckAuthState(trigger, delaySeconds); });
}

}  // namespace orvix::zyn
