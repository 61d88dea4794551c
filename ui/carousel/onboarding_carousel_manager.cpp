/*
 * Fetches the onboarding carousel once and delivers it to the page on request, under a
 * mutex-guarded state that only moves forward: None, Fetching, then Failed or Fetched, then Shown.
 * Either startOnboardingWorkflow or showOnboarding begins the fetch. The asynchronous response
 * reaches onOnboardingResponse, which stores the page JSON through finishFetchLocked and sends it
 * at once if showOnboarding already came. Each fetch outcome sends one timed analytics event. The
 * render and action methods turn page messages into analytics without touching that state.
 */
#include "ui/carousel/onboarding_carousel_manager.h"

#include <json/value.h>

#include "app/collaborators/view_mediator_base.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "compat/address/address_for_log.h"
#include "ui/carousel/home_content.h"
#include "ui/view_mediator/mediator_services.h"
#include "ui/view_mediator/page_json.h"

namespace ui {
namespace {

const char* const kModule = "OnboardingCarouselManager";
const char* const kUrlPath =
    "/ucs/v3/users/me/surfaces/ludi/contents/onboarding/context/"
    "{appCode}?locale={locale}&productVersion={productVersion}&osVersion={osVersion}&platform={platform}";
const char* const kSubcategory = "Onboarding";
// Error code reported with every failed fetch, whether the request could not be sent or the
// response failed.
const char* const kFetchErrorCode = "710";

// subCode carries the send result or the response status as text; a result of -3 gives "-3".
std::map<std::string, std::string> fetchErrorFields(const std::string& subCode, const std::string& description) {
  return {{"event.error_code", kFetchErrorCode},
          {"lui.sub_error_code", subCode},
          {"event.error_type", "qev"},
          {"event.error_desc", description}};
}

}  // namespace

OnboardingCarouselManager::OnboardingCarouselManager() {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "OnboardingWorkflow initialized");
}

OnboardingCarouselManager::~OnboardingCarouselManager() = default;

int32_t OnboardingCarouselManager::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// Callers must hold mutex_; the method only logs and assigns.
void OnboardingCarouselManager::setStateLocked(int32_t state) {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Onboarding state set %d", state);
  state_ = state;
}

std::string OnboardingCarouselManager::getOnboardingUrl() const {
  return home::fillTemplate(home::baseUrl() + kUrlPath, "{appCode}");
}

void OnboardingCarouselManager::startOnboardingWorkflow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Any state past None means a fetch was already started, so a repeated call does nothing.
    if (state_ != kOnboardingNone) return;
    setStateLocked(kOnboardingFetching);
  }
  // The fetch runs outside the lock and takes mutex_ itself to record the start and to finish.
  fetchOnboardingData();
}

void OnboardingCarouselManager::showOnboarding() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (state_) {
      case kOnboardingFailed:
      case kOnboardingFetched:
        setStateLocked(kOnboardingShown);
        // The content is already here. In the Failed state it is the failure form, so the page
        // never waits.
        if (::ViewMediatorBase* view = home::pageMediator()) view->loadOnboarding(content_);
        return;
      case kOnboardingShown:
        return;
      default:
        break;
    }
    // Reached only in None or Fetching. The flag makes finishFetchLocked send the carousel as soon
    // as the response arrives.
    showRequested_ = true;
    // Sent under the lock: the carousel that the response sends can never overtake it.
    if (::ViewMediatorBase* view = home::pageMediator()) view->showOnboardingSpinner();
    // In Fetching a request is already on its way, so only None starts one.
    if (state_ != kOnboardingNone) return;
    setStateLocked(kOnboardingFetching);
  }
  fetchOnboardingData();
}

void OnboardingCarouselManager::fetchOnboardingData() {
  const std::string url = getOnboardingUrl();
  const HTTPConnectorRequest request = home::makeRequest(url, "GET", home::requestHeaders(true, false));
  home::prepareClient(client_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before sending, so the response callback, which may run on the client's thread,
    // reads a start time that is already set.
    fetchStart_ = home::nowMs();
  }
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Fetching onboarding data from %s",
         compat::addressForLog(url).c_str());
  const int result = client_.SendHTTPRequestAsync(
      request, this, [this](int status, const HTTPHeaderMap&, const std::string& body, void*) {
        onOnboardingResponse(status, body);
      });
  // Zero means the request went out and the callback will finish the fetch. Any other result means
  // no callback will come, so the fetch ends here as Failed.
  if (result == 0) return;
  qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Onboarding Carousel get request Failed: %d", result);
  // sendFetchEvent locks mutex_ itself, so it must run before this method takes the lock. Holding
  // the non-recursive mutex here would deadlock.
  sendFetchEvent(fetchErrorFields(std::to_string(result), "request-failed"));
  std::lock_guard<std::mutex> lock(mutex_);
  finishFetchLocked(kOnboardingFailed, home::failurePageJson());
}

void OnboardingCarouselManager::onOnboardingResponse(int status, const std::string& body) {
  // Success needs a zero status and a non-empty body. A zero status with an empty body is reported
  // as "response-empty".
  if (status == 0 && !body.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Successfuly fetched onboarding data");
    sendFetchEvent({});
    // A body that is not JSON still counts as fetched; the page gets the failure form.
    std::lock_guard<std::mutex> lock(mutex_);
    finishFetchLocked(kOnboardingFetched, home::fetchedPageJson(body));
    return;
  }
  qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Onboarding Carousel get response Failed %d", status);
  // When the failed response has a body, that body becomes the error description.
  sendFetchEvent(fetchErrorFields(std::to_string(status), body.empty() ? "response-empty" : body));
  std::lock_guard<std::mutex> lock(mutex_);
  finishFetchLocked(kOnboardingFailed, home::failurePageJson());
}

void OnboardingCarouselManager::finishFetchLocked(int32_t state, std::string content) {
  setStateLocked(state);
  content_ = std::move(content);
  // Without a pending show request the state rests at Failed or Fetched until showOnboarding
  // arrives.
  if (!showRequested_) return;
  // The state passes through Failed or Fetched first, so both transitions appear in the log.
  setStateLocked(kOnboardingShown);
  if (::ViewMediatorBase* view = home::pageMediator()) view->loadOnboarding(content_);
}

void OnboardingCarouselManager::sendFetchEvent(const std::map<std::string, std::string>& extra) {
  int64_t start = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    start = fetchStart_;
  }
  // Elapsed time is now minus the recorded start: started at 1000 ms and finished at 1350 ms gives
  // "350".
  sendAnalytics("", kSubcategory, "api", "response", std::to_string(home::nowMs() - start), extra);
}

void OnboardingCarouselManager::sendRenderAnalytics(const std::string& data) {
  Json::Value page;
  if (!parsePageJson(data, page)) return;
  const std::string type = memberText(page, "type");
  // Messages of any other type, or text that is not JSON, send nothing.
  if (type == "screen") {
    sendAnalytics("", kSubcategory, "render", "screen", "", {{"ui.view_type", memberText(page, "view_type")}});
  } else if (type == "card") {
    std::map<std::string, std::string> extra{{"ui.sequence", memberText(page, "sequence")}};
    static const std::pair<const char*, const char*> kErrorMembers[] = {
        {"errorCode", "event.error_code"}, {"errorType", "event.error_type"}, {"errorDesc", "event.error_desc"}};
    for (const auto& [member, field] : kErrorMembers) {
      const std::string value = memberText(page, member);
      // Error fields are added only when the page supplies them, so a clean card render carries
      // just the sequence.
      if (!value.empty()) extra[field] = value;
    }
    sendAnalytics("", kSubcategory, "render", "card", memberText(page, "value"), extra);
  }
}

void OnboardingCarouselManager::sendActionAnalytics(const std::string& data) {
  Json::Value page;
  if (!parsePageJson(data, page)) return;
  // Unlike the render events, this event's context, type and subtype all come from the page.
  sendAnalytics(memberText(page, "context_guid"), kSubcategory, memberText(page, "type"), memberText(page, "subType"),
                memberText(page, "value"),
                {{"ui.sequence", memberText(page, "sequence")}, {"event.count", memberText(page, "count")}});
}

}  // namespace ui
