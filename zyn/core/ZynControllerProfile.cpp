// Profile requests, the processing of profile answers, the sign-in state checks and the local
// sign-out of the controller.
#include <algorithm>

#include "compat/platform/clock.h"
#include "zyn/core/ZynController.h"
#include "zyn/core/ZynControllerInternal.h"
#include "zyn/identity/control/ServerConfiguredControlProfile.h"
#include "zyn/identity/feature/ZynFeatureManager.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/services/ControllerEvents.h"
#include "zyn/platform/services/FeatureFlagValues.h"
#include "zyn/platform/threads/ClockWait.h"
#include "zyn/storage/runtime/InMemoryStorage.h"
#include "zyn/storage/sync/SyncManager.h"

namespace orvix::zyn {

using zyncontroller_detail::Globals;
using zyncontroller_detail::kComponent;
using zyncontroller_detail::YesNo;

namespace {

using std::chrono::milliseconds;

// Statuses whose answers may set the refresh interval: 0 and 402 through 408. For example, 404
// qualifies, while 401 and 409 do not.
bool IsProfileStatus(int32_t status) { return status == 0 || (status >= 402 && status <= 408); }

// Used only for the yes/no in log lines.
bool HasWorkflowText(const ZynProfileStatusResult& answer) {
  return answer.payload && !answer.payload->GetWorkflowText().empty();
}

// The longest single wait of a background loop; the loop re-reads its schedule afterwards.
constexpr auto kLongestWait = std::chrono::hours(24);

// Turns a span that has already run out into the fallback. For example, a refresh overdue by 5 ms
// while signed out yields a wait of the full refresh interval rather than a negative one.
std::chrono::steady_clock::duration Positive(std::chrono::steady_clock::duration span,
                                             std::chrono::steady_clock::duration fallback) {
  return span > std::chrono::steady_clock::duration::zero() ? span : fallback;
}

}  // namespace

// ---- Profile requests ----

APIStatusResult<GetZynProfileResultInternal> ZynController::FetchLatestProfile(
    std::unique_ptr<WorkflowResult> workflowResult, int32_t initialProfileDelivered, GetProfileType type) {
  // Hands the workflow outcome over to the SDK entry; nothing of it is kept here.
  return sdkEntry_->GetLatestZynProfile(std::move(workflowResult), initialProfileDelivered, type);
}

ZynProfileStatusResult ZynController::ToProfileStatusResult(
    const APIStatusResult<GetZynProfileResultInternal>& fetched) {
  // Throws rather than returning a status, so no caller goes on with a null payload.
  if (!fetched.payload) {
    ZynLog(kComponent, kLogError, "", "Profile answer without a response");
    throw std::runtime_error("Bad input data");
  }
  return ZynProfileStatusResult(fetched.status, fetched.payload->result);
}

void ZynController::InitialProfileTimer() {
  {
    // Set before the timer work is queued, so the timer starts from a fresh idle window.
    std::lock_guard<std::mutex> lock(profileTimerMutex_);
    times_->profileTimerDeadline = compat::steadyNow() + milliseconds(profileTimerIdleWindowMs_);
  }
  ExecuteRequest<ZynProfileStatusResult>(
      kRequestSignIn, nullptr, nullptr,
      [this](RequestId id) {
        // Held for the whole loop except while waiting. moveDeadline in OZYNGIP must take this
        // mutex to change the deadline, so each change is seen at the next pass.
        std::unique_lock<std::mutex> lock(profileTimerMutex_);
        while (Globals().state.load() != kControllerShutDown) {
          {
            // profileMutex_ is taken inside profileTimerMutex_, so the usable check never sees a
            // half-processed answer.
            std::lock_guard<std::mutex> profileLock(profileMutex_);
            if (IsProfileUsable()) {
              ZynLog(kComponent, kLogInfo, nullptr, "Initial profile timer: the profile is usable");
              return;
            }
          }
          const auto now = compat::steadyNow();
          // No usable profile by the deadline: the request is answered as a 404 whose payload
          // carries 106. For example, with a 5000 ms window and no usable profile, the first pass
          // at or after 5 s lands here.
          if (now >= times_->profileTimerDeadline) {
            ZynLog(kComponent, kLogError, "Timeout!", "No profile in time; request %llu is answered as denied",
                   static_cast<unsigned long long>(id));
            auto request = requestTable_->AddResult(
                id, std::make_shared<ZynProfileStatusResult>(404, std::make_shared<GetZynProfileResult>(106)));
            request->notifyEnabled.store(true);
            // Unlocked before notifying, so application callbacks do not run under the timer
            // mutex.
            lock.unlock();
            NotifyRequestComplete(request);
            return;
          }
          // The wait runs until the deadline, but at most 24 hours. A shutdown or a
          // timerGeneration bumped by moveDeadline ends it early, and the loop then recomputes
          // from the new deadline.
          const uint64_t generation = times_->timerGeneration;
          WaitUntilWithClock(profileTimerWake_, lock,
                             now + std::min<std::chrono::steady_clock::duration>(
                                       times_->profileTimerDeadline - now, kLongestWait),
                        [&] {
                          return Globals().state.load() == kControllerShutDown ||
                                 times_->timerGeneration != generation;
                        });
          ZynLog(kComponent, kLogDebug, nullptr, "Initial profile timer woke");
        }
      },
      false, {});
}

void ZynController::OZYNGIP() {
  // The timer request is queued before the fetch request; the fetch moves the timer's deadline
  // through timerGeneration and profileTimerWake_.
  InitialProfileTimer();
  ExecuteRequest<ZynProfileStatusResult>(
      kRequestSignIn, nullptr, nullptr,
      [this](RequestId id) {
        std::shared_ptr<Request> request = requestTable_->FindRequest(id);
        // Moves the timer's deadline to now plus windowMs and bumps the generation, so a sleeping
        // timer wakes and re-reads it. The fetch window covers the network call, and the idle
        // window covers the time after it.
        const auto moveDeadline = [this](int64_t windowMs) {
          {
            std::lock_guard<std::mutex> lock(profileTimerMutex_);
            ZynLog(kComponent, kLogDebug, nullptr, "Initial profile timer window %lld ms",
                   static_cast<long long>(windowMs));
            times_->profileTimerDeadline = compat::steadyNow() + milliseconds(windowMs);
            ++times_->timerGeneration;
          }
          profileTimerWake_.notify_one();
        };
        moveDeadline(profileFetchWindowMs_);
        GetProfileType type = kProfileTypeNoUser;
        InMemoryStorage* store = sdkEntry_->GetRuntimeStore();
        // A user GUID in the runtime store means signed in (state 3), and the fetch then asks for
        // the signed-in profile; otherwise it asks as no user.
        if (store && !store->GetUserGuid().empty()) {
          signInState_.store(3);
          type = kProfileTypeSignedIn;
        }
        const auto fetched = FetchLatestProfile(request ? request->TakePendingWorkflowResult() : nullptr,
                                                initialProfileDelivered_.load(), type);
        // Reset to the idle window only after the fetch has returned, so a slow fetch is measured
        // against the fetch window.
        moveDeadline(profileTimerIdleWindowMs_);
        // Converted first: an answer without a response ends the work here, before it is read.
        const ZynProfileStatusResult answer = ToProfileStatusResult(fetched);
        ProcessProfileResult(id, answer, fetched.payload->responseKind);
        // Wakes the timer so it re-checks IsProfileUsable after the answer has been processed.
        profileTimerWake_.notify_one();
      },
      false, {});
}

void ZynController::OZYNGRP(std::shared_ptr<const WorkflowResult> workflowResult, GetProfileType type) {
  ZynLog(kComponent, kLogInfo, nullptr, "Profile refresh with %s, type %d",
         workflowResult ? workflowResult->GetId().c_str() : "none", type);
  ExecuteRequest<ZynProfileStatusResult>(
      kRequestProfileRefresh, nullptr, nullptr,
      [this, workflowResult, type](RequestId id) {
        std::shared_ptr<Request> request = requestTable_->FindRequest(id);
        if (!request) return;
        std::unique_ptr<WorkflowResult> given;
        GetProfileType kind = type;
        // A count of 1 marks the first run, which uses a copy of the caller's workflow outcome, or
        // the pending one when none was given. Relaunches ignore both caller arguments, take only
        // the pending outcome and derive the type from the sign-in state; for example, state 3 on
        // a second run asks as signed in.
        if (request->launchCount.load() == 1) {
          given = workflowResult ? std::make_unique<WorkflowResult>(*workflowResult)
                                 : request->TakePendingWorkflowResult();
        } else {
          given = request->TakePendingWorkflowResult();
          kind = signInState_.load() == 3 ? kProfileTypeSignedIn : kProfileTypeNoUser;
        }
        const auto fetched = FetchLatestProfile(std::move(given), initialProfileDelivered_.load(), kind);
        const ZynProfileStatusResult answer = ToProfileStatusResult(fetched);  // converted before it is read
        ProcessProfileResult(id, answer, fetched.payload->responseKind);
      },
      false, {});
}

// ---- Processing of profile answers ----

void ZynController::TakeUserProfile(const ZynProfileStatusResult& result) {
  // Starts from a copy of the latest payload, or an empty one, and replaces only the user profile
  // and own status; the latest status and workflow text stay. For example, a status-0 latest
  // profile merged with a 110 answer keeps status 0 but gains the answer's user profile.
  auto updated = latestProfile_.payload ? std::make_shared<GetZynProfileResult>(*latestProfile_.payload)
                                        : std::make_shared<GetZynProfileResult>();
  if (result.payload) {
    updated->SetUserProfile(result.payload->GetUserProfile());
    updated->SetOwnStatus(result.payload->GetOwnStatus());
  }
  SetLatestProfile(ZynProfileStatusResult(latestProfile_.status, updated));
}

void ZynController::ProcessProfileResult(RequestId id, const ZynProfileStatusResult& result, int32_t responseKind) {
  // Answers arriving after shutdown are dropped without being recorded.
  if (Globals().state.load() == kControllerShutDown) return;
  // Held throughout the handling, and released only for the stored-profile wait below.
  std::unique_lock<std::mutex> lock(profileMutex_);
  // The raw answer is stored first. Later branches may append a replacement, and GetResult returns
  // whichever was appended last.
  std::shared_ptr<Request> request = requestTable_->AddResult(id, std::make_shared<ZynProfileStatusResult>(result));
  request->notifyEnabled.store(true);
  // The controller-wide workflow notifier wins; the request's own notifier is used only when that
  // one is empty.
  RequestNotifier workflowNotifier = WorkflowReadyNotifier();
  if (!workflowNotifier) workflowNotifier = request->workflowNotifier;
  const int32_t status = result.status;
  const char* phase = initialProfileDelivered_.load() == 1 ? "subsequent" : "initial";
  ZynLog(kComponent, kLogInfo, nullptr, "Profile answer for request %llu, api %d: status %d, kind %d, %s, workflow %s",
         static_cast<unsigned long long>(id), request->api, status, responseKind, phase,
         YesNo(HasWorkflowText(result)));
  // A zero cache lifetime keeps the current refresh interval.
  if (IsProfileStatus(status) && result.payload && result.payload->GetCacheLifetime() != 0) {
    profileRefreshInterval_.store(result.payload->GetCacheLifetime());
    ZynLog(kComponent, kLogInfo, nullptr, "Profile refresh interval %lld ms",
           static_cast<long long>(result.payload->GetCacheLifetime()));
  }
  // HandleProfileResponse returns false for kinds 7 to 9, and for kind 4 before the first profile;
  // those answers fall through to the status-based failure handling below.
  if (HandleProfileResponse(id, result, request, workflowNotifier, responseKind)) {
    ZynLog(kComponent, kLogInfo, nullptr, "Profile answer handled");
    return;
  }
  ZynLog(kComponent, kLogInfo, nullptr, "Profile answer for request %llu, api %d: status %d, kind %d, %s, workflow %s "
         "is a failure", static_cast<unsigned long long>(id), request->api, status, responseKind, phase,
         YesNo(HasWorkflowText(result)));
  const ErrorDetailList details = GetErrorDetailsForThread(GetCurrentThreadHandle(), false);
  // Status 103 outside a refresh, once the first profile was delivered or while none is usable,
  // takes this branch. A usable latest profile is re-stored, otherwise a 404 carrying 103, and a
  // local 103 workflow follows.
  if (status == 103 && request->api != kRequestProfileRefresh &&
      (initialProfileDelivered_.load() == 1 || !IsProfileUsable())) {
    requestTable_->AddResult(id, IsProfileUsable() ? std::make_shared<ZynProfileStatusResult>(latestProfile_)
                                                   : std::make_shared<ZynProfileStatusResult>(
                                                         404, std::make_shared<GetZynProfileResult>(status)));
    DeliverWorkflow(request, workflowNotifier, BuildLocalWorkflow(103, request, true, details));
    return;
  }
  // Statuses 249 and 14 replace the latest profile with a 404 carrying that status, so later reads
  // of the latest profile see it too.
  if (status == 249 || status == 14) {
    SetLatestProfile(ZynProfileStatusResult(404, std::make_shared<GetZynProfileResult>(status)));
    requestTable_->AddResult(id, std::make_shared<ZynProfileStatusResult>(latestProfile_));
    DeliverWorkflow(request, workflowNotifier, BuildLocalWorkflow(status, request, true, details));
    return;
  }
  // The first profile has not been delivered yet, so whatever the latest profile is becomes this
  // request's result.
  if (initialProfileDelivered_.load() == 0) {
    ZynLog(kComponent, kLogDebug, nullptr, "First profile request %s",
           status == 110 ? "got NO CONTENT response from server" : "failed");
    // A no-content answer while the latest status is still 1 waits up to 30 seconds for the
    // stored-profile task, polling every 10 ms. profileMutex_ is released meanwhile, and a shared
    // copy of the future is waited on. If the task finishes, the answer's user profile is merged
    // into the latest profile.
    if (latestProfile_.status == 1 && status == 110 && cachedProfileTask_.valid()) {
      std::shared_future<void> stored = cachedProfileTask_;
      lock.unlock();
      const auto deadline = compat::steadyNow() + std::chrono::seconds(30);
      bool finished = false;
      // finished stays false both on timeout and on shutdown, and both cases log the timeout.
      while (!(finished = stored.wait_for(milliseconds(0)) == std::future_status::ready) &&
             compat::steadyNow() < deadline && Globals().state.load() != kControllerShutDown) {
        stored.wait_for(milliseconds(10));
      }
      lock.lock();
      if (!finished) {
        ZynLog(kComponent, kLogError, "Timeout!", "The stored profile was not read in time");
      } else {
        TakeUserProfile(result);
        ZynLog(kComponent, kLogInfo, nullptr, "Stored profile read; the answer's user profile is taken");
      }
    }
    requestTable_->AddResult(id, std::make_shared<ZynProfileStatusResult>(latestProfile_));
    // Only a no-content answer keeps its own workflow; status 0 has no local workflow.
    std::string workflowText = result.payload ? result.payload->GetWorkflowText() : "";
    if (status != 110) workflowText = BuildLocalWorkflow(0, request, true, details);
    // A usable profile completes the first request from the store: the initial flag is set, the
    // application is notified, the workflow is dispatched and a refresh is scheduled one interval
    // ahead.
    if (IsProfileUsable()) {
      ZynLog(kComponent, kLogInfo, nullptr, "The stored profile answers the first request");
      initialProfileDelivered_.store(1);
      ZynLog(kComponent, kLogInfo, nullptr, "Profile origin: %s", "Cached");
      NotifyRequestComplete(request);
      if (!workflowText.empty()) DispatchWorkflow(request, workflowNotifier, workflowText);
      OZYNSRAAPC();
      ScheduleProfileRefresh(compat::steadyNow() + milliseconds(profileRefreshInterval_.load()));
    } else {
      ZynLog(kComponent, kLogInfo, nullptr, "No usable profile; a workflow is delivered");
      // With a latest status of 406 the answer's workflow is dropped, and an empty descriptor
      // falls back to a local 403 workflow.
      std::string descriptor = latestProfile_.status != 406 ? workflowText : "";
      if (descriptor.empty()) descriptor = BuildLocalWorkflowLocked(403, request, details);
      DeliverWorkflow(request, workflowNotifier, descriptor);
    }
    return;
  }
  ZynLog(kComponent, kLogInfo, nullptr, "A later profile request failed; the application is not told");
  // Later failures keep the last good profile and leave the application unnotified; only
  // non-refresh requests get a local 102 workflow.
  request->notifyEnabled.store(false);
  if (request->api != kRequestProfileRefresh) {
    DeliverWorkflow(request, workflowNotifier, BuildLocalWorkflowLocked(102, request, details));
  }
  // Status 220 asks for a sign-in check with trigger 1 and no delay; if the user is still signed
  // in, the recurring loop turns that check into a local sign-out.
  if (status == 220) CheckAuthState(1, 0);
}

bool ZynController::HandleProfileResponse(RequestId id, const ZynProfileStatusResult& result,
                                          const std::shared_ptr<Request>& request,
                                          const RequestNotifier& workflowNotifier, int32_t responseKind) {
  // The ingest profile is set for every answer, to "" when there is no payload, before the kind is
  // looked at.
  const std::string userProfile = result.payload ? result.payload->GetUserProfile() : "";
  ZynLibFactory::GetInstance()->SetIngestUserProfile(userProfile);
  const char* phase = initialProfileDelivered_.load() == 1 ? "subsequent" : "initial";
  ZynLog(kComponent, kLogInfo, nullptr, "Request %llu: kind %d, status %d, %s", static_cast<unsigned long long>(id),
         responseKind, result.status, phase);
  const std::string workflowText = result.payload ? result.payload->GetWorkflowText() : "";
  const auto refreshLater = [this] {
    ScheduleProfileRefresh(compat::steadyNow() + milliseconds(profileRefreshInterval_.load()));
  };
  // Returns true when the kind was handled here; false hands the answer to the failure handling in
  // ProcessProfileResult.
  switch (responseKind) {
    // Kind 0 carries a sign-in workflow. The state becomes signed in once a profile was delivered
    // or a user GUID is stored, the workflow goes out through DeliverSignInWorkflow, and periodic
    // refresh is suspended.
    case 0: {
      InMemoryStorage* store = sdkEntry_->GetRuntimeStore();
      if (initialProfileDelivered_.load() == 1 || (store && !store->GetUserGuid().empty())) signInState_.store(3);
      SetLatestProfile(result);
      DeliverSignInWorkflow(result, request, workflowNotifier);
      SuspendProfileRefresh();
      return true;
    }
    case 1:
    case 2:
      // A user profile counts only when it is neither empty nor "{}".
      if (!userProfile.empty() && userProfile != "{}") signInState_.store(3);
      SetLatestProfile(result);
      ZynLog(kComponent, kLogInfo, nullptr, "Profile origin: %s", "Initial");
      NotifyRequestComplete(request);
      if (!workflowText.empty()) DispatchWorkflow(request, workflowNotifier, workflowText);
      // Only the first successful answer sets the initial flag and calls OZYNSRAAPC.
      if (initialProfileDelivered_.load() == 0) {
        initialProfileDelivered_.store(1);
        OZYNSRAAPC();
      }
      refreshLater();
      return true;
    case 3:
      // Kind 3 notifies nothing; only its workflow, if any, is dispatched, and the refresh is
      // rescheduled.
      request->notifyEnabled.store(false);
      if (!workflowText.empty()) DispatchWorkflow(request, workflowNotifier, workflowText);
      refreshLater();
      return true;
    case 4: {
      signInState_.store(3);
      TakeUserProfile(result);
      // Before the first profile this kind falls to the failure handling, though the sign-in state
      // and the merged profile are already kept.
      if (initialProfileDelivered_.load() == 0) return false;
      ZynLog(kComponent, kLogInfo, nullptr, "Profile origin: %s", "SignIn");
      const auto& latest = *latestProfile_.payload;
      // A 407 result rebuilt from the merged latest profile.
      requestTable_->AddResult(id, std::make_shared<ZynProfileStatusResult>(
                                       407, std::make_shared<GetZynProfileResult>(
                                                latest.GetWorkflowText(), latest.GetProfileData(),
                                                latest.GetOwnStatus())));
      NotifyRequestComplete(request);
      refreshLater();
      return true;
    }
    case 5:
    case 6: {
      // exchange returns the state before the sign-out, so a kind 5 answer arriving when the user
      // was not signed in is not notified.
      const int32_t old = signInState_.exchange(1);
      sdkEntry_->ClearCachedUserData();
      if (old != 3 && responseKind == 5) request->notifyEnabled.store(false);
      TakeUserProfile(result);
      ZynLog(kComponent, kLogInfo, nullptr, "Profile origin: %s", "SignOut");
      if (responseKind == 5) {
        const auto& latest = *latestProfile_.payload;
        // Kind 5 stores a 408 and then a 404 copy, and the latest profile becomes 404 as well;
        // GetResult therefore returns the 404.
        requestTable_->AddResult(id, std::make_shared<ZynProfileStatusResult>(
                                         408, std::make_shared<GetZynProfileResult>(
                                                  latest.GetWorkflowText(), latest.GetProfileData(),
                                                  latest.GetOwnStatus())));
        SetLatestProfile(ZynProfileStatusResult(404, latestProfile_.payload));
        requestTable_->AddResult(id, std::make_shared<ZynProfileStatusResult>(latestProfile_));
      }
      // Without a workflow the application is notified directly; otherwise the workflow delivery
      // takes over.
      if (workflowText.empty()) {
        NotifyRequestComplete(request);
      } else {
        DeliverWorkflow(request, workflowNotifier, workflowText);
      }
      SuspendProfileRefresh();
      return true;
    }
    case 7:
    case 8:
    case 9:
      return false;
    default:
      // Unknown kinds count as handled and do nothing more.
      return true;
  }
}

void ZynController::DeliverSignInWorkflow(const ZynProfileStatusResult& result,
                                          const std::shared_ptr<Request>& request,
                                          const RequestNotifier& workflowNotifier) {
  const std::string text = result.payload ? result.payload->GetWorkflowText() : "";
  const ErrorDetailList details = GetErrorDetailsForThread(GetCurrentThreadHandle(), false);
  // An answer without workflow text gets a local 503 workflow.
  if (text.empty()) {
    ZynLog(kComponent, kLogInfo, nullptr, "Provisional answer without a workflow");
    DeliverWorkflow(request, workflowNotifier, BuildLocalWorkflowLocked(503, request, details));
    return;
  }
  // The sign-in marker is searched for anywhere in the text.
  const bool isSignIn = text.find("zuzu_auth_workflow") != std::string::npos;
  const auto disabled = [] {
    return internal::ServerConfiguredControlProfile::GetInstance()->IsExternalBrowserAuthDisabled() ||
           IsFeatureFlagEnabled("DisableExternalBrowserAuth");
  };
  // Event 12 is reported whenever a sign-in workflow meets disabled external-browser auth; the
  // text is then delivered unchanged below.
  if (isSignIn && disabled()) zyncontroller_detail::ReportWorkflowEvent(12, 0, "", false, false);
  const bool allowed = extBrowserAuthConfigured_ && (OSUtils::IsExternalBrowserAuthEnabledByPreference() ||
                                                     IsFeatureFlagEnabled("EnableExternalBrowserAuth"));
  // Conversion needs every one of these: signed out or runtime mode 4, a sign-in workflow,
  // configuration plus a preference or flag enabling it, and no disabling setting. For example,
  // state 3 in another mode skips straight to delivering the text unchanged.
  if ((signInState_.load() == 1 || runtimeMode_.load() == 4) && isSignIn && allowed && !disabled()) {
    std::string converted;
    std::string instanceId;
    const int32_t rc = ConvertToExternalBrowserWorkflow(text, converted, instanceId);
    ControllerEvent event;
    event.kind = ControllerEvent::kWorkflowDescriptor;
    event.subCategory = 13;
    // rc 0 delivers the converted descriptor and reports event 13 as success. Any other rc reports
    // the failure with the original text and delivers a local 503 workflow instead.
    if (rc == 0) {
      DeliverWorkflow(request, workflowNotifier, converted);
      event.osErrorCode = std::string("0");  // assigned whole: GCC 12 warns falsely on the literal
      event.workflowText = converted;
      event.report = false;
      ReportControllerEvent(event);
      return;
    }
    ZynLog(kComponent, kLogError, "", "External-browser conversion failed (%d)", rc);
    event.errorCode = rc;
    event.osErrorCode = "-1";
    event.description = "External Browser WF OTAC Fail";
    event.workflowText = text;
    ReportControllerEvent(event);
    DeliverWorkflow(request, workflowNotifier, BuildLocalWorkflowLocked(503, request, details));
    return;
  }
  DeliverWorkflow(request, workflowNotifier, text);
}

// ---- Sign-in state checks ----

void ZynController::CheckAuthState(AuthCheckTriggerValue trigger, uint32_t delaySeconds) {
  ZynLog(kComponent, kLogInfo, nullptr, "Sign-in state check, trigger %d, delay %u s", trigger, delaySeconds);
  // Both mutexes are held while the trigger and the next check time change.
  auto& globals = Globals();
  std::unique_lock<std::mutex> checkLock(globals.checkMutex);
  std::lock_guard<std::mutex> lock(globals.controllerMutex);
  if (globals.state.load() == kControllerShutDown) return;
  // Trigger 1 arriving before the recurring check has started, while the user is already signed
  // out, is ignored.
  if (trigger == 1 && !checkStarted_.load() && signInState_.load() == 1) return;
  checkTrigger_ = trigger;
  // Example: delay 0 makes the check due now, and the bumped generation wakes the loop to act on
  // it; delay 30 makes it due 30 s ahead.
  times_->nextStateCheck = compat::steadyNow() + std::chrono::seconds(delaySeconds);
  ++times_->checkGeneration;
  // Only the check mutex is released before the wake; controllerMutex stays held until return.
  checkLock.unlock();
  checkWake_.notify_one();
}

void ZynController::RecurringCheckLoop() {
  auto& globals = Globals();
  // Held for the whole loop except while waiting, so the flag fetch, the triggered handling and
  // OZYNGRP all run under checkMutex.
  std::unique_lock<std::mutex> lock(globals.checkMutex);
  while (globals.state.load() != kControllerShutDown) {
    const auto now = compat::steadyNow();
    FetchFeatureFlagsIfDue(now);
    // A due check is rescheduled one interval ahead before acting, and the trigger is then reset
    // to -1 so it acts only once. The loop re-evaluates at once.
    if (now >= times_->nextStateCheck) {
      times_->nextStateCheck = now + milliseconds(times_->stateCheckIntervalMs);
      if (checkTrigger_ > 0) HandleTriggeredStateChange();
      checkTrigger_ = -1;
      continue;
    }
    // The refresh waits while signed out, while workflows are in flight, or until its time comes;
    // otherwise it runs now.
    if (signInState_.load() == 1 || workflowsInFlight_.load() != 0 || now < times_->nextProfileRefresh) {
      const auto toCheck = Positive(times_->nextStateCheck - now, milliseconds(times_->stateCheckIntervalMs));
      // A nextProfileRefresh of time_point::max() means refresh is suspended, and it counts as 24
      // hours. Example: with a check due in 30 s and a refresh due in 5 min, the span is 30 s.
      const auto toRefresh = times_->nextProfileRefresh == std::chrono::steady_clock::time_point::max()
                                 ? std::chrono::steady_clock::duration(kLongestWait)
                                 : Positive(times_->nextProfileRefresh - now,
                                            milliseconds(profileRefreshInterval_.load()));
      const auto span = std::min(std::min(toCheck, toRefresh), std::chrono::steady_clock::duration(kLongestWait));
      // A non-positive span, possible only when a fallback interval is zero, restarts the pass
      // without waiting.
      if (span <= std::chrono::steady_clock::duration::zero()) continue;
      const uint64_t generation = times_->checkGeneration;
      WaitUntilWithClock(checkWake_, lock, now + span, [&] {
        return globals.state.load() == kControllerShutDown || times_->checkGeneration != generation;
      });
      continue;
    }
    // The next refresh is scheduled before the request goes out, so the next pass does not issue
    // another one.
    times_->nextProfileRefresh = now + milliseconds(profileRefreshInterval_.load());
    OZYNGRP(nullptr, signInState_.load() == 3 ? kProfileTypeSignedIn : kProfileTypeNoUser);
    checkTrigger_ = -1;
  }
}

void ZynController::FetchFeatureFlagsIfDue(std::chrono::steady_clock::time_point now) {
  // The next fetch time is advanced before fetching, so each due moment triggers only one fetch.
  if (now < times_->nextFlagFetch) return;
  times_->nextFlagFetch = now + milliseconds(times_->flagFetchIntervalMs);
  // An injected fetch function takes the place of the feature manager.
  if (fetchFlags_) {
    fetchFlags_();
    return;
  }
  if (auto manager = ZynLibFactory::GetInstance()->GetFeatureManager()) manager->FetchFlagsAsync(false);
}

void ZynController::HandleTriggeredStateChange() {
  ZynLog(kComponent, kLogInfo, nullptr, "Acting on trigger %d, sign-in state %d", checkTrigger_, signInState_.load());
  InMemoryStorage* store = sdkEntry_->GetRuntimeStore();
  // Trigger 1 signs out only a signed-in user (state 3). The device-token-invalidated result gets
  // the URL-form-encoded cached GUID appended to its URL, the state drops to 1, cached data and
  // the local user are cleared, and a refresh carries the result.
  if (checkTrigger_ == 1) {
    if (signInState_.load() != 3) return;
    auto invalidated = std::make_shared<WorkflowResult>(DeviceTokenInvalidatedResult());
    // The store keeps no separate token GUID: the cached GUID names the user.
    const std::string guid = store ? store->GetCachedGuid() : "";
    std::string encoded;
    UrlFormEncode(guid.c_str(), encoded);
    invalidated->SetResultUrl(invalidated->GetResultUrl() + encoded);
    signInState_.store(1);
    sdkEntry_->ClearCachedUserData();
    TriggerLocalSignout();
    OZYNGRP(invalidated, kProfileTypeInvalidated);
  } else if (checkTrigger_ == 4) {
    SyncManager::ResyncUserItems();
    if (signInState_.load() == 3) {
      std::string deviceToken;
      HasDeviceToken(deviceToken);
      if (store) store->SetUserGuid(deviceToken);
      OZYNGRP(nullptr, kProfileTypeNoUser);
    }
  }
}

void ZynController::TriggerLocalSignout() {
  ZynLog("InternalAdhocRequest", kLogInfo, nullptr, "Local sign-out");
  InMemoryStorage* store = sdkEntry_->GetRuntimeStore();
  // Cleared at once, before the queued work runs, so a profile fetch started meanwhile asks as no
  // user.
  if (store) store->SetUserGuid("");
  ExecuteRequest<ZynProfileStatusResult>(
      kRequestLocalSignout, nullptr, nullptr,
      [this](RequestId id) {
        std::lock_guard<std::mutex> lock(profileMutex_);
        // The store records no profile status of its own: a local sign-out answers by the mode.
        const int32_t status = runtimeMode_.load() == 4 ? 408 : 404;
        if (InMemoryStorage* runtime = sdkEntry_->GetRuntimeStore()) runtime->ClearUserData();
        // The answer keeps the latest payload but carries 404 or 408, so the application reads a
        // signed-out status.
        auto request = requestTable_->AddResult(
            id, std::make_shared<ZynProfileStatusResult>(status, latestProfile_.payload));
        NotifyRequestComplete(request);
      },
      false, {});
}

ZynProfileStatusResult ZynController::GetProfileResultStatus(RequestId id) {
  ZynLog(kComponent, kLogInfo, nullptr, "GetProfileResultStatus %llu", static_cast<unsigned long long>(id));
  // Copies the stored answer; an unknown id yields 7, and a request without results yields 1.
  const ZynProfileStatusResult answer = *requestTable_->GetResult<ZynProfileStatusResult>(id);
  const int32_t status = answer.status;
  // Example: status 0 with a usable profile reports nothing; 407 reports subcategory 5, 408
  // reports 4, and anything else reported, such as 0 without a usable profile, uses 1.
  if (!(IsProfileUsable() && status != 404 && status != 406 && status != 407 && status != 408)) {
    zyncontroller_detail::ReportProfileEvent(status == 408 ? 4 : status == 407 ? 5 : 1, answer, 2);
  }
  ZynLog(kComponent, kLogInfo, nullptr, "Request %llu answers %d", static_cast<unsigned long long>(id), status);
  return answer;
}

}  // namespace orvix::zyn
