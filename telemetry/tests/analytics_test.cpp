// The installer's event builder and its older event channel, over a scripted application
// context and a recording stand-in of the telemetry SDK's functions.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "app/tests/states_test_support.h"
#include "app/workflow/installer_error_code.h"
#include "foundation/strings/string_utils.h"
#include "foundation/tests/support/log_capture.h"
#include "telemetry/ingest.h"
#include "telemetry/register_collaborators.h"
#include "telemetry/tests/telemetry_test_support.h"
#include "telemetry/vod_sender.h"
#include "telemetry/vod_wrapper.h"

namespace {

using teltest::FakeSdk;
using Fields = std::map<std::string, std::string>;

// ctx_, script_ and wm_ come from StatesTest. TearDown restores the SDK's own functions, so
// nothing later reaches api_ once the fixture is gone.
class IngestTest : public statetest::StatesTest {
 protected:
  void SetUp() override {
    StatesTest::SetUp();
    FakeSdk::install(api_);
  }
  void TearDown() override {
    setTelvorApi(nullptr);
    StatesTest::TearDown();
  }
  // The fields of the one event sent by send.
  template <typename Send>
  Fields sent(Send send) {
    FakeSdk::events.clear();
    send();
    EXPECT_EQ(FakeSdk::events.size(), 1u);
    return FakeSdk::lastEventFields();
  }

  TelvorApi api_;
};

TEST_F(IngestTest, InitializeConfiguresTheSdkWithTheCommonAttributes) {
  // A silent run with sapCode "kqrt" and OS facts 10, 15 and 7, checked below as the upper-cased
  // client and content id, the version text "10.15.7:64" and the "cli" view type.
  ctx_->silentMode = true;
  ctx_->configXml.setValue("sapCode", "kqrt");
  auto& facts = compat::Settings::instance().mutableFacts();
  facts.osMajor = 10;
  facts.osMinor = 15;
  facts.osPatch = 7;
  {
    // Scoped, so this ingest and its wrapper are destroyed before the second instance starts.
    telemetry::Ingest ingest;
    EXPECT_TRUE(ingest.initialize(false));
    EXPECT_EQ(FakeSdk::lastConfigGuid, "9c5e2b70-d8a3-4f16-be49-0a3f7c5d1e82");
    EXPECT_EQ(FakeSdk::lastProject, "quorbanetix-lampode");
    EXPECT_EQ(FakeSdk::lastApiKey, "quorbanetix-lampode");
    EXPECT_EQ(ingest.userAgent(), "Lumora/2.14.0.57/Mac-10.15");
    Fields& a = FakeSdk::attributes;
    EXPECT_EQ(a["source.os_version"], "10.15.7:64");
    EXPECT_EQ(a["event.user_agent"], "Lumora/2.14.0.57/Mac-10.15");
    EXPECT_EQ(a["event.category"], "DESKTOP");
    EXPECT_EQ(a["consumer.name"], "Dazuz Udurod");
    EXPECT_EQ(a["consumer.client_id"], "KQRT");
    EXPECT_EQ(a["source.name"], "LU Installer");
    EXPECT_EQ(a["env.com.name"], "LU Installer");
    EXPECT_EQ(a["env.fw.name"], "fresh");
    EXPECT_EQ(a["content.id"], "KQRT");
    EXPECT_EQ(a["ui.view_type"], "cli");
    EXPECT_EQ(a["event.device_guid"].size(), 38u);
    EXPECT_FALSE(a.count("exp.campaign_id"));
    EXPECT_FALSE(a.count("env.svc.name"));
  }
  // Stage, an ESD run, a key from the setting.
  FakeSdk::install(api_);
  ctx_->configXml.setEnvironment("STG");
  // Set only around initialize and removed right after, so no other test sees the variable.
  setenv(telemetry::kApiKeySetting, "key-from-setting", 1);
  telemetry::Ingest ingest;
  ingest.initialize(true);
  unsetenv(telemetry::kApiKeySetting);
  // The STG environment picks another config GUID, the key comes from the setting, and
  // initialize(true) names the component ESD.
  EXPECT_EQ(FakeSdk::lastConfigGuid, "2e8f7a1d-6b04-49c3-9d5e-b8c1f0a6e374");
  EXPECT_EQ(FakeSdk::lastApiKey, "key-from-setting");
  EXPECT_EQ(FakeSdk::attributes["env.com.name"], "ESD");
}

// The gateway's channel thread (the parent's init message) and the workflow thread (the
// self-update version) write the context's texts while another thread builds events: every
// event carries one whole value of each, never a text caught while it is replaced.
TEST_F(IngestTest, EventsReadTheContextsTextsWhileAnotherThreadWritesThem) {
  telemetry::Ingest ingest;
  ingest.initialize(false);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // The long value exceeds a small-string buffer, so a torn read would show as a text that is
      // neither whole value.
      const std::string n = i % 2 ? "long-enough-not-to-fit-in-a-small-string-1" : "0";
      ctx_->sessionId = "session-" + n;
      ctx_->selfUpdateVersion = "9." + n;
      ctx_->kwzWorkflow = i % 2 ? "true" : "false";
      ctx_->installHelperPipeName = "pipe-" + n;
      ctx_->proxyUserName = "user-" + n;
      ctx_->proxyPassword = "password-" + n;
    }
  });
  // Each of 300 events must carry either nothing or one of the two whole values.
  for (int i = 0; i < 300; ++i) {
    Fields event = sent([&] { ingest.sendAnalyticsEvent("", "s", "t", "", "", {}); });
    const std::string session = event["event.session_guid"];
    EXPECT_TRUE(session.empty() || session == "session-0" ||
                session == "session-long-enough-not-to-fit-in-a-small-string-1") << session;
    const std::string version = event["consumer.version"];
    EXPECT_TRUE(version.empty() || version == "9.0" || version == "9.long-enough-not-to-fit-in-a-small-string-1")
        << version;
  }
  // The writer is stopped and joined before the fixture tears ctx_ down.
  stop = true;
  writer.join();
}

TEST_F(IngestTest, UserDataWinsExceptTheEventsOwnWorkflowAndArgumentsWinOverExtras) {
  script_.orgIds = "org-1,org-2";
  script_.userId = "user-guid";
  ctx_->sessionId = "session-1";
  telemetry::Ingest ingest;
  ingest.initialize(false);

  // The subtype argument beats the extra's, the extra's value is kept because the value argument
  // is empty, the org ids from user data beat the extra's "own", and the extra's workflow "Debug"
  // wins.
  Fields event = sent([&] {
    ingest.sendAnalyticsEvent("ctx", "Boot Strap", "click", "subtype-arg", "",
                              {{"event.subtype", "extra"}, {"event.value", "from-extra"},
                               {"event.org_guid", "own"}, {"event.workflow", "Debug"}});
  });
  EXPECT_EQ(event["event.context_guid"], "ctx");
  EXPECT_EQ(event["event.subtype"], "subtype-arg");
  EXPECT_EQ(event["event.value"], "from-extra");
  EXPECT_EQ(event["event.org_guid"], "org-1,org-2");
  EXPECT_EQ(event["event.workflow"], "Debug");
  EXPECT_EQ(event["event.user_guid"], "user-guid");
  EXPECT_EQ(event["event.session_guid"], "session-1");

  // With no extra workflow the default "Bootstrap" is used; an empty context is omitted while an
  // empty subtype is still present.
  event = sent([&] { ingest.sendAnalyticsEvent("", "s", "t", "", "v", {}); });
  EXPECT_EQ(event["event.workflow"], "Bootstrap");
  EXPECT_FALSE(event.count("event.context_guid"));
  EXPECT_EQ(event["event.subtype"], "");

  // A sub code is never reported without a code.
  event = sent([&] { ingest.sendErrorEvent("", "s", "sub", 0, "qev", "", 5, {}); });
  EXPECT_FALSE(event.count("event.error_code"));
  EXPECT_FALSE(event.count("lui.sub_error_code"));
  EXPECT_EQ(event["event.type"], "error");
  EXPECT_EQ(event["event.error_desc"], "");
  // With code 701 the sub code 5 appears as "5".
  event = sent([&] { ingest.sendErrorEvent("", "s", "sub", 701, "qev", "d", 5, {}); });
  EXPECT_EQ(event["event.error_code"], "701");
  EXPECT_EQ(event["lui.sub_error_code"], "5");

  // An empty setter keeps the earlier value; a later empty profile value too.
  ingest.setCountryCode("DE");
  ingest.setCountryCode("");
  // A cleared user id leaves the earlier "user-guid" in place.
  script_.userId.clear();
  event = sent([&] { ingest.sendAnalyticsEvent("", "s", "t", "st", "", {}); });
  EXPECT_EQ(event["lui.countryCode"], "DE");
  EXPECT_EQ(event["event.user_guid"], "user-guid");
}

TEST_F(IngestTest, ErrorCodeTextNamesItsSource) {
  telemetry::Ingest ingest;
  struct Case {
    const char* text;
    const char* code;
    const char* type;
  } cases[] = {{"P0", "P0", "qev"}, {"P5", "5", "qir"}, {"C12", "12", "luim"}, {"K7", "7", "qev"},
               {"K", "K", "qev"},   {"206", "206", "qev"}};
  for (const auto& c : cases) {
    wm_->setErrorCodeText(c.text);
    wm_->setErrorDescription("BootsrapperLockAcquireFailed");
    Fields fields;
    ingest.addErrorParams(fields);
    EXPECT_EQ(fields["event.error_code"], c.code) << c.text;
    EXPECT_EQ(fields["event.error_type"], c.type) << c.text;
    // The description goes to the sub code and never to event.error_desc.
    EXPECT_EQ(fields["lui.sub_error_code"], "BootsrapperLockAcquireFailed");
    EXPECT_FALSE(fields.count("event.error_desc"));
  }
}

TEST_F(IngestTest, QuitEventNamesTheScreensWorkflow) {
  telemetry::Ingest ingest;
  ingest.initialize(false);
  wm_->setCurrentScreen(ZUZU_SCREEN);
  ctx_->viewMediator->socialSignIn = true;
  // The ZUZU screen with social sign-in gives the subcategory "ZUZU" and the value "social-zuzu";
  // with no progress data, no minutes field is sent.
  Fields event = sent([&] { ingest.sendQuitEvent(); });
  EXPECT_EQ(event["event.context_guid"], "bosk-quit-clicked");
  EXPECT_EQ(event["event.subcategory"], "ZUZU");
  EXPECT_EQ(event["event.value"], "social-zuzu");
  EXPECT_EQ(event["event.type"], "click");
  EXPECT_EQ(event["event.subtype"], "quit");
  EXPECT_FALSE(event.count("lui.minutes_left_max"));
  EXPECT_TRUE(event.count("ui.sequence"));

  ctx_->viewMediator->ssoSignIn = true;
  EXPECT_EQ(ingest.getWorkflowName(), "SSO");
  wm_->setCurrentScreen(MAIN_SCREEN);
  // Progress {2, 5, 40} is expected to give the value "120000", minutes_left_max "5" and count
  // "40".
  wm_->setProgressData({2, 5, 40});
  event = sent([&] { ingest.sendQuitEvent(); });
  EXPECT_EQ(event["event.subcategory"], "LUI Install");
  EXPECT_EQ(event["event.value"], "120000");
  EXPECT_EQ(event["lui.minutes_left_max"], "5");
  EXPECT_EQ(event["event.count"], "40");

  // Each screen maps to a workflow name; an unknown screen, 13, gives "".
  const std::pair<int, const char*> names[] = {{NO_SCREEN, "Boot Strap"}, {WELCOME_SCREEN, "Elevation+SSO"},
                                               {GDPR_SCREEN, "PII"},       {LAUNCH_SCREEN, "LUI Install"},
                                               {13, ""}};
  for (const auto& [screen, name] : names) {
    wm_->setCurrentScreen(screen);
    EXPECT_EQ(ingest.getWorkflowName(), name) << screen;
  }
}

TEST_F(IngestTest, ResultParametersAndTheirSummary) {
  telemetry::Ingest ingest;
  Fields fields;
  std::string summary = "old";
  // An empty result clears the summary to "" and adds no fields.
  EXPECT_TRUE(ingest.addQIRStatusData("<install_result/>", fields, summary));
  EXPECT_EQ(summary, "");
  EXPECT_TRUE(fields.empty());
  EXPECT_TRUE(ingest.addQIRStatusData(
      "<install_result><vod_params><param name=\"a\">1</param><param name=\"b\">2</param>"
      "<param name=\"a\">3</param></vod_params></install_result>",
      fields, summary));
  // The duplicate "a" keeps its last value, 3, in the fields, while the summary lists every param
  // in document order, each followed by " {{|}} ".
  EXPECT_EQ(fields, (Fields{{"lui.a", "3"}, {"lui.b", "2"}}));
  EXPECT_EQ(summary, "lui.a : 1 {{|}} lui.b : 2 {{|}} lui.a : 3 {{|}} ");
  LogCapture log;
  // Unparsable XML returns false and logs the reason.
  EXPECT_FALSE(ingest.addQIRStatusData("not xml <", fields, summary));
  EXPECT_TRUE(log.contains("Inside addQIRStatusData | Invalid XML"));
}

TEST_F(IngestTest, RegisteredBuilderIsTheInstallersOne) {
  telemetry::registerCollaborators(app::collaboratorFactories());
  // Destroyed first, so a singleton left by an earlier test cannot hide the registered factory.
  Ingest::destroyInstance();
  EXPECT_NE(dynamic_cast<telemetry::Ingest*>(Ingest::getInstance()), nullptr);
  Ingest::destroyInstance();
  VODWrapper::destroyInstance();
  EXPECT_NE(dynamic_cast<telemetry::VODWrapper*>(VODWrapper::getInstance()), nullptr);
  // The workflow names a status by the channel's table, else by its number.
  EXPECT_EQ(errorCodeToName(215), "QIR_STATUS_DOWNLOAD_CANCELED");
  EXPECT_EQ(errorCodeToName(4), "QIR_STATUS_PACKAGE_NOT_GENUINE");
  // 6 has no name in the channel's table, so its number is returned as text.
  EXPECT_EQ(errorCodeToName(6), "6");
  VODWrapper::destroyInstance();
}

// ---- The older event channel ----

class VODTest : public ::testing::Test {
 protected:
  // Resets the proxy-mode state before each test, since these tests expect the first proxy event
  // to be sent.
  void SetUp() override { telemetry::VODWrapper::resetProxyModeForTesting(); }
  int refusals(const std::string& name) {
    int n = 0;
    for (const auto& line : log_.lines())
      n += line.message == "Inside VODWrapper::isAllowedVODEvent | VOD Event not allowed " + name;
    return n;
  }
  LogCapture log_;
};

TEST_F(VODTest, PhaseEventsNeedTheirStartAndOnceOnlyEventsGoOnce) {
  telemetry::VODWrapper vod;
  vod.sendDownloadEndEvent();
  vod.sendDownloadFatalErrorEvent("201", "", false);
  EXPECT_EQ(refusals("OLUC_BOOTSTRAP_DL_END") + refusals("OLUC_BOOTSTRAP_DL_FATAL_ERROR"), 0);
  vod.sendDownloadStartEvent();
  vod.sendDownloadEndEvent();
  EXPECT_EQ(refusals("OLUC_BOOTSTRAP_DL_END"), 1);
  vod.sendInstallEndEvent();
  EXPECT_EQ(refusals("OLUC_BOOTSTRAP_INSTALL_END"), 0);
  vod.sendInstallStartEvent();
  vod.sendDownloadRetryEvent("201");
  EXPECT_EQ(refusals("OLUC_BOOTSTRAP_DL_RETRY"), 0);

  log_.clear();
  vod.sendCarouselLoadEvent(1);
  // A second carousel load is refused once.
  vod.sendCarouselLoadEvent(1);
  EXPECT_EQ(refusals("OLUC_SERVICE"), 1);
  log_.clear();
  // Consent false logs one refusal each for OLUC_SERVICE and the consent event, whose logged name
  // ends in a space.
  vod.sendDataCollectionConsentEvent({{"locale", "en_US"}}, false);
  EXPECT_EQ(refusals("OLUC_SERVICE"), 1);
  EXPECT_EQ(refusals("DATA_COLLECTION_CONSENT_ACCEPTED "), 1);

  log_.clear();
  vod.sendProxyModeEvent();
  // A second proxy event adds no second trace but logs one refusal.
  vod.sendProxyModeEvent();
  int traces = 0;
  for (const auto& line : log_.lines())
    traces += line.message == "Sending proxy VOD event : eventType : bosk-proxy-mode";
  EXPECT_EQ(traces, 1);
  EXPECT_EQ(refusals("OLUC_SERVICE"), 1);

  // The table holds 55 names; 6 is absent, matching errorCodeToName's fallback to the number.
  EXPECT_EQ(vod.statusNames().size(), 55u);
  EXPECT_EQ(vod.statusNames().at(215), "QIR_STATUS_DOWNLOAD_CANCELED");
  EXPECT_FALSE(vod.statusNames().count(6));
}

TEST_F(VODTest, SenderRegistersClientsAndShutsDownItsWorker) {
  using namespace telemetry::AnalyticsFramework;
  for (int index : {0, 7, -1}) {
    // Indexes 0, 7 and -1 share the default path and host; 3 and 5 add an env query.
    EXPECT_EQ(endpointForServerIndex(index).path, "/ravireduzed/rest") << index;
    EXPECT_EQ(endpointForServerIndex(index).host, endpointForServerIndex(7).host) << index;
  }
  EXPECT_EQ(endpointForServerIndex(3).path, "/ravireduzed/rest?env=qa2");
  EXPECT_EQ(endpointForServerIndex(5).path, "/ravireduzed/rest?env=PR-Prod");

  ASSERT_EQ(initializeVOD(nullptr, 7, nullptr, nullptr), kVODOk);
  EXPECT_EQ(VODManager::getInstance()->baseUrl(), "https://" + endpointForServerIndex(7).host);
  const char* first = nullptr;
  const char* second = nullptr;
  EXPECT_EQ(createVODClient(&first, "oluc_client", "2.14.0.57", "oluc"), kVODOk);
  EXPECT_EQ(createVODClient(&second, "oluc_client", "2.14.0.57", "oluc"), kVODOk);
  // A null client name or a null password gives kVODNullArgument.
  EXPECT_EQ(createVODClient(&second, nullptr, "2.14.0.57", "oluc"), kVODNullArgument);
  EXPECT_EQ(setVODProxyCredentials("user", nullptr), kVODNullArgument);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Two registrations of the same client get distinct ids, and each id is already lower case.
  EXPECT_STRNE(first, second);
  const auto clients = VODManager::getInstance()->clients();
  ASSERT_TRUE(clients.count(first));
  EXPECT_EQ(clients.at(first).key, "oluc.oluc_client.2.14.0.57");
  EXPECT_NE(clients.at(first).descriptorXml.find("<ClientAppDescriptor><clientAppName>oluc_client</clientAppName>"
                                                 "<clientAppVersion>2.14.0.57</clientAppVersion><vodPrefix>oluc"),
            std::string::npos)
      << clients.at(first).descriptorXml;
  EXPECT_EQ(std::string(first), StringUtils::toLower(first));

  log_.clear();
  // terminateVOD(20) waits up to 20 s; with nothing queued it discards nothing.
  terminateVOD(20);
  EXPECT_TRUE(log_.contains("Waiting for maximum 20 seconds before discarding all queued up events."));
  EXPECT_FALSE(log_.contains("Discarding all the queued up events"));
  EXPECT_EQ(destroyVOD(), 0);
  EXPECT_TRUE(log_.contains("Async thread is completed. Now exiting from function."));
  // After destroyVOD the worker has finished and no manager remains.
  EXPECT_EQ(VODManager::peekInstance(), nullptr);
}

// A wake-up event that could not be created: the worker fails once, logs once and ends, and
// shutting down returns instead of ending the process.
TEST_F(VODTest, WorkerWithoutWakeUpEventEndsAfterOneLine) {
  using namespace telemetry::AnalyticsFramework;
  auto count = [this](const std::string& text) {
    int n = 0;
    for (const auto& line : log_.lines()) n += line.message.find(text) != std::string::npos;
    return n;
  };
  {
    // Null arguments leave the worker without a wake-up event.
    AsynchEventProcessor processor(nullptr, nullptr, nullptr);
    ASSERT_TRUE(processor.start());
    // Bounds only a hang.
    for (int i = 0; i < 3000 && processor.state() != AsynchEventProcessor::kFinished; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(processor.state(), AsynchEventProcessor::kFinished);
    // An extra 50 ms would reveal a second failure line if the worker looped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count("failure in WaitforEvent"), 1);
    EXPECT_EQ(count("NULL ZUVU_Event_t"), 0);
  }
  // After the processor is destroyed there is still exactly one failure line, and one each for
  // completion and queue cleanup.
  EXPECT_EQ(count("failure in WaitforEvent"), 1);
  EXPECT_EQ(count("Async thread is completed. Now exiting from function."), 1);
  EXPECT_EQ(count("Cleaning up the event queue"), 1);
}

}  // namespace
