// Handlers of the states from sign-in to the main screen. They run in the non-elevated parent
// only; the last one hands the administrator-only part of the installation to the child.

#include "app/collaborators/ingest.h"
#include "app/collaborators/message_gateway.h"
#include "app/collaborators/onboarding_carousel_manager.h"
#include "app/collaborators/survey_manager.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/context/application_context.h"
#include "app/features/features_data.h"
#include "app/products/products_data.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_events.h"
#include "app/workflow/workflow_log.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/clock.h"

namespace ev = workflow_events;

namespace {

// The parent's pause while the elevated child starts.
constexpr int64_t kWaitForChildMs = 500;
// The sign-in code error of a failed browser sign-in poll.
constexpr int32_t kSsoPollingErrorCode = 704;

}  // namespace

// An earlier pass of processShowWelcomeScreenState sets alreadySignedIn. When it is false, the
// spinner shows and the state moves to whichever waiting state the configuration picks, and only
// then does the view start the sign-in. When it is true, sign-in is skipped entirely: the workflow
// goes straight to the compatibility check and reports the login with view type "none".
void WorkflowManager::processStartSigninWorkflowState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  if (!alreadySignedIn) {
    if (ctx->viewMediator) ctx->viewMediator->showSpinnerScreen(kSpinnerScreen);
    // With polling enabled, SSO_POLLING_STATE waits on the browser; without it, the sign-in page
    // waits. handleRetryAction treats both states alike and restarts the sign-in.
    setCurrentState(ctx->configXml.isSsoPollingEnabledMac() ? SSO_POLLING_STATE : SHOWING_SIGNIN_SCREEN);
    if (ctx->viewMediator) ctx->viewMediator->startSignIn();
    return;
  }
  setCurrentState(CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
  ev::analytics("", "Internal", "status", "user-login", ctx->configXml.getUserGuid(), {{"ui.view_type", "none"}});
}

// Each pass polls once. Not-yet and pending return without changing the state, so the next pass
// polls again. On completion, the view is handed the sign-in intercept URL with "?code=" and the
// polled code appended, as if the page had loaded it; this handler does not change the state
// itself. Any other result becomes a network error.
void WorkflowManager::processSsoPollingState() {
  ApplicationContext* ctx = context();
  if (!ctx || !ctx->userProfile) return;
  std::string code;
  const int32_t result = ctx->userProfile->pollBrowserDelegationStatus(code);
  const ev::Fields extra{{"trn.product", "sso-polling"}};
  if (result == kPollNotYet || result == kPollPending) return;
  if (result == kPollComplete) {
    ev::analytics("", "SSO", "success", "sso-urls", "", extra);
    if (ctx->viewMediator)
      ctx->viewMediator->handleLoadComplete(ctx->viewMediator->signInInterceptUrl() + "?code=" + code, true);
    return;
  }
  // Only the timed-out result gets its own reason; every other failing result is reported as
  // "polling-failed".
  const std::string reason = result == kPollTimedOut ? "polling-timedout" : "polling-failed";
  if (Ingest* ingest = Ingest::getInstance())
    ingest->sendErrorEvent("", "SSO", "sso-urls", kSsoPollingErrorCode, "qev", reason, 0, extra);
  setErrorDetail(reason);
  // The description records whether the network itself read as normal, so a polling failure on a
  // working network can be told apart from one on a broken network.
  setErrorDescription(ctx->userProfile->getNetworkState() == kNetworkNormal ? "CDN_SERVER_SUCCESS"
                                                                            : "CDN_SERVER_ERROR");
  setWorkflowError(kErrorNetworkUnavailable, true);
}

// A nonzero status from storing the device token sends the workflow back to the state that waits
// for sign-in, and handleNetworkFailure gets the reason. On success, the login events are sent and
// the workflow moves on to the compatibility check.
void WorkflowManager::processSigninCompleteState() {
  ApplicationContext* ctx = context();
  if (!ctx || !ctx->userProfile) return;
  const SignInResult result = ctx->userProfile->storeDeviceTokenAndGetUserProfile();
  const bool polling = ctx->configXml.isSsoPollingEnabledMac();
  if (result.status != 0) {
    setCurrentState(polling ? SSO_POLLING_STATE : SHOWING_SIGNIN_SCREEN);
    handleNetworkFailure(result.reason);
    return;
  }
  ev::service("bosk-login");
  ViewMediatorBase* view = ctx->viewMediator.get();
  // A missing view counts as device sign-in; the social flag is read only on the device path, to
  // label the event.
  const bool browser = view && view->ssoSignIn;
  ev::Fields extra{{"ui.view_type", browser ? "browser" : "device"}};
  ev::analytics("", "Internal", "status", "user-login", ctx->configXml.getUserGuid(), extra);
  if (browser) {
    // The product field is added after the user-login event was sent, so only the second event
    // carries it. When neither polling nor web SSO is enabled, the field is not set.
    if (polling)
      extra["trn.product"] = "default-sso-polling";
    else if (ctx->configXml.isWebSsoEnabledMac())
      extra["trn.product"] = "default-sso";
    ev::analytics("bosk-login", "SSO", "success", "signin", "sso", extra);
  } else {
    ev::analytics("bosk-login", "ZUZU", "success", "signin",
                  view && view->socialSignIn ? "social-zuzu" : "zuzu");
  }
  setCurrentState(CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
}

void WorkflowManager::processCheckForPlatformCompatibilityAuthState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  // An LUD-only run fetches no product data and runs no checks; it goes straight to the GDPR
  // state.
  if (ctx->configXml.isLUDOnly()) {
    setCurrentState(SHOW_GDPR_SCREEN);
    return;
  }
  if (ctx->viewMediator) ctx->viewMediator->showSpinnerScreen(kSpinnerScreen);
  // The fetch runs before ensureProductDataAvailable reads its result. Either a false from that
  // call or a true from checkTranslatedVersion leaves the state unchanged.
  if (ctx->productsData) ctx->productsData->fetchProductsData(ctx->configXml.getSapCode(), false);
  // A raised product error holds the workflow here until the user answers.
  if (!ensureProductDataAvailable() || checkTranslatedVersion()) return;
  setCurrentState(CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
}

void WorkflowManager::processCheckProductSystemRequirementsAuthState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  // Outside the in-app installer the requirements check is skipped. Inside it, a false from
  // handleCompatibilityResult leaves the workflow in this state.
  if (!ctx->configXml.isInAppInstaller() || handleCompatibilityResult()) setCurrentState(SHOW_GDPR_SCREEN);
}

void WorkflowManager::processShowGdprScreenState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  ViewMediatorBase* view = ctx->viewMediator.get();
  if (view) view->updateUserProfile();
  if (ctx->featuresData) ctx->featuresData->fetchFeatureList();

  // There are three outcomes: a notice accepted earlier sends the consent event, a type-1 account
  // that has not accepted is shown the notice, and every other account skips it.
  bool showNotice = false;
  const bool accepted = isPiiNoticeShown();
  if (accepted) {
    ev::analytics("", "PII", "check", "pii-accepted-on-device", "yes");
    if (VODWrapper* vod = VODWrapper::getInstance())
      vod->sendDataCollectionConsentEvent(
          {{"locale", ApplicationContext::getLocale()},
           {"orvixID", ctx->userProfile ? ctx->userProfile->email() : std::string()}},
          true);
  } else if (ctx->userProfile && ctx->userProfile->isType1Account()) {
    ev::analytics("", "PII", "check", "pii-accepted-on-device", "no");
    showNotice = true;
  } else {
    ev::analytics("", "PII", "check", "pii-accepted-on-device", "skipped");
  }
  // The messaging client may use the data only when the notice was accepted before.
  if (view) view->initMessagingClient(accepted);

  // The GDPR screen waits for the user; SHOW_MAIN_SCREEN is reached only through
  // processGdprScreenShownState.
  if (showNotice) {
    if (view) view->showGDPRScreen(true);
    setCurrentState(SHOWING_GDPR_SCREEN);
    setCurrentScreen(GDPR_SCREEN);
    return;
  }
  setCurrentState(SHOW_MAIN_SCREEN);
}

void WorkflowManager::processGdprScreenShownState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  ViewMediatorBase* view = ctx->viewMediator.get();
  // The messaging client is set up again now that the notice has been accepted; it was first
  // initialised as not accepted.
  if (view) view->reinitMessagingClient();
  writePiiNoticePrefs();
  ev::analytics("", "PII", "click", "continue",
                view ? view->getLocalizedString("lui.welcome.gdpr.continue") : std::string());
  setCurrentState(SHOW_MAIN_SCREEN);
}

// While the gateway reports that it is starting and this process is not admin, the handler sleeps
// 500 ms and returns in the same state, so it runs again. Once the gateway is in any state other
// than 0, or the process is admin, the install hands over. A non-admin parent with an inactive
// gateway ends in a general error.
void WorkflowManager::processShowMainScreenState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  ViewMediatorBase* view = ctx->viewMediator.get();
  // The handler repeats while the child starts; the event and the two managers act once.
  const bool firstPass = !mainScreenSendersDone.exchange(true);
  if (firstPass)
    if (VODWrapper* vod = VODWrapper::getInstance()) vod->sendCarouselLoadEvent(1);
  if (view) view->showMainScreen();
  if (firstPass && !isSilentMode() && ctx->surveyManager) ctx->surveyManager->startSurveyWorkflow();
  // Each pass sets progress to 1, but setProgress shows it only when it rises above the last
  // value, so repeat passes do not update the page again.
  setProgress(1);
  if (view) view->showProgressScreen();
  if (firstPass && ctx->configXml.isInAppInstaller() && ctx->onboardingCarouselManager)
    ctx->onboardingCarouselManager->startOnboardingWorkflow();

  const int32_t gatewayState = ctx->messageGateway ? ctx->messageGateway->connectionState() : 0;
  const bool root = ctx->isAdmin;
  constexpr int32_t kGatewayInactive = 0;
  constexpr int32_t kGatewayStarting = 1;
  if (gatewayState == kGatewayStarting && !root) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "In parent process and waiting for other Process");
    compat::sleepMs(kWaitForChildMs);
    return;
  }
  // Gateway states other than 0 and 1, for example 2, also pass. An admin process passes even when
  // the gateway reads 0.
  if (gatewayState != kGatewayInactive || root) {
    setCurrentState(DOWNLOAD_OLU_APPLICATION_XML);
    if (ctx->messageGateway) {
      ctx->messageGateway->sendInitMessage();
      ctx->messageGateway->sendProxyData();
    }
    // syncWorkflowData runs after the state change, so the record it compares and sends includes
    // whatever setCurrentState changed.
    syncWorkflowData();
    return;
  }
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Error Case: In parent process and otherProcessNotActive");
  // The gateway text is appended with no separator; for example, "OtherProcessInactive" plus
  // "closed" gives "OtherProcessInactiveclosed".
  setErrorDescription("OtherProcessInactive" +
                      (ctx->messageGateway ? ctx->messageGateway->lastErrorText() : std::string()));
  setWorkflowError(kErrorGeneral, false);
}
