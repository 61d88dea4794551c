// The object an application creates to use the sign-in SDK. Each asynchronous operation becomes a
// numbered request (ZynControllerMapHandler.h): the caller gets the id at once, the work runs on
// an SDK task, stores its result under the id and notifies the application with the id. The
// controller keeps the sign-in state from profile answers, hands web-workflow descriptors to the
// application's workflow-ready notifier and resumes the waiting request when the application
// reports the workflow's outcome.
//
// Typical order: construct with the configuration; InitializeProfile with the two notifiers and a
// wait limit; ApplyWorkflowParams; then the sign-in and token operations; destroy at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "zyn/core/ZynAppLibConfig.h"
#include "zyn/core/ZynControllerMapHandler.h"
#include "zyn/core/ZynSDKInterface.h"
#include "zyn/identity/workflow/WorkflowParams.h"
#include "zyn/identity/workflow/WorkflowResult.h"
#include "zyn/platform/services/ErrorDetails.h"

namespace orvix::zyncontroller {
class WorkflowCodeUtils;
}

namespace orvix::zyn {

class LogPoster;

namespace internal {
class WorkflowEntity;
class ZynSSOHandler;
}

// Why a sign-in state check runs: 1 the controller's own operations found the credentials
// invalid, 4 another application changed the shared sign-in status.
using AuthCheckTriggerValue = int32_t;

// The kind of profile fetch: 0 a signed-in user is known, 1 none is, 2 the user's device token
// was invalidated.
enum GetProfileType : int32_t {
  kProfileTypeSignedIn = 0,
  kProfileTypeNoUser = 1,
  kProfileTypeInvalidated = 2,
};

// Process-wide controller states.
enum ZynControllerState : int32_t {
  kControllerEntryRecreated = 0,
  kControllerConstructed = 1,
  kControllerWorkflowParamsApplied = 2,
  kControllerShutDown = 3,
};

class ZynController {
 public:
  // Builds the SDK entry from `config` (afresh when its reset flag is 1), reads the stored
  // profile in the background and starts the telemetry and sync services.
  explicit ZynController(const ZynAppLibConfig& config);
  // The same with an SDK entry of the caller's own (tests script its answers).
  ZynController(const ZynAppLibConfig& config, std::unique_ptr<ZynSDKInterface> sdkEntry);
  // Shuts the SDK down: no request is issued or notified afterwards; returns once every task and
  // request run of this controller has ended.
  ~ZynController();
  ZynController(const ZynController&) = delete;
  ZynController& operator=(const ZynController&) = delete;

  // ---- Initialisation (called once, before ApplyWorkflowParams) ----
  // Keeps the notifiers, starts the log posting, waits up to `waitLimitMs` for the stored-profile
  // read, issues the initial profile request and answers with the current profile (401 when it
  // is not usable or initialisation failed).
  ZynProfileStatusResult InitializeProfile(RequestNotifier profileReadyNotifier, RequestNotifier workflowReadyNotifier,
                                           uint32_t waitLimitMs);
  // Moves to state 2, starts the shared sign-in status watcher and, on request, the recurring
  // check, then launches every request queued so far in id order.
  void ApplyWorkflowParams(const ZynWorkflowParams& params, bool startRecurringCheck);

  // ---- Profile and sign-in ----
  // The latest profile answer stored for a request (1 pending, 7 unknown id).
  ZynProfileStatusResult GetProfileResultStatus(RequestId id);
  // Issues the sign-in request; its descriptor reaches the workflow-ready notifier. 0 when shut down.
  RequestId StartSignInWorkflow();
  // The last workflow descriptor recorded for a request ("" when none).
  std::string GetWorkflowResult(RequestId id);
  // Hands a sign-in done outside the SDK (a result URL with "code" or "device_token") to the SDK.
  APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(const WorkflowResult& result);
  // Resumes the request waiting for the workflow with the outcome's instance id: retried,
  // continued or finished by the outcome's result URL.
  void ContinueRequestAfterWorkflow(const WorkflowResult& result);

  // ---- Token, device and credentials ----
  RequestId GetKeyrixAccessToken(RequestNotifier notifier, RequestNotifier workflowNotifier, bool forceRefresh,
                                 bool interfaceBound, std::weak_ptr<ZynSDKInterface> sdkInterface);
  AccessTokenStatusResult GetKeyrixAccessTokenResult(RequestId id);
  std::error_code SetProxyCredentials(const std::string& userName, const std::string& password, bool saveOnDisk);
  APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials();
  // Always "": applications decide with IsDeviceTokenPresent.
  std::string GetUserGuid();
  bool IsDeviceTokenPresent();
  // Status 0 with the device id, 503 with "" when none can be made.
  StatusWithText GetDeviceId();

  // The process-wide controller state.
  static int32_t GetControllerState();

 private:
  friend class ZynControllerTestAccess;

  struct TimePoints {
    using TimePoint = std::chrono::steady_clock::time_point;
    // Under the check mutex.
    TimePoint nextStateCheck{};
    int64_t stateCheckIntervalMs = 0;
    TimePoint nextFlagFetch{};
    int64_t flagFetchIntervalMs = 0;
    TimePoint nextProfileRefresh{};
    uint64_t checkGeneration = 0;  // moves on at every wake-up reason
    // Under profileTimerMutex_.
    TimePoint profileTimerDeadline{};
    uint64_t timerGeneration = 0;
  };

  // Request table and notification.
  template <typename R>
  RequestId ExecuteRequest(RequestDataAPI api, RequestNotifier notifier, RequestNotifier workflowNotifier,
                           std::function<void(RequestId)> work, bool interfaceBound,
                           std::weak_ptr<ZynSDKInterface> sdkInterface);
  void NotifyRequestComplete(const std::shared_ptr<Request>& request);
  void InvokeNotifier(const std::shared_ptr<Request>& request, const RequestNotifier& notifier);
  RequestNotifier ProfileReadyNotifier() const;
  RequestNotifier WorkflowReadyNotifier() const;

  // Construction helpers.
  void SetZynWorkflowParams(const ZynWorkflowParams& params);
  void ConfigureHelperToolPath(const std::string& folder);
  bool IsProfileUsable() const;  // callers hold profileMutex_ or accept a racy answer
  void LoadStoredProfile();
  // Replaces latestProfile_; callers hold profileMutex_.
  void SetLatestProfile(const ZynProfileStatusResult& answer);

  // Initialisation and background tasks.
  ZynProfileStatusResult OZYNIPUI(RequestNotifier profileReadyNotifier, RequestNotifier workflowReadyNotifier,
                                  uint32_t waitLimitMs);
  static void ValidateLocale(const std::string& locale, std::string& out);
  void OZYNSRAAPC();
  // OZYNSRAAPC with the check mutex held.
  void StartRecurringCheckLocked();
  void ScheduleProfileRefresh(std::chrono::steady_clock::time_point at);
  void SuspendProfileRefresh();
  void OnAuthCheckTrigger(AuthCheckTriggerValue trigger);
  void OZYNAFPR(AuthCheckTriggerValue trigger, uint32_t delaySeconds);
  // Runs `body` on a detached thread (named after `taskName`) that the destructor waits for.
  void RunCountedDetached(std::function<void()> body, const std::string& taskName = "");

  // Profile requests and result processing.
  void OZYNGIP();
  void InitialProfileTimer();
  void OZYNGRP(std::shared_ptr<const WorkflowResult> workflowResult, GetProfileType type);
  APIStatusResult<GetZynProfileResultInternal> FetchLatestProfile(std::unique_ptr<WorkflowResult> workflowResult,
                                                                  int32_t initialProfileDelivered, GetProfileType type);
  void ProcessProfileResult(RequestId id, const ZynProfileStatusResult& result, int32_t responseKind);
  bool HandleProfileResponse(RequestId id, const ZynProfileStatusResult& result,
                             const std::shared_ptr<Request>& request, const RequestNotifier& workflowNotifier,
                             int32_t responseKind);
  void DeliverSignInWorkflow(const ZynProfileStatusResult& result, const std::shared_ptr<Request>& request,
                             const RequestNotifier& workflowNotifier);
  void TakeUserProfile(const ZynProfileStatusResult& result);

  // Sign-in state checks.
  void CheckAuthState(AuthCheckTriggerValue trigger, uint32_t delaySeconds);
  void RecurringCheckLoop();
  void FetchFeatureFlagsIfDue(std::chrono::steady_clock::time_point now);
  void HandleTriggeredStateChange();
  void TriggerLocalSignout();

  // Sign-in web workflow.
  RequestId OZYNSINI(const std::string& workflowText, bool useGivenWorkflow);
  void RunSignInWork(RequestId id);
  void RunGivenWorkflowWork(RequestId id, const std::string& workflowText);
  void DeliverWorkflow(const std::shared_ptr<Request>& request, const RequestNotifier& notifier,
                       const std::string& descriptor);
  void DispatchWorkflow(const std::shared_ptr<Request>& request, const RequestNotifier& notifier,
                        std::string descriptor);
  void ResolveInitialAuth(internal::WorkflowEntity& entity);
  std::string BuildLocalWorkflow(int32_t status, const std::shared_ptr<Request>& request, bool alreadyLocked,
                                 const ErrorDetailList& details);
  std::string BuildLocalWorkflowLocked(int32_t status, const std::shared_ptr<Request>& request,
                                       const ErrorDetailList& details);
  static int32_t RefineWorkflowCode(const ErrorDetailList& details, int32_t baseCode, int32_t& errorCode);
  int32_t ConvertToExternalBrowserWorkflow(const std::string& descriptor, std::string& converted,
                                           std::string& instanceId);
  static int32_t BuildExternalBrowserQuery(const std::string& entryUrl, std::string& query);
  bool AddAppCanRunParameter(std::string& descriptor);
  static ZynProfileStatusResult ToProfileStatusResult(const APIStatusResult<GetZynProfileResultInternal>& fetched);
  static bool IsUsableProfileStatus(const std::error_code& status);
  bool HasDeviceToken(std::string& deviceToken);

  // Workflow completion.
  void ReportWorkflowResultEvents(const std::vector<WorkflowResultEvent>& events, const std::string& descriptor);
  void RunContinuation(int32_t action, const std::shared_ptr<Request>& request, const WorkflowResult& outcome,
                       const std::vector<RequestNotifier>& notifiers, bool holdWorkflowWait);

  // Token operations.
  void FinishAccessTokenRequest(RequestId id, const AccessTokenStatusResult& result);
  static std::string GetAccessTokenFromJson(const std::string& json);
  std::string GetJumpFromJson(const std::string& json);
  std::string GetContinueToken(const std::string& targetClientId, const std::string& targetRedirectUri,
                               const std::string& targetScope, const std::string& targetResponseType);

  void Log(int32_t level, const char* format, ...) const;

  std::atomic<int32_t> runtimeMode_{5};
  std::atomic<int32_t> startupProfileMode_{1};
  std::shared_ptr<internal::ZynSSOHandler> ssoHandler_;
  std::function<void()> ssoStatusCallback_;
  std::atomic<int32_t> signInState_{1};
  bool initFailed_ = false;
  std::mutex profileTimerMutex_;
  std::condition_variable profileTimerWake_;
  std::atomic<int32_t> initialProfileDelivered_{0};
  std::mutex workflowWaitMutex_;
  int32_t checkTrigger_ = -1;  // under the check mutex
  std::atomic<int64_t> profileRefreshInterval_{21600000};
  mutable std::mutex notifierMutex_;
  RequestNotifier profileReadyNotifier_;   // under notifierMutex_
  RequestNotifier workflowReadyNotifier_;  // under notifierMutex_
  mutable std::mutex profileMutex_;
  ZynProfileStatusResult latestProfile_;  // under profileMutex_
  std::atomic<int32_t> latestStatus_{1};  // latestProfile_'s status, readable without the lock
  // A copy of latestProfile_ for readers that may run inside an application notifier, which is
  // called with profileMutex_ held.
  mutable std::mutex latestCopyMutex_;
  ZynProfileStatusResult latestCopy_;
  std::atomic<int32_t> workflowsInFlight_{0};
  std::unique_ptr<ZynControllerMapHandler> requestTable_;
  std::unique_ptr<ZynSDKInterface> sdkEntry_;
  std::unique_ptr<zyncontroller::WorkflowCodeUtils> workflowCodeUtils_;
  bool extBrowserAuthConfigured_ = false;

  // Recurring check and initial timer schedule.
  std::unique_ptr<TimePoints> times_;
  std::condition_variable checkWake_;
  std::mutex paramsMutex_;
  std::string appName_;  // under paramsMutex_
  std::string locale_;   // under paramsMutex_
  const int64_t profileFetchWindowMs_ = 75000;
  const int64_t profileTimerIdleWindowMs_ = 31536000000;

  std::unique_ptr<LogPoster> logPoster_;
  std::atomic<bool> logPostingStarted_{false};
  std::atomic<bool> checkStarted_{false};

  // Detached runs (ad-hoc checks, continuations) that use this controller; the destructor waits
  // for their end after state 3, where they end at once.
  std::mutex detachedMutex_;
  std::condition_variable detachedDone_;
  int32_t detachedRuns_ = 0;

  std::future<void> profileCheckTask_;
  std::shared_future<void> cachedProfileTask_;  // waited for by several threads
  // Replaces the feature-flag fetch of the recurring check (tests count the fetches).
  std::function<void()> fetchFlags_;
};

}  // namespace orvix::zyn
