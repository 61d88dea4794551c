// The onboarding carousel and the post-install survey against the local home content service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/config/service_hosts.h"
#include "app/context/application_context.h"
#include "tools/services/services_launcher.h"
#include "ui/register_collaborators.h"
#include "ui/carousel/onboarding_carousel_manager.h"
#include "ui/survey/survey_manager.h"
#include "ui/tests/ui_test_support.h"

namespace uitest {
namespace {

// The launched services match replies and recorded requests on these exact paths. If the managers
// build a different path, the request goes unanswered and the counts below stay at zero.
const char kCarouselPath[] = "/ucs/v3/users/me/surfaces/ludi/contents/onboarding/context/TSTC";
const char kQuestionnairePath[] = "/ucs/v3/users/me/surfaces/ludi/contents/questionnaire/context/TSTC";
// The answers path has a different prefix from the two content paths. The survey's POST is counted
// only against it.
const char kAnswersPath[] = "/int/v1/users/me/surfaces/ludi/context/TSTC/answers";

// Waits on the real clock (the fixture's clock is a fake one).
bool eventually(const std::function<bool()>& done, int seconds = 20) {
  // The deadline is fixed before the first check and the condition is polled every 5 ms. A
  // condition that never becomes true makes the call return false after about `seconds`.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Fixture for both managers. One services process serves the whole suite, and each test starts
// from the replies and recordings it sets itself.
class HomeContentTest : public MediatorTest {
 protected:
  static void SetUpTestSuite() {
    // Started once and shared through the static pointer; TearDownTestSuite deletes it.
    services_ = new services_launch::ServicesLauncher;
    ASSERT_TRUE(services_->start());
  }
  static void TearDownTestSuite() {
    delete services_;
    services_ = nullptr;
  }
  void SetUp() override {
    MediatorTest::SetUp();
    // Each test counts requests from zero, which depends on this reset succeeding before the test
    // sets its own replies.
    ASSERT_TRUE(services_->reset());
    // The other base URL points at loopback port 1, so only requests made with the `false` setting
    // reach the launched services.
    app::ServiceHosts::instance().setHomeContentBaseUrl(false, services_->url());
    app::ServiceHosts::instance().setHomeContentBaseUrl(true, "http://127.0.0.1:1");
    // The paths above end in TSTC, and the recorded requests match them only with this sapCode.
    ctx_->configXml.setValue("sapCode", "tstc");
    // Shows up as `locale=en_US` at the start of the query that expectQuery checks.
    ctx_->locale = "en_US";
    // The Authorization header that expectCommonHeaders expects comes from this signed-in profile.
    ctx_->userProfile = std::make_unique<SignedInProfile>(&record_);
    makeWindowed();
  }
  void TearDown() override {
    // Clears the hosts set in SetUp so the launcher's URL does not stay configured after the test.
    app::ServiceHosts::instance().reset();
    MediatorTest::TearDown();
  }
  void reply(const std::string& path, int status, const std::string& body) {
    // The reply has the given status, no headers and the body. A reply the launcher refuses fails
    // the test at once.
    ASSERT_TRUE(services_->setReply(path, {status, {}, body}));
  }
  // Matches on the exact path only. The query is recorded separately and checked by expectQuery.
  std::vector<services_launch::Recorded> requestsTo(const std::string& path) {
    std::vector<services_launch::Recorded> out;
    for (auto& r : services_->requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // The headers every request to the service carries.
  void expectCommonHeaders(const services_launch::Recorded& request) {
    EXPECT_EQ(request.header("x-api-key"), "LumoraInstaller_v1_0");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
  }
  void expectQuery(const services_launch::Recorded& request) {
    const std::string head = "locale=en_US&productVersion=2.14.0.57&osVersion=";
    const std::string tail = ":64&platform=mac";
    const std::string& q = request.query;
    // This guarantees the substr calls below stay in range and leave a non-empty version between
    // head and tail.
    ASSERT_GT(q.size(), head.size() + tail.size()) << q;
    EXPECT_EQ(q.substr(0, head.size()), head);
    EXPECT_EQ(q.substr(q.size() - tail.size()), tail);
    const std::string version = q.substr(head.size(), q.size() - head.size() - tail.size());
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
  }
  std::vector<AnalyticsEvent> eventsOf(const std::string& subcategory, const std::string& type,
                                       const std::string& subtype) {
    std::vector<AnalyticsEvent> out;
    for (const AnalyticsEvent& e : seen_.eventsOf(type, subtype))
      if (e.subcategory == subcategory) out.push_back(e);
    return out;
  }

  static services_launch::ServicesLauncher* services_;
};

services_launch::ServicesLauncher* HomeContentTest::services_ = nullptr;

// dynamic_cast gives null unless registerCollaborators replaced the plain factories with the ui
// survey and carousel types.
TEST(HomeContentRegistrationTest, TheSurveyAndTheCarouselAreRegistered) {
  app::CollaboratorFactories factories = app::plainCollaboratorFactories();
  ui::registerCollaborators(factories);
  EXPECT_NE(dynamic_cast<ui::SurveyManager*>(factories.surveyManager().get()), nullptr);
  EXPECT_NE(dynamic_cast<ui::OnboardingCarouselManager*>(factories.onboardingCarouselManager().get()), nullptr);
}

// ---- Carousel ----

TEST_F(HomeContentTest, CarouselIsFetchedOnceAndLoadedOnceWhenThePageAsks) {
  // The second start must not send a second GET. Fetching alone sends nothing to the page until
  // showOnboarding is called.
  reply(kCarouselPath, 200, R"({"cards":[{"id":1}]})");
  ui::OnboardingCarouselManager carousel;
  carousel.startOnboardingWorkflow();
  carousel.startOnboardingWorkflow();
  ASSERT_TRUE(eventually([&] { return carousel.state() == ui::kOnboardingFetched; }));
  EXPECT_TRUE(seen_.pageNamed("loadOnboarding").empty());

  const auto requests = requestsTo(kCarouselPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  expectCommonHeaders(requests[0]);
  expectQuery(requests[0]);
  // The GET carries the configured context GUID, unlike the answers POST checked further down.
  EXPECT_EQ(requests[0].header("x-context-guid"), ctx_->configXml.getContextGuidValue());
  const auto fetched = eventsOf("Onboarding", "api", "response");
  ASSERT_EQ(fetched.size(), 1u);
  // A successful response is reported without extra fields; only the failures fill them.
  EXPECT_TRUE(fetched[0].extra.empty());

  // Two show calls give one load. The page gets the body wrapped under "data" with error "false"
  // and a trailing newline.
  carousel.showOnboarding();
  carousel.showOnboarding();
  const auto loads = seen_.pageNamed("loadOnboarding");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].data, "{\"data\":{\"cards\":[{\"id\":1}]},\"error\":\"false\"}\n");
  // No spinner appears, because the content had already arrived when the page asked.
  EXPECT_TRUE(seen_.pageNamed("showOnboardingSpinner").empty());
  EXPECT_EQ(carousel.state(), ui::kOnboardingShown);
}

TEST_F(HomeContentTest, CarouselAskedForEarlyShowsTheSpinnerThenExactlyOneCarousel) {
  reply(kCarouselPath, 200, R"({"cards":[]})");
  ui::OnboardingCarouselManager carousel;
  // Asked from the page, the survey and the workflow at once, before and while it arrives.
  std::atomic<bool> stop{false};
  std::vector<std::thread> askers;
  for (int i = 0; i < 3; ++i)
    askers.emplace_back([&] {
      while (!stop) {
        carousel.showOnboarding();
        carousel.startOnboardingWorkflow();
      }
    });
  ASSERT_TRUE(eventually([&] { return carousel.state() == ui::kOnboardingShown; }));
  stop = true;
  for (auto& t : askers) t.join();

  // One GET in total, despite the concurrent starts.
  EXPECT_EQ(requestsTo(kCarouselPath).size(), 1u);
  std::lock_guard<std::mutex> lock(seen_.mutex);
  // Spinner messages may repeat before the load. The check fails only if a spinner follows the
  // first loadOnboarding.
  int loads = 0;
  bool spinnerAfterLoad = false;
  for (const PageMessage& m : seen_.page) {
    if (m.name == "loadOnboarding") ++loads;
    if (m.name == "showOnboardingSpinner" && loads > 0) spinnerAfterLoad = true;
  }
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(spinnerAfterLoad);
  // The test expects the askers to reach the page before the reply arrives, so the first page
  // message is a spinner.
  EXPECT_EQ(seen_.page.front().name, "showOnboardingSpinner");
}

TEST_F(HomeContentTest, CarouselFailuresReportTheirCodeAndGiveThePageTheErrorForm) {
  struct Case {
    int status;
    std::string body;
    int32_t state;
    std::map<std::string, std::string> extra;
  };
  const std::string failed = "{\"data\":{},\"error\":\"true\"}\n";
  // A 404 reports code 710 with the status as sub code and the body as description. An empty 200
  // reports sub code 0 with "response-empty". A non-JSON 200 is reported like a success. All three
  // give the page the error form.
  const Case cases[] = {
      {404, "no such context", ui::kOnboardingFailed,
       {{"event.error_code", "710"}, {"lui.sub_error_code", "404"}, {"event.error_type", "qev"},
        {"event.error_desc", "no such context"}}},
      {200, "", ui::kOnboardingFailed,
       {{"event.error_code", "710"}, {"lui.sub_error_code", "0"}, {"event.error_type", "qev"},
        {"event.error_desc", "response-empty"}}},
      // Not JSON: counts as fetched, but the page gets the error form.
      {200, "<html>", ui::kOnboardingFetched, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Clearing the records lets each case count only its own response event and its own load.
    seen_.events.clear();
    seen_.page.clear();
    reply(kCarouselPath, c.status, c.body);
    ui::OnboardingCarouselManager carousel;
    carousel.startOnboardingWorkflow();
    // Waits for the state the case expects; for the non-JSON body that state is
    // kOnboardingFetched, not a failure.
    ASSERT_TRUE(eventually([&] { return carousel.state() == c.state; }));
    const auto events = eventsOf("Onboarding", "api", "response");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].extra, c.extra);
    carousel.showOnboarding();
    ASSERT_EQ(seen_.pageNamed("loadOnboarding").size(), 1u);
    EXPECT_EQ(seen_.pageNamed("loadOnboarding")[0].data, failed);
  }
}

TEST_F(HomeContentTest, CarouselPageMessagesBecomeEventsByTheirTables) {
  ui::OnboardingCarouselManager carousel;
  // Render messages map by type. "screen" gives ui.view_type. "card" gives the value plus
  // ui.sequence and event.error_type, and the empty errorCode is left out. An unknown type and
  // non-JSON text give no event, so three events remain with the action.
  carousel.sendRenderAnalytics(R"({"type":"screen","view_type":"modal"})");
  carousel.sendRenderAnalytics(R"({"type":"card","value":"c2","sequence":3,"errorCode":"","errorType":"net"})");
  carousel.sendRenderAnalytics(R"({"type":"other","value":"x"})");
  carousel.sendRenderAnalytics("not json");
  carousel.sendActionAnalytics(R"({"context_guid":"g-1","type":"click","subType":"next","value":"v","count":2})");
  std::lock_guard<std::mutex> lock(seen_.mutex);
  ASSERT_EQ(seen_.events.size(), 3u);
  EXPECT_EQ(seen_.events[0].subtype, "screen");
  EXPECT_EQ(seen_.events[0].extra, (std::map<std::string, std::string>{{"ui.view_type", "modal"}}));
  EXPECT_EQ(seen_.events[1].subtype, "card");
  EXPECT_EQ(seen_.events[1].value, "c2");
  EXPECT_EQ(seen_.events[1].extra,
            (std::map<std::string, std::string>{{"ui.sequence", "3"}, {"event.error_type", "net"}}));
  const AnalyticsEvent& action = seen_.events[2];
  EXPECT_EQ(action.contextGuid, "g-1");
  EXPECT_EQ(action.subcategory, "Onboarding");
  EXPECT_EQ(action.type, "click");
  EXPECT_EQ(action.subtype, "next");
  // The action takes its GUID, type and subtype from context_guid, type and subType, and count
  // becomes event.count. The absent sequence still appears as an empty ui.sequence.
  EXPECT_EQ(action.extra, (std::map<std::string, std::string>{{"ui.sequence", ""}, {"event.count", "2"}}));
}

// ---- Survey ----

class SurveyTest : public HomeContentTest {
 protected:
  // A survey whose questionnaire is in the page.
  void loadQuestionnaire(ui::SurveyManager& survey) {
    // The ASSERT inside this helper only returns from the helper. A test that calls it carries on
    // even when the questionnaire never loaded.
    reply(kQuestionnairePath, 200, R"({"questions":["why"]})");
    survey.startSurveyWorkflow();
    ASSERT_TRUE(eventually([&] { return survey.state() == ui::kSurveyLoaded; }));
  }
};

TEST_F(SurveyTest, QuestionnaireIsLoadedIntoThePageAndOnlyThenAvailable) {
  ui::SurveyManager survey;
  // Unavailable before the load, available once loaded, and unavailable again after the finished
  // state is set. The second start sends no second GET.
  EXPECT_TRUE(survey.isSurveyUnavailable());
  loadQuestionnaire(survey);
  survey.startSurveyWorkflow();
  EXPECT_FALSE(survey.isSurveyUnavailable());
  const auto requests = requestsTo(kQuestionnairePath);
  ASSERT_EQ(requests.size(), 1u);
  expectCommonHeaders(requests[0]);
  expectQuery(requests[0]);
  EXPECT_EQ(requests[0].header("x-context-guid"), ctx_->configXml.getContextGuidValue());
  ASSERT_EQ(seen_.pageNamed("loadSurvey").size(), 1u);
  EXPECT_EQ(seen_.pageNamed("loadSurvey")[0].data, "{\"data\":{\"questions\":[\"why\"]},\"error\":\"false\"}\n");
  // A successful fetch still reports exactly one UserSignals api/request event.
  EXPECT_EQ(eventsOf("UserSignals", "api", "request").size(), 1u);
  survey.setSurveyState(ui::kSurveyFinished);
  EXPECT_TRUE(survey.isSurveyUnavailable());
}

TEST_F(SurveyTest, TheSummaryPostsTheAnswersOnceAndNothingAfterwards) {
  reply(kAnswersPath, 200, "{}");
  ui::SurveyManager survey;
  loadQuestionnaire(survey);
  // A "question" render stores nothing that gets posted. Only the "summary" render sends the POST,
  // and the two later sendSurveyData calls add no second one.
  survey.sendSurveyRenderAnalytics(R"({"type":"question","intentCategory":"Goals","data":"{\"q\":1}"})");
  EXPECT_TRUE(requestsTo(kAnswersPath).empty());
  survey.sendSurveyRenderAnalytics(R"({"type":"summary","intentCategory":"Goals","data":"{\"q\":2}"})");
  survey.sendSurveyData();  // "openLUD"
  survey.sendSurveyData();  // terminate
  const auto posts = requestsTo(kAnswersPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  // The body is the summary's "data" string exactly as the page sent it.
  EXPECT_EQ(posts[0].body, "{\"q\":2}");
  expectCommonHeaders(posts[0]);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  // The answers POST carries an empty context GUID header, unlike the questionnaire GET.
  EXPECT_EQ(posts[0].header("x-context-guid"), "");
  // Of the two Goals renders, exactly one yields a render/preferences event under that category.
  // The summary also yields a UserSignals:Summary component event whose value is the answers.
  EXPECT_EQ(eventsOf("Goals", "render", "preferences").size(), 1u);
  const auto summary = eventsOf("UserSignals:Summary", "render", "component");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].value, "{\"q\":2}");
  const auto posted = eventsOf("UserSignals", "api", "response");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].extra.empty());
}

TEST_F(SurveyTest, AnswersAreNeverPostedAfterTheSurveyFinished) {
  reply(kAnswersPath, 200, "{}");
  // All questions answered before the summary; finished while the answers were still empty.
  for (bool allAnswered : {true, false}) {
    ui::SurveyManager survey;
    loadQuestionnaire(survey);
    if (allAnswered)
      survey.setSurveyState(ui::kSurveyFinished);
    else
      survey.sendSurveyData();
    survey.sendSurveyRenderAnalytics(R"({"type":"summary","data":"{\"q\":3}"})");
    survey.sendSurveyData();
    EXPECT_EQ(survey.state(), ui::kSurveyFinished);
  }
  // Checked once after both cases; requests are only reset in SetUp, so this covers both managers.
  EXPECT_TRUE(requestsTo(kAnswersPath).empty());
}

TEST_F(SurveyTest, AnswersThatAreNotJsonAreReportedWithTheParsersMessageAndNotPosted) {
  // No questionnaire is loaded here. The summary's "[1," fails to parse, so nothing is posted, and
  // code 712 is reported with the raw answers and the parser's own non-empty message.
  ui::SurveyManager survey;
  survey.sendSurveyRenderAnalytics(R"({"type":"summary","data":"[1,"})");
  EXPECT_TRUE(requestsTo(kAnswersPath).empty());
  const auto events = eventsOf("UserSignals", "api", "response");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].extra.at("event.error_code"), "712");
  EXPECT_EQ(events[0].extra.at("lui.params"), "[1,");
  EXPECT_FALSE(events[0].extra.at("event.error_desc").empty());
}

TEST_F(SurveyTest, AFailedPostIsReportedWithTheServersAnswer) {
  reply(kAnswersPath, 500, "try later");
  // The POST runs on the calling thread, so it is recorded by the time sendSurveyRenderAnalytics
  // returns and no waiting is needed.
  ui::SurveyManager survey;
  // Answers sent as an object keep their JSON.
  survey.sendSurveyRenderAnalytics(R"({"type":"summary","data":{"q":[1,2]}})");
  ASSERT_EQ(requestsTo(kAnswersPath).size(), 1u);
  EXPECT_EQ(requestsTo(kAnswersPath)[0].body, "{\"q\":[1,2]}");
  const auto events = eventsOf("UserSignals", "api", "response");
  ASSERT_EQ(events.size(), 1u);
  // A failed POST reports code 709, the status as sub code, the server's body as description and
  // the answers as lui.params.
  EXPECT_EQ(events[0].extra, (std::map<std::string, std::string>{{"event.error_code", "709"},
                                                                  {"lui.sub_error_code", "500"},
                                                                  {"event.error_type", "qev"},
                                                                  {"event.error_desc", "try later"},
                                                                  {"lui.params", "{\"q\":[1,2]}"}}));
}

TEST_F(SurveyTest, AFailedFetchTellsThePageOrShowsTheCarouselInAnInAppInstaller) {
  struct Case {
    int status;
    std::string body;
    bool inApp;
    std::string subCode, description;
  };
  // An empty 200 reports sub code "709" with "get-request-empty". Other failures report their
  // status and body. A plain installer sends the page the error form; an in-app one shows the
  // carousel and sends no loadSurvey.
  const Case cases[] = {{200, "", false, "709", "get-request-empty"},
                        {500, "server down", false, "500", "server down"},
                        {404, "gone", true, "404", "gone"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    seen_.events.clear();
    seen_.page.clear();
    seen_.calls.clear();
    // Set before the manager is built, for each case.
    ctx_->configXml.setValue("isInAppInstaller", c.inApp ? "true" : "false");
    reply(kQuestionnairePath, c.status, c.body);
    ui::SurveyManager survey;
    survey.startSurveyWorkflow();
    ASSERT_TRUE(eventually([&] { return survey.state() == ui::kSurveyFetchFailed; }));
    // The request event may be recorded after the state changes, so it gets its own wait.
    ASSERT_TRUE(eventually([&] { return !eventsOf("UserSignals", "api", "request").empty(); }));
    EXPECT_TRUE(survey.isSurveyUnavailable());
    const auto events = eventsOf("UserSignals", "api", "request");
    EXPECT_EQ(events[0].extra, (std::map<std::string, std::string>{{"event.error_code", "709"},
                                                                    {"lui.sub_error_code", c.subCode},
                                                                    {"event.error_type", "qev"},
                                                                    {"event.error_desc", c.description}}));
    if (c.inApp) {
      EXPECT_EQ(seen_.count("onboarding.show"), 1);
      EXPECT_TRUE(seen_.pageNamed("loadSurvey").empty());
    } else {
      ASSERT_EQ(seen_.pageNamed("loadSurvey").size(), 1u);
      EXPECT_EQ(seen_.pageNamed("loadSurvey")[0].data, "{\"data\":{},\"error\":\"true\"}\n");
    }
  }
}

TEST_F(SurveyTest, ActionMessagesBecomeClickEventsByTheirTable) {
  ui::SurveyManager survey;
  // "Skipped" becomes skip and "Answered" becomes continue; other types pass through unchanged,
  // and the data becomes the value, so 7 becomes "7". Lower-case "skipped" and the non-JSON text
  // give no event, which leaves four.
  for (const char* data :
       {R"({"type":"Skipped","intentCategory":"A","data":"x"})", R"({"type":"Answered","intentCategory":"B","data":"d"})",
        R"({"type":"back","intentCategory":"C"})", R"({"type":"something-else","intentCategory":"D","data":7})",
        R"({"type":"skipped","intentCategory":"E"})", "[oops"})
    survey.sendSurveyActionAnalytics(data);
  std::lock_guard<std::mutex> lock(seen_.mutex);
  ASSERT_EQ(seen_.events.size(), 4u);
  const std::vector<std::vector<std::string>> expected = {
      {"A", "skip", ""}, {"B", "continue", "d"}, {"C", "back", ""}, {"D", "something-else", "7"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen_.events[i].type, "click");
    EXPECT_EQ((std::vector<std::string>{seen_.events[i].subcategory, seen_.events[i].subtype, seen_.events[i].value}),
              expected[i]);
  }
}

TEST_F(SurveyTest, AnswersFromSeveralThreadsArePostedAtMostOnce) {
  reply(kAnswersPath, 200, "{}");
  ui::SurveyManager survey;
  loadQuestionnaire(survey);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&survey, i] {
      if (i % 2)
        survey.sendSurveyRenderAnalytics(R"({"type":"summary","data":"{\"q\":4}"})");
      else
        survey.sendSurveyData();
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(requestsTo(kAnswersPath).size(), 1u);
  EXPECT_EQ(survey.state(), ui::kSurveyFinished);
}

}  // namespace
}  // namespace uitest
