// Test helpers of the user interface: a recording window host, recording collaborators of the
// mediators, and a fixture that puts them into a fresh application context with a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "app/collaborators/ingest.h"
#include "app/collaborators/lud_manager.h"
#include "app/collaborators/message_gateway.h"
#include "app/collaborators/onboarding_carousel_manager.h"
#include "app/collaborators/survey_manager.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/features/features_data.h"
#include "app/tests/workflow_test_support.h"
#include "compat/platform/clock.h"
#include "ui/view_mediator/page_json.h"
#include "ui/view_mediator/view_mediator_base.h"
#include "ui/view_mediator/view_mediator_ui.h"
#include "ui/view_mediator/window_host.h"

namespace uitest {

// One message posted to the page: its name and its data text exactly as passed.
struct PageMessage {
  std::string name;
  std::string data;
};

// The arguments of one sendAnalyticsEvent call, in the same order.
struct AnalyticsEvent {
  std::string contextGuid, subcategory, type, subtype, value;
  std::map<std::string, std::string> extra;
};

// One call of sendMessageToOtherViewMediator; fromView true means the receiving side handles it as
// a view message, false means it sends it to its view.
struct Relay {
  std::string name;
  std::string data;
  bool fromView;
};

// What the window host and the recording collaborators saw.
struct Seen {
  // Guards every vector below; call, count, pageNamed, eventsOf and the recorders all take it.
  std::mutex mutex;
  std::vector<PageMessage> page;
  std::vector<std::string> calls;
  std::vector<int> dockProgress;
  std::vector<AnalyticsEvent> events;
  std::vector<std::string> serviceEvents;
  std::vector<std::map<std::string, std::string>> consentEvents;
  std::vector<Relay> relays;
  std::vector<std::pair<std::string, bool>> openedUrls;

  // Names carry their arguments after a colon, for example "showWindow:" plus the title. This lets
  // one string list and count record both the call and its values.
  void call(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(name);
  }
  // Counts exact matches only, so "survey.setSurveyState:4" does not count a call with another
  // state.
  int count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const std::string& c : calls) n += c == name;
    return n;
  }
  // Returns copies in posting order, so the caller can index them after the lock is released.
  std::vector<PageMessage> pageNamed(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<PageMessage> out;
    for (const PageMessage& m : page)
      if (m.name == name) out.push_back(m);
    return out;
  }
  // Both type and subtype must match; an empty subtype matches only events whose subtype is empty.
  std::vector<AnalyticsEvent> eventsOf(const std::string& type, const std::string& subtype) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<AnalyticsEvent> out;
    for (const AnalyticsEvent& e : events)
      if (e.type == type && e.subtype == subtype) out.push_back(e);
    return out;
  }
};

// A window host that records calls and opens no window: runUI returns 0 at once and every window
// action becomes a string in Seen.calls.
class RecordingHost : public ui::WindowHost {
 public:
  explicit RecordingHost(Seen* s) : s_(s) {}
  int runUI() override { return 0; }
  void postToPage(const std::string& name, const std::string& data) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->page.push_back({name, data});
  }
  void showMainView() override { s_->call("showMainView"); }
  void hideType3Window() override { s_->call("hideType3Window"); }
  void bringApplicationToFront() override { s_->call("bringApplicationToFront"); }
  void showWindow(const std::string& title) override { s_->call("showWindow:" + title); }
  void hideWindow() override { s_->call("hideWindow"); }
  void terminateUI() override { s_->call("terminateUI"); }
  void hideDockIcon() override { s_->call("hideDockIcon"); }
  void setWindowCloseButtonEnabled(bool enabled) override {
    s_->call(std::string("closeButton:") + (enabled ? "on" : "off"));
  }
  void setDockTileProgress(int percentage) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->dockProgress.push_back(percentage);
  }
  // Read from the atomic so a test can change the ratio, for example 2.0 to make the initialize
  // data report high DPI.
  double getMainScreenDpiRatio() override { return dpiRatio; }
  void onTopNavDragStart() override { s_->call("onTopNavDragStart"); }
  void zoomMainWindow() override { s_->call("zoomMainWindow"); }
  void setAuthProxy(const std::string& user, const std::string& password) override {
    // The user and password both go into the call name, so setProxyCredentials("u", "p") is seen
    // as "setAuthProxy:u:p".
    s_->call("setAuthProxy:" + user + ":" + password);
  }
  std::string getWindowDimsArgument() override { return {}; }
  // Returns the test-set flag; false unless a test sets it.
  bool proxyCredentialsRefused() override { return viewsRefused; }

  std::atomic<double> dpiRatio{1.0};
  // The views' proxy refused the credentials they hold.
  std::atomic<bool> viewsRefused{false};

 private:
  Seen* s_;
};

// Records analytics events and fills the added parameters with fixed values, so tests can expect
// exact fields; sending always reports success.
class RecordingIngest : public Ingest {
 public:
  explicit RecordingIngest(Seen* s) : s_(s) {}
  bool sendAnalyticsEvent(const std::string& guid, const std::string& subcategory, const std::string& type,
                          const std::string& subtype, const std::string& value,
                          const std::map<std::string, std::string>& extra) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->events.push_back({guid, subcategory, type, subtype, value, extra});
    return true;
  }
  // Overwrites any existing count field rather than adding to it.
  void addCountParams(std::map<std::string, std::string>& fields) override { fields["event.count"] = "33"; }
  void addErrorParams(std::map<std::string, std::string>& fields) override { fields["event.error_code"] = "205"; }
  void addPageParams(std::map<std::string, std::string>& fields) override { fields["event.pagename"] = "main"; }
  std::string getWorkflowName() override { return "ZUZU"; }

 private:
  Seen* s_;
};

// Keeps only what tests inspect: the service event's name (its first argument is ignored) and each
// consent event's entries (its flag is ignored).
class RecordingVOD : public VODWrapper {
 public:
  explicit RecordingVOD(Seen* s) : s_(s) {}
  void sendServiceEvent(const std::string&, const std::string& name) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->serviceEvents.push_back(name);
  }
  void sendProxyModeEvent() override { s_->call("vod.proxyMode"); }
  void sendDataCollectionConsentEvent(const std::map<std::string, std::string>& entries, bool) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->consentEvents.push_back(entries);
  }

 private:
  Seen* s_;
};

// Records every relay and, when deliverTo is set, passes it straight to another mediator. This
// lets two mediators talk inside one process.
class RelayGateway : public MessageGateway {
 public:
  explicit RelayGateway(Seen* s) : s_(s) {}
  // Returns elevationGranted, so setting it to false makes gateway initialisation fail.
  bool InitMessageGateway(const CommandLineParser&) override {
    s_->call("InitMessageGateway");
    return elevationGranted;
  }
  void blessHelperTool() override {}
  void sendMessageToOtherViewMediator(const std::string& name, const std::string& data, bool fromView) override {
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      s_->relays.push_back({name, data, fromView});
    }
    // A from-view relay is handled by the receiver as if its own view sent it; otherwise the
    // receiver forwards it to its view.
    if (deliverTo) fromView ? deliverTo->handleMessageFromView(name, data) : deliverTo->sendMessageToView(name, data);
  }

  bool elevationGranted = true;
  // The other process's mediator, when a test connects two.
  ::ViewMediatorBase* deliverTo = nullptr;

 private:
  Seen* s_;
};

class RecordingSurvey : public SurveyManager {
 public:
  explicit RecordingSurvey(Seen* s) : s_(s) {}
  // available defaults to false, so the survey counts as unavailable unless a test enables it.
  bool isSurveyUnavailable() const override { return !available; }
  void sendSurveyData() override { s_->call("survey.sendSurveyData"); }
  void setSurveyState(int state) override { s_->call("survey.setSurveyState:" + std::to_string(state)); }
  void sendSurveyRenderAnalytics(const std::string& data) override { s_->call("survey.render:" + data); }
  void sendSurveyActionAnalytics(const std::string& data) override { s_->call("survey.action:" + data); }

  std::atomic<bool> available{false};

 private:
  Seen* s_;
};

class RecordingOnboarding : public OnboardingCarouselManager {
 public:
  explicit RecordingOnboarding(Seen* s) : s_(s) {}
  void showOnboarding() override { s_->call("onboarding.show"); }

 private:
  Seen* s_;
};

class RecordingLUD : public LUDManager {
 public:
  explicit RecordingLUD(Seen* s) : s_(s) {}
  // Records the launch and always reports that it started.
  bool launchOLUForWorkflow() override {
    s_->call("lud.launch");
    return true;
  }

 private:
  Seen* s_;
};

// A user profile that reports a fixed non-empty email and access token, for code that needs a
// signed-in user.
class SignedInProfile : public wftest::FakeUserProfile {
 public:
  explicit SignedInProfile(wftest::Record* r) : FakeUserProfile(r) {}
  std::string email() const override { return "user@example.test"; }
  std::string accessToken() const override { return "tok-123"; }
};

// Counts workflow starts instead of running the workflow thread.
class CountingWorkflowManager : public WorkflowManager {
 public:
  // Counts starts and reports success without starting any thread, so tests stay synchronous.
  bool StartWorkflow() override {
    ++starts;
    return true;
  }
  std::atomic<int> starts{0};
};

// The base senders with every message captured, for the parts both mediators share.
class CapturingMediator : public ui::ViewMediatorBase {
 public:
  explicit CapturingMediator(Seen* s) : s_(s) {}
  // Writes into Seen.page as RecordingHost does, so the page helpers work for both mediators.
  void sendMessageToView(const std::string& name, const std::string& data) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->page.push_back({name, data});
  }
  // Unknown keys give an empty string.
  std::string getLocalizedString(const std::string& key) override {
    const auto it = translations.find(key);
    return it == translations.end() ? std::string() : it->second;
  }
  // Looks up "lui.url." plus the key in the same map, so "x" reads "lui.url.x".
  std::string getLocalizedUrl(const std::string& key) override { return getLocalizedString("lui.url." + key); }

  std::map<std::string, std::string> translations;

 private:
  Seen* s_;
};

// A context (not root, parent, UI mode) with the recording collaborators, a counting workflow
// manager and the fake clock; the mediator under test is made by the test.
class MediatorTest : public wftest::WorkflowTest {
 protected:
  // Base setup runs first, so the context exists. The recording factories are installed before the
  // existing Ingest and VODWrapper instances are destroyed, so instances made afterwards come from
  // these factories and record into seen_.
  void SetUp() override {
    wftest::WorkflowTest::SetUp();
    Seen* s = &seen_;
    auto& factories = app::collaboratorFactories();
    factories.ingest = [s] { return std::unique_ptr<Ingest>(new RecordingIngest(s)); };
    factories.vodWrapper = [s] { return std::unique_ptr<VODWrapper>(new RecordingVOD(s)); };
    Ingest::destroyInstance();
    VODWrapper::destroyInstance();
    // Each collaborator is handed to the context, and a raw pointer is kept for tests; the pointer
    // is valid only while the context owns the object.
    auto gateway = std::make_unique<RelayGateway>(s);
    gateway_ = gateway.get();
    ctx_->messageGateway = std::move(gateway);
    auto survey = std::make_unique<RecordingSurvey>(s);
    survey_ = survey.get();
    ctx_->surveyManager = std::move(survey);
    ctx_->onboardingCarouselManager = std::make_unique<RecordingOnboarding>(s);
    ctx_->ludManager = std::make_unique<RecordingLUD>(s);
    auto wm = std::make_unique<CountingWorkflowManager>();
    counting_ = wm.get();
    ctx_->workflowManager = std::move(wm);
    // wm_ is repointed so tests reach the counting manager the context now holds.
    wm_ = counting_;
    // No mediator is left in place; each test fixture or test makes its own.
    ctx_->viewMediator.reset();
  }
  void TearDown() override {
    // The mediator is destroyed before the base fixture's teardown runs.
    ctx_->viewMediator.reset();
    wftest::WorkflowTest::TearDown();
  }

  // A windowed mediator owned by the context, with a recording host.
  ui::ViewMediatorUI* makeWindowed() {
    // host_ points into the host that the mediator owns, so it lives only as long as the context's
    // mediator.
    auto host = std::make_unique<RecordingHost>(&seen_);
    host_ = host.get();
    auto mediator = std::make_unique<ui::ViewMediatorUI>(std::move(host));
    ui::ViewMediatorUI* raw = mediator.get();
    raw->setPageActions(recordingActions());
    ctx_->viewMediator = std::move(mediator);
    return raw;
  }
  // The shared senders with every message captured, owned by the context.
  CapturingMediator* makeCapturing() {
    auto mediator = std::make_unique<CapturingMediator>(&seen_);
    CapturingMediator* raw = mediator.get();
    raw->setPageActions(recordingActions());
    ctx_->viewMediator = std::move(mediator);
    return raw;
  }
  // Each call builds a fresh set of actions bound to seen_. Opening a URL records the address and
  // the tracking flag; opening the task manager records a call. Both report success.
  ui::PageActions recordingActions() {
    Seen* s = &seen_;
    ui::PageActions actions;
    actions.openUrl = [s](const std::string& url, bool tracking) {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->openedUrls.emplace_back(url, tracking);
      return true;
    };
    actions.openTaskManager = [s] {
      s->call("openTaskManager");
      return true;
    };
    return actions;
  }

  // The log collector offered for the given "|"-separated codes.
  void enableLct(const std::string& codes = "715|716") {
    // Turns the log collector on with the given codes, "715|716" by default.
    ctx_->featuresData->enableLct = true;
    ctx_->featuresData->lctManifestUrl = "http://127.0.0.1:1/lct.xml";
    ctx_->featuresData->lctErrorCodeList = codes;
  }

  // The data of the last page message of a name, parsed; null when there is none.
  Json::Value lastData(const std::string& name) {
    const auto messages = seen_.pageNamed(name);
    Json::Value out;
    // If the data fails to parse, the result is whatever the parser left in out.
    if (!messages.empty()) ui::parsePageJson(messages.back().data, out);
    return out;
  }
  std::string lastText(const std::string& name) {
    const auto messages = seen_.pageNamed(name);
    return messages.empty() ? std::string("<none>") : messages.back().data;
  }
  // Moves only the fake clock, which the code under test reads through the scoped clock.
  void advance(int seconds) { clock_.advance(std::chrono::seconds(seconds)); }

  compat::FakeClock clock_;
  // Declared after clock_, so it is constructed after clock_ and destroyed before it; the address
  // it holds never outlives the clock.
  compat::ScopedClock scopedClock_{&clock_};
  Seen seen_;
  RelayGateway* gateway_ = nullptr;
  RecordingSurvey* survey_ = nullptr;
  RecordingHost* host_ = nullptr;
  CountingWorkflowManager* counting_ = nullptr;
};

}  // namespace uitest
