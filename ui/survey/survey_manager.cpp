/*
 * Runs the post-install questionnaire. It fetches the questions asynchronously and passes them to
 * the page, keeps the answers from the page's render messages, and posts them from sendSurveyData
 * when the summary is rendered. A mutex guards the state, the last answers and the request start
 * time. Finished is never left once reached, so sendSurveyData goes past its check only once. A
 * failed fetch either switches the in-app installer to the onboarding carousel or gives the page a
 * failure document. Each request outcome sends a timed analytics event.
 */
#include "ui/survey/survey_manager.h"

#include <json/value.h>

#include "app/collaborators/onboarding_carousel_manager.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "compat/address/address_for_log.h"
#include "foundation/json/json_nocase.h"
#include "ui/carousel/home_content.h"
#include "ui/view_mediator/mediator_services.h"
#include "ui/view_mediator/page_json.h"

namespace ui {
namespace {

const char* const kModule = "SurveyManager";
const char* const kQuestionnairePath =
    "/ucs/v3/users/me/surfaces/ludi/contents/questionnaire/context/"
    "{contextid}?locale={locale}&productVersion={productVersion}&osVersion={osVersion}&platform={platform}";
const char* const kAnswersPath = "/int/v1/users/me/surfaces/ludi/context/{contextid}/answers";
const char* const kSubcategory = "UserSignals";
// Both a failed fetch and a failed post report this code.
const char* const kRequestErrorCode = "709";
const char* const kInvalidAnswersCode = "712";
// Sub-code used when a fetch response comes back with an empty body, whatever its status.
const int kEmptyBodyCode = 709;

// The page's answers ("data") as text; answers sent as an object or an array keep their
// compact JSON (they have no other text form).
std::string answersText(const Json::Value& page) {
  const Json::Value* member = zuvu::json::findMember(page, "data");
  if (!member || !(member->isObject() || member->isArray())) return memberText(page, "data");
  std::string text = compactJson(*member);
  // compactJson ends its text with a line feed. It is dropped so the answers read as one value,
  // such as {"q":1}.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

SurveyManager::SurveyManager() = default;
SurveyManager::~SurveyManager() = default;

int32_t SurveyManager::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void SurveyManager::setStateLocked(int32_t state) {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Set Survey State %d : ", state);
  state_ = state;
}

void SurveyManager::setSurveyState(int state) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once finished the answers are gone for good; no later state may open the way to a post.
  if (state_ == kSurveyFinished) return;
  setStateLocked(state);
}

bool SurveyManager::isSurveyUnavailable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every state except Loaded counts as unavailable, including None and Fetching.
  return state_ != kSurveyLoaded;
}

std::string SurveyManager::elapsedMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Measured from the last recorded start. postSurveyAnswers resets that start, so after a post
  // this times the post rather than the fetch.
  return std::to_string(home::nowMs() - requestStart_);
}

void SurveyManager::startSurveyWorkflow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first call made in None fetches. Later calls, and calls after setSurveyState moved
    // the state, do nothing.
    if (state_ != kSurveyNone) return;
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Start Survey Workflow");
    setStateLocked(kSurveyFetching);
  }
  fetchSurveyData();
}

void SurveyManager::fetchSurveyData() {
  const std::string url = home::fillTemplate(home::baseUrl() + kQuestionnairePath, "{contextid}");
  const HTTPConnectorRequest request = home::makeRequest(url, "GET", home::requestHeaders(true, false));
  home::prepareClient(questionnaireClient_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requestStart_ = home::nowMs();
  }
  const int result = questionnaireClient_.SendHTTPRequestAsync(
      request, this, [this](int status, const HTTPHeaderMap&, const std::string& body, void*) {
        onSurveyResponse(status, body);
      });
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Fetching survey data from %s",
         compat::addressForLog(url).c_str());
  // A non-zero result means the callback will not run, so the failure is handled here with the
  // send result as sub-code and the default description.
  if (result == 0) return;
  qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "UIS get request Failed: %d", result);
  handleSurveyFetchFailure(result, "");
}

void SurveyManager::onSurveyResponse(int status, const std::string& body) {
  // Taken before any state change or page call, so the event times the request rather than its
  // handling.
  const std::string elapsed = elapsedMs();
  if (status != 0 || body.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "UIS get response Failed %d", status);
    // An empty body takes precedence over the status: status 5 with no body reports 709 and
    // "get-request-empty".
    if (body.empty())
      handleSurveyFetchFailure(kEmptyBodyCode, "get-request-empty");
    else
      handleSurveyFetchFailure(status, body);
    return;
  }
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Successfuly fetched survey data");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A survey finished while the questionnaire was on its way stays finished.
    if (state_ != kSurveyFinished) {
      setStateLocked(kSurveyLoaded);
      // The questionnaire is handed to the page under the lock, so a finish arriving meanwhile
      // cannot slip between the state change and the load.
      if (::ViewMediatorBase* view = home::pageMediator()) view->loadSurvey(home::fetchedPageJson(body));
    }
  }
  sendAnalytics("", kSubcategory, "api", "request", elapsed);
}

void SurveyManager::handleSurveyFetchFailure(int subErrorCode, const std::string& description) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A finished survey keeps its state, but the failure still reaches the page and the analytics.
    if (state_ != kSurveyFinished) setStateLocked(kSurveyFetchFailed);
  }
  ApplicationContext* ctx = context();
  OnboardingCarouselManager* onboarding = ctx ? ctx->onboardingCarouselManager.get() : nullptr;
  // In the in-app installer, a failed questionnaire hands over to the onboarding carousel, which
  // shows itself or its spinner. Elsewhere, or without that manager, the page gets the failure
  // document.
  if (ctx && ctx->configXml.isInAppInstaller() && onboarding) {
    onboarding->showOnboarding();
  } else if (::ViewMediatorBase* view = home::pageMediator()) {
    // The page never waits for a questionnaire that is not coming.
    view->loadSurvey(home::failurePageJson());
  }
  sendAnalytics("", kSubcategory, "api", "request", elapsedMs(),
                {{"event.error_code", kRequestErrorCode},
                 {"lui.sub_error_code", std::to_string(subErrorCode)},
                 {"event.error_type", "qev"},
                 {"event.error_desc", description.empty() ? "get-request-failed" : description}});
}

void SurveyManager::sendSurveyData() {
  std::string answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The state becomes Finished before anything else, so empty or invalid answers also end the
    // survey, and a second summary posts nothing.
    if (state_ == kSurveyFinished) return;
    setStateLocked(kSurveyFinished);
    answers = surveyData_;
  }
  // Either no render message has stored answers, or the latest one had none. The survey ends with
  // no post and no event.
  if (answers.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside sendSurveyData : surveydata is empty");
    return;
  }
  Json::Value parsed;
  std::string errors;
  // The answers are posted as the page sent them. Parsing only checks that they are valid JSON.
  if (zuvu::json::parse(answers, parsed, &errors)) {
    postSurveyAnswers(answers);
    return;
  }
  qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Inside sendSurveyData : surveydata is not valid");
  // Invalid answers are reported with the parser's messages and the raw text.
  sendAnalytics("", kSubcategory, "api", "response", "",
                {{"event.error_code", kInvalidAnswersCode},
                 {"event.error_type", "qev"},
                 {"event.error_desc", errors},
                 {"lui.params", answers}});
}

void SurveyManager::postSurveyAnswers(const std::string& answers) {
  if (answers.empty()) return;
  const std::string url = home::fillTemplate(home::baseUrl() + kAnswersPath, "{contextid}");
  const HTTPConnectorRequest request = home::makeRequest(url, "POST", home::requestHeaders(false, true), answers);
  home::prepareClient(answersClient_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requestStart_ = home::nowMs();
  }
  HTTPHeaderMap headers;
  std::string body;
  // The synchronous send blocks until the post completes, so handling of the summary render
  // message waits for it.
  const int result = answersClient_.SendHTTPRequest(request, headers, body);
  const std::string elapsed = elapsedMs();
  std::map<std::string, std::string> extra;
  // A successful post sends the event with no extra fields. A failed one also carries the response
  // body and the answers.
  if (result != 0) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "UIS Post response Failed with error code %d", result);
    extra = {{"event.error_code", kRequestErrorCode},
             {"lui.sub_error_code", std::to_string(result)},
             {"event.error_type", "qev"},
             {"event.error_desc", body},
             {"lui.params", answers.empty() ? "userAnswer-empty" : answers}};
  }
  sendAnalytics("", kSubcategory, "api", "response", elapsed, extra);
}

void SurveyManager::sendSurveyRenderAnalytics(const std::string& data) {
  Json::Value page;
  if (!parsePageJson(data, page)) return;
  const std::string type = memberText(page, "type");
  const std::string category = memberText(page, "intentCategory");
  const std::string answers = answersText(page);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each render message overwrites the stored answers, even a question with no data, so only the
    // latest message's answers can be posted.
    surveyData_ = answers;
  }
  if (type == "question") {
    // Here the page's intent category is the analytics subcategory, not "UserSignals".
    sendAnalytics("", category, "render", "preferences", "");
  } else if (type == "summary") {
    sendAnalytics("", "UserSignals:Summary", "render", "component", answers);
    // The summary triggers the post. Rendering it twice posts once, because sendSurveyData stops
    // at Finished.
    sendSurveyData();
  }
}

void SurveyManager::sendSurveyActionAnalytics(const std::string& data) {
  Json::Value page;
  if (!parsePageJson(data, page)) return;
  struct Action {
    const char* type;
    const char* subtype;
    bool withData;
  };
  // Types match exactly, so case matters. Only "Answered" and "something-else" carry the page's
  // data, and any other type sends nothing.
  static const Action kActions[] = {{"Skipped", "skip", false},
                                    {"Answered", "continue", true},
                                    {"back", "back", false},
                                    {"something-else", "something-else", true}};
  const std::string type = memberText(page, "type");
  for (const Action& action : kActions) {
    if (type != action.type) continue;
    sendAnalytics("", memberText(page, "intentCategory"), "click", action.subtype,
                  action.withData ? memberText(page, "data") : std::string());
    return;
  }
}

}  // namespace ui
