// Test helpers of the states before the installation: collaborators whose answers a test
// scripts and whose calls and events it reads back, on top of the workflow fixture.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/collaborators/compatibility_check.h"
#include "app/collaborators/onboarding_carousel_manager.h"
#include "app/collaborators/other_installer_handler.h"
#include "app/collaborators/survey_manager.h"
#include "app/tests/workflow_test_support.h"
#include "compat/platform/settings.h"

namespace statetest {

// One event as the recording collaborators keep it; for error events the type slot holds the error
// type and value holds the code and description joined by a colon.
struct Event {
  std::string contextGuid, subcategory, type, subtype, value;
  std::map<std::string, std::string> fields;
};

// What the scripted collaborators answer, and the events they saw.
struct Script {
  // Answer of checkIfUserLoggedIn; false by default, so a test starts with nobody signed in unless
  // it says otherwise.
  bool signedIn = false;
  // Results that pollBrowserDelegationStatus hands out one per call, front first.
  std::deque<int32_t> pollResults;
  // Written to the caller's code only for a queued kPollComplete result.
  std::string pollCode = "abc";
  SignInResult signInResult;
  bool type1 = false;
  std::string email;
  std::string userId;
  std::string token;
  // Both network states default to normal, so only a test that sets them sees a network or CDN
  // problem.
  int32_t networkState = kNetworkNormal;
  int32_t cdnState = kNetworkNormal;
  // When true, getProxyCredentials fills the application context with a fixed user name and
  // password and reports success.
  bool proxyStored = false;
  std::string browser;
  // True by default, so InitMessageGateway succeeds unless a test sets this to false.
  bool gatewayInit = true;
  std::string localized;  // every translation
  // Returned by checkProductCompatibility, which also copies failure and minOS into its caller's
  // out-parameters.
  int32_t compatibility = 0;
  CompatibilityFailure failure;
  std::string minOS;
  // The three event lists are only appended to, in the order the collaborators receive them, and
  // nothing shown clears them, so they hold every event of the test.
  std::vector<Event> events;
  std::vector<Event> errorEvents;
  std::vector<std::string> serviceEvents;
  // The signed-in user's further data, for the analytics' user data.
  std::string countryCode, serviceLevel, serviceCode, accountType, authId, orgIds, clientId;
};

// Reads every answer from the shared script and writes the calls a test checks by name into the
// record; initSignInConfig does nothing.
class ScriptedUserProfile : public UserProfile {
 public:
  // Holds both pointers without owning them, so the record and the script must outlive the
  // profile.
  ScriptedUserProfile(wftest::Record* r, Script* s) : r_(r), s_(s) {}
  void initSignInConfig(const std::string&) override {}
  bool checkIfUserLoggedIn() override { return s_->signedIn; }
  void setProxyCredentials() override { r_->call("userProfile.setProxyCredentials"); }
  // Records the call only when check is true, so a test can tell a checked query from a plain one;
  // it returns the scripted cdnState either way.
  int32_t getCDNNetworkState(bool check) override {
    if (check) r_->call("getCDNNetworkState:check");
    return s_->cdnState;
  }
  void initializeZynWrapper() override { r_->call("initializeZynWrapper"); }
  // Always reports ready after recording the call, so a test never waits here.
  bool waitForZynReady() override {
    r_->call("waitForZynReady");
    return true;
  }
  SignInResult storeDeviceTokenAndGetUserProfile() override { return s_->signInResult; }
  // With the queue empty every poll is pending, so a test that queues nothing sees a delegation
  // that never finishes; other results leave code as it was.
  int32_t pollBrowserDelegationStatus(std::string& code) override {
    if (s_->pollResults.empty()) return kPollPending;
    const int32_t result = s_->pollResults.front();
    s_->pollResults.pop_front();
    if (result == kPollComplete) code = s_->pollCode;
    return result;
  }
  bool isType1Account() override { return s_->type1; }
  std::string userId() const override { return s_->userId; }
  std::string email() const override { return s_->email; }
  std::string accessToken() const override { return s_->token; }
  int32_t getNetworkState() override { return s_->networkState; }
  // Needs an application context to exist when proxyStored is set; the values "pu" and "pp" let a
  // test see they were filled in.
  bool getProxyCredentials() override {
    if (!s_->proxyStored) return false;
    ApplicationContext* ctx = ApplicationContext::peekInstance();
    ctx->proxyUserName = "pu";
    ctx->proxyPassword = "pp";
    return true;
  }
  std::string getWebSSOBrowser() const override { return s_->browser; }
  std::string countryCode() const override { return s_->countryCode; }
  std::string serviceLevel() const override { return s_->serviceLevel; }
  std::string serviceCode() const override { return s_->serviceCode; }
  std::string accountType() const override { return s_->accountType; }
  std::string authId() const override { return s_->authId; }
  std::string orgIds() const override { return s_->orgIds; }
  std::string nativeClientId() const override { return s_->clientId; }

 private:
  wftest::Record* r_;
  Script* s_;
};

// Turns each screen and alert call into one record entry, with its arguments joined by colons, so
// a test compares a single string.
class ScriptedMediator : public wftest::FakeMediator {
 public:
  ScriptedMediator(wftest::Record* r, Script* s) : FakeMediator(r), r_(r), s_(s) {}
  void loadMessagingClient() override { r_->call("loadMessagingClient"); }
  void initMessagingClient(bool consent) override { r_->call(std::string("initMessagingClient:") + (consent ? "1" : "0")); }
  void reinitMessagingClient() override { r_->call("reinitMessagingClient"); }
  // to_string of a bool gives "1" or "0": elevation true, sso false and loginItem true record
  // "showWelcomeScreen:101".
  void showWelcomeScreen(bool elevation, bool sso, bool loginItem) override {
    r_->call("showWelcomeScreen:" + std::to_string(elevation) + std::to_string(sso) + std::to_string(loginItem));
  }
  void updateUserProfile() override { r_->call("updateUserProfile"); }
  void showGDPRScreen(bool notice) override { r_->call("showGDPRScreen:" + std::to_string(notice)); }
  void showMainScreen() override { r_->call("showMainScreen"); }
  void showProgressScreen() override { r_->call("showProgressScreen"); }
  std::string getLocalizedString(const std::string&) override { return s_->localized; }
  void showInformationAlert(const std::string& key, const std::string& title, int buttons) override {
    r_->call("showInformationAlert:" + key + ":" + title + ":" + std::to_string(buttons));
  }
  void showIncompatibilityAlert(const std::string& key, const std::string& title, const std::string& code, int buttons,
                                const std::vector<std::string>& fixes) override {
    // Each fix is appended after its own colon, e.g. key k, title t, code c, two buttons and fixes
    // a and b record "showIncompatibilityAlert:k:t:c:2:a:b".
    std::string text = "showIncompatibilityAlert:" + key + ":" + title + ":" + code + ":" + std::to_string(buttons);
    for (const std::string& fix : fixes) text += ":" + fix;
    r_->call(text);
  }
  void handleLoadComplete(const std::string& url, bool) override { r_->call("handleLoadComplete:" + url); }
  // A fixed address whatever the script says.
  std::string signInInterceptUrl() const override { return "https://signin.test/end"; }

 private:
  wftest::Record* r_;
  Script* s_;
};

// Only InitMessageGateway's result comes from the script; sendSelfUpdateVersion always returns 0.
class ScriptedGateway : public wftest::FakeGateway {
 public:
  ScriptedGateway(wftest::Record* r, Script* s) : FakeGateway(r), r_(r), s_(s) {}
  bool InitMessageGateway(const CommandLineParser&) override {
    r_->call("InitMessageGateway");
    return s_->gatewayInit;
  }
  void sendInitMessage() override { r_->call("sendInitMessage"); }
  int32_t sendSelfUpdateVersion(const std::string& version) override {
    r_->call("sendSelfUpdateVersion:" + version);
    return 0;
  }

 private:
  wftest::Record* r_;
  Script* s_;
};

// Keeps the events in the script and reports every send as successful.
class RecordingIngest : public wftest::FakeIngest {
 public:
  RecordingIngest(wftest::Record* r, Script* s) : FakeIngest(r), s_(s) {}
  bool sendAnalyticsEvent(const std::string& guid, const std::string& subcategory, const std::string& type,
                          const std::string& subtype, const std::string& value,
                          const std::map<std::string, std::string>& fields) override {
    s_->events.push_back({guid, subcategory, type, subtype, value, fields});
    return true;
  }
  bool sendErrorEvent(const std::string& guid, const std::string& subcategory, const std::string& subtype,
                      int32_t code, const std::string& errorType, const std::string& description, int32_t,
                      const std::map<std::string, std::string>& fields) override {
    // Code 206 with description "CDN" is stored as value "206:CDN".
    s_->errorEvents.push_back({guid, subcategory, errorType, subtype, std::to_string(code) + ":" + description, fields});
    return true;
  }

 private:
  Script* s_;
};

// Reduces each service event to a single string in the script.
class RecordingVOD : public wftest::FakeVOD {
 public:
  RecordingVOD(wftest::Record* r, Script* s) : FakeVOD(r), s_(s) {}
  void sendServiceEvent(const std::string&, const std::string& type) override { s_->serviceEvents.push_back(type); }
  // The parameters are dropped, so a test cannot tell this event from one sent without them.
  void sendServiceEventWithParams(const std::string&, const std::string& type, const std::map<std::string, std::string>&) override {
    s_->serviceEvents.push_back(type);
  }
  void sendCarouselLoadEvent(int) override { s_->serviceEvents.push_back("carousel"); }
  // Records "consent:<orvixID>:<1 or 0>", with an empty middle when the key is absent, e.g.
  // "consent::0".
  void sendDataCollectionConsentEvent(const std::map<std::string, std::string>& entries, bool accepted) override {
    auto email = entries.find("orvixID");
    s_->serviceEvents.push_back("consent:" + (email == entries.end() ? "" : email->second) + ":" +
                                std::to_string(accepted));
  }

 private:
  Script* s_;
};

class ScriptedCompatibility : public CompatibilityCheck {
 public:
  explicit ScriptedCompatibility(Script* s) : s_(s) {}
  int32_t checkProductCompatibility(CompatibilityFailure& failure, std::string& minOS,
                                    std::map<std::string, std::string>&, std::map<std::string, std::string>&) override {
    failure = s_->failure;
    minOS = s_->minOS;
    return s_->compatibility;
  }

 private:
  Script* s_;
};

class RecordingProductInstallManager : public wftest::FakeProductInstallManager {
 public:
  explicit RecordingProductInstallManager(wftest::Record* r) : FakeProductInstallManager(r), r_(r) {}
  // Only the code is recorded; the accompanying strings are dropped.
  void handleProductError(int code, const std::vector<std::string>&) override {
    r_->call("handleProductError:" + std::to_string(code));
  }
  void updateCancelButtonState(bool state) override { r_->call("updateCancelButtonState:" + std::to_string(state)); }

 private:
  wftest::Record* r_;
};

class RecordingSurvey : public SurveyManager {
 public:
  explicit RecordingSurvey(wftest::Record* r) : r_(r) {}
  void startSurveyWorkflow() override { r_->call("startSurveyWorkflow"); }

 private:
  wftest::Record* r_;
};

// The workflow fixture with the scripted collaborators in place.
class StatesTest : public wftest::WorkflowTest {
 protected:
  // The base SetUp runs first so ctx_ and wm_ exist; any existing ingest and VOD instances are
  // dropped before their factories are swapped for recording ones, and the other collaborators
  // replace what the base put on the context.
  void SetUp() override {
    wftest::WorkflowTest::SetUp();
    wftest::Record* r = &record_;
    Script* s = &script_;
    Ingest::destroyInstance();
    VODWrapper::destroyInstance();
    auto& factories = app::collaboratorFactories();
    // The factories capture raw pointers into this fixture, so anything they build must not
    // outlive it.
    factories.ingest = [r, s] { return std::unique_ptr<Ingest>(new RecordingIngest(r, s)); };
    factories.vodWrapper = [r, s] { return std::unique_ptr<VODWrapper>(new RecordingVOD(r, s)); };
    ctx_->userProfile = std::make_unique<ScriptedUserProfile>(r, s);
    ctx_->viewMediator = std::make_unique<ScriptedMediator>(r, s);
    ctx_->messageGateway = std::make_unique<ScriptedGateway>(r, s);
    ctx_->compatibilityCheck = std::make_unique<ScriptedCompatibility>(s);
    ctx_->productInstallManager = std::make_unique<RecordingProductInstallManager>(r);
    ctx_->surveyManager = std::make_unique<RecordingSurvey>(r);
  }

  // Runs the given state's handler once.
  void run(int32_t state) {
    wm_->setCurrentState(state);
    wm_->runWorkflowLoop();
  }
  // The first analytics event with this subtype, or null.
  const Event* event(const std::string& subtype) const {
    // Linear scan in order of sending, so later events with the same subtype are never returned.
    for (const Event& e : script_.events)
      if (e.subtype == subtype) return &e;
    return nullptr;
  }
  // Matches the whole entry, so a consent event needs its full "consent:<email>:<flag>" text.
  bool serviceEvent(const std::string& type) const {
    for (const std::string& e : script_.serviceEvents)
      if (e == type) return true;
    return false;
  }

  // The state every scripted collaborator shares: a test fills it before run and reads its event
  // lists after.
  Script script_;
};

}  // namespace statetest
