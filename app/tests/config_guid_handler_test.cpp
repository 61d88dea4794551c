/*
 * Exercises ConfigGuidHandler, which takes up to two codes from the installer disk image name. It
 * decodes the first, the context code, through the bundle's config.json tables into component,
 * service and browser names, an environment and two flags, and copies them into the context's
 * ConfigXml. When a second, deep-link code exists, it fetches deep-link parameters over HTTP on a
 * background request. Readers of getDeepLinkParams wait for that request for at most 15 s on the
 * compat clock. A loopback server, a fake clock and TerminationRequest drive the answers,
 * time-outs and signals, and "GuidHandler" analytics events record each request's outcome.
 */
#include "app/config/config_guid_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "app/config/config_xml.h"
#include "app/context/termination_request.h"
#include "app/tests/preinit_test_support.h"
#include "compat/platform/clock.h"
#include "tools/test_http_server/test_http_server.h"

namespace {

using namespace apptest;

// The path the handler requests under the service base URL; replies registered for it answer the
// deep-link fetch.
constexpr const char* kDeepLinkPath = "/orvix-ffc-external/core/v1/qev/params";

// The table text relies on the JSON reader accepting comments. The "4" entry shows decimal text is
// accepted as a number, and "00000" maps to an empty browser name.
constexpr const char* kConfigJson = R"({
  // code characters to numbers; values may be numbers or decimal text
  "alphaNum_to_int": {"a": 10, "h": 8, "4": "4"},
  "binary_to_env_name": {"000111": "web"},
  "binary_to_svc_name": {"01": "download"},
  "binary_to_browser_names": {"00011": "safari", "00000": ""}
})";

class ConfigGuidHandlerTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    // Written before every test. WithoutConfigJsonDecodingStillTakesTheBits deletes it after the
    // context exists and loses the tables, so the file is read when decoding runs, not when the
    // context is made.
    writeText(bundle_ + "/Contents/Resources/config.json", kConfigJson);
    context_ = makeContext();
  }
  void TearDown() override {
    // The server is stopped before the base class tears down the context and bundle.
    server_.stop();
    StartupTest::TearDown();
  }
  // Points every service class at the loopback server.
  void startServer() {
    ASSERT_TRUE(server_.start());
    // All three service classes point at the server, so whichever environment a decoded code
    // selects, the request reaches the loopback.
    for (auto c : {app::ServiceClass::Stage, app::ServiceClass::QE, app::ServiceClass::Production})
      app::ServiceHosts::instance().setBaseUrl(c, false, server_.url());
  }
  // Keeps only this handler's events, identified by subcategory "GuidHandler", from everything the
  // analytics recorder captured.
  std::vector<Event> guidEvents() {
    std::vector<Event> out;
    for (const auto& e : recorded().eventsOf(""))
      if (e.subcategory == "GuidHandler") out.push_back(e);
    return out;
  }

  ApplicationContext* context_ = nullptr;
  test_http::TestHttpServer server_;
};

TEST_F(ConfigGuidHandlerTest, TheLastTwoPiecesOfTheImageNameAreTheCodes) {
  struct Case {
    const char* path;
    bool found;
    const char* contextCode;
    const char* deepLinkCode;
  };
  // As these cases show, a piece counts as a code only with exactly four characters. "ABCDE" finds
  // nothing, "Installer" is passed over, and "CD34.DMG" keeps its upper-case extension and is
  // dropped. A " (1)" copy suffix is ignored, and a name without underscores or an empty path
  // finds nothing.
  const Case cases[] = {
      {"/Volumes/x/Lumora_Installer_AB12_CD34 (1).dmg", true, "AB12", "CD34"},
      {"/Volumes/x/Lumora_Installer_AB12_CD34.dmg", true, "AB12", "CD34"},
      {"/Volumes/x/Lumora_Installer_AB12.dmg", true, "AB12", ""},
      {"/Volumes/x/Lumora_AB12_Installer.dmg", true, "AB12", ""},
      {"/Volumes/x/Lumora_Installer_ABCDE.dmg", false, "", ""},
      {"/Volumes/x/Lumora_Installer_AB12_CD34.DMG", true, "AB12", ""},
      {"/Volumes/x/AB12.dmg", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    // A fresh handler per case; it reads the path from the shared context.
    ConfigGuidHandler handler;
    context_->installerDmgPath = c.path;
    EXPECT_EQ(handler.extractParamsFromBinaryName(), c.found) << c.path;
    EXPECT_EQ(handler.contextParamGuid, c.contextCode) << c.path;
    EXPECT_EQ(handler.deepLinkGuid, c.deepLinkCode) << c.path;
  }
}

TEST_F(ConfigGuidHandlerTest, CodeCharactersAreLookedUpAndLettersCountNineteenMore) {
  ConfigGuidHandler handler;
  handler.populateContextParamMap();
  EXPECT_EQ(handler.alphaNumToInt("a"), 10);
  // The test name states the rule: a letter missing as upper case takes its lowercase value plus
  // 19, so "A" gives 10 + 19 = 29. "z" is absent from the table and gives 0, so "Z" gives 0 + 19 =
  // 19. "4" comes from the decimal text "4".
  EXPECT_EQ(handler.alphaNumToInt("A"), 29);
  EXPECT_EQ(handler.alphaNumToInt("4"), 4);
  EXPECT_EQ(handler.alphaNumToInt("z"), 0);
  EXPECT_EQ(handler.alphaNumToInt("Z"), 19);
}

TEST_F(ConfigGuidHandlerTest, TheContextCodeGivesNamesEnvironmentAndFlags) {
  // A = 29 = 00011101: component "000111", service "01". H = 27 = 00011011: browser "00011",
  // bit 5 "0" (stage), bits 6 and 7 set.
  context_->installerDmgPath = "/Volumes/x/Lumora_Installer_xAyH.dmg";
  ConfigGuidHandler handler;
  ASSERT_TRUE(handler.initConfigWithGuid());
  EXPECT_EQ(handler.contextComName, "web");
  EXPECT_EQ(handler.contextSvcName, "download");
  EXPECT_EQ(handler.browser, "safari");
  EXPECT_EQ(handler.environment, "STAGE");
  EXPECT_TRUE(handler.detectAndLaunchAllowed);
  EXPECT_TRUE(handler.signedOnWeb);
  // The decoded names are also written into the context's store, with the flags as members of the
  // store itself.
  ConfigXml& store = context_->configXml;
  EXPECT_EQ(store.getValue("contextComName"), "web");
  EXPECT_EQ(store.getValue("contextSvcName"), "download");
  EXPECT_EQ(store.getValue("browser"), "safari");
  EXPECT_EQ(store.getValue("environment"), "STAGE");
  EXPECT_TRUE(store.detectAndLaunchAllowed);
  EXPECT_TRUE(store.signedOnWeb);

  // 4 = 00000100: bit 5 set keeps "prod"; no flags; unknown keys give empty names.
  ConfigGuidHandler prod;
  // The same context is reused, so this second decode replaces the path the handler reads.
  context_->installerDmgPath = "/Volumes/x/Lumora_Installer_x4y4.dmg";
  ASSERT_TRUE(prod.initConfigWithGuid());
  EXPECT_EQ(prod.environment, "prod");
  EXPECT_EQ(prod.contextComName, "");
  EXPECT_FALSE(prod.detectAndLaunchAllowed);
  EXPECT_FALSE(prod.signedOnWeb);
  EXPECT_TRUE(guidEvents().empty());  // no deep-link code, no request
}

TEST_F(ConfigGuidHandlerTest, WithoutConfigJsonDecodingStillTakesTheBits) {
  // Removing the tables after the context exists still lets decoding succeed; only the lookups
  // come back empty.
  std::filesystem::remove(bundle_ + "/Contents/Resources/config.json");
  context_->installerDmgPath = "/Volumes/x/Lumora_Installer_xAyH.dmg";
  ConfigGuidHandler handler;
  ASSERT_TRUE(handler.initConfigWithGuid());
  // Without tables a letter counts 19 = 00010011: bit 5 "0", bits 6 and 7 set.
  EXPECT_EQ(handler.contextComName, "");
  // 19 is 00010011, so bit 5 is clear, which gives "STAGE".
  EXPECT_EQ(handler.environment, "STAGE");
  EXPECT_TRUE(handler.signedOnWeb);
}

TEST_F(ConfigGuidHandlerTest, DeepLinkParametersAreFetchedAllowListedAndAwaited) {
  startServer();
  // The reply mixes what is kept with what is dropped. The number 5 becomes "5". The empty value,
  // the reserved keys in any case or with leading dashes, the key with a space and the nested
  // object are all dropped.
  server_.setReply(kDeepLinkPath, test_http::reply(200, R"({"campaign":"spring","count":5,"empty":"",
      "pipename":"evil","InputXmlPath":"/tmp/x","--showwindow":"true","bad key":"v","nested":{"a":1}})"));
  // The last piece, CD34, is the deep-link code, which starts the request during
  // initConfigWithGuid.
  context_->installerDmgPath = "/Volumes/x/Lumora_Installer_x4y4_CD34.dmg";
  // Using the context's own handler lets the context's store wait on this handler's request when
  // it is read.
  ASSERT_TRUE(context_->configGuidHandler->initConfigWithGuid());

  const ConfigMap params = context_->configXml.getDeepLinkParams();
  EXPECT_EQ(params, (ConfigMap{{"campaign", "spring"}, {"count", "5"}}));
  ASSERT_EQ(server_.requestCount(), 1u);
  const test_http::Request request = server_.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("x-orvix-app-id"), "LumoraInstaller");
  // The request identifies the application and carries the deep-link code in its headers.
  EXPECT_EQ(request.header("x-orvix-qev-guid"), "CD34");
  const auto events = guidEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "api");
  EXPECT_EQ(events[0].subtype, "response");
  // A successful answer gives one "api"/"response" event with no fields.
  EXPECT_TRUE(events[0].fields.empty());

  // The answer was handled: a second reader and the destructor do not wait.
  compat::FakeClock clock;
  // The fake clock never advances, so the time-out line could only appear if the second read or
  // the context's destruction waited on the request that already finished.
  compat::ScopedClock scoped(&clock);
  CallbackCapture capture;
  context_->configXml.getDeepLinkParams();
  destroyContext();
  EXPECT_FALSE(capture.contains("Timeout while waiting for Deeplink response from FFC."));
}

TEST_F(ConfigGuidHandlerTest, HostileAnswersFailCleanly) {
  startServer();
  struct Case {
    const char* label;
    std::string body;
    const char* errorCode;  // of the error event; none when the answer was taken as empty
  };
  // Deeply nested bodies must end as an empty answer with a field-less event, not as a crash. The
  // oversized body is 3 << 20 = 3,145,728 characters of padding, and it yields an error event
  // instead.
  const Case cases[] = {
      // Nested past the JSON reader's limit: once an uncaught exception that ended the process.
      {"deep", std::string(100000, '['), nullptr},
      {"deep object", [] {
         std::string text;
         for (int i = 0; i < 5000; ++i) text += "{\"a\":";
         return text;
       }(), nullptr},
      // Past the bound of a deep-link answer: the exchange is refused and its body dropped.
      {"oversized", "{\"campaign\":\"" + std::string(3 << 20, 'x') + "\"}", "68"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Events are cleared so each case sees exactly its own one.
    recorded().clear();
    server_.setReply(kDeepLinkPath, test_http::reply(200, c.body));
    ConfigGuidHandler handler;
    handler.deepLinkGuid = "CD34";
    // Driving the handler directly: set the code, start the request at the full URL, then block
    // until it ends.
    handler.getDeeplinkParamsFromFFC(server_.url() + kDeepLinkPath);
    handler.waitForDeeplinkResponse();
    // Read by name, which does not wait, to show nothing from a hostile answer reached the store.
    EXPECT_TRUE(context_->configXml.getNamedParams("deepLinkParams").empty());
    const auto events = guidEvents();
    ASSERT_EQ(events.size(), 1u);
    if (c.errorCode) {
      EXPECT_EQ(events[0].fields.at("lui.sub_error_code"), c.errorCode);
      EXPECT_EQ(events[0].fields.at("event.error_desc"), "response-empty");
    } else {
      EXPECT_TRUE(events[0].fields.empty());
    }
  }
}

TEST_F(ConfigGuidHandlerTest, AFailedAnswerSendsError720WithItsStatusAndBody) {
  startServer();  // every path answers 404 "not found"
  context_->installerDmgPath = "/Volumes/x/Lumora_Installer_x4y4_CD34.dmg";
  ASSERT_TRUE(context_->configGuidHandler->initConfigWithGuid());
  EXPECT_TRUE(context_->configXml.getDeepLinkParams().empty());
  const auto events = guidEvents();
  ASSERT_EQ(events.size(), 1u);
  // A non-success answer gives error 720, with the HTTP status as sub code, the body as
  // description, the workflow "Debug" and the type "qev".
  EXPECT_EQ(events[0].fields, (std::map<std::string, std::string>{{"event.error_code", "720"},
                                                                  {"lui.sub_error_code", "404"},
                                                                  {"event.workflow", "Debug"},
                                                                  {"event.error_type", "qev"},
                                                                  {"event.error_desc", "not found"}}));
}

TEST_F(ConfigGuidHandlerTest, AFailedSendIsReportedAndNothingWaits) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  CallbackCapture capture;
  ConfigGuidHandler& handler = *context_->configGuidHandler;
  handler.deepLinkGuid = "CD34";
  handler.getDeeplinkParamsFromFFC("");  // an empty address cannot be sent
  const auto events = guidEvents();
  ASSERT_EQ(events.size(), 1u);
  // A send that fails reports sub code "4" and "request-failed", and logs it at error level.
  EXPECT_EQ(events[0].fields.at("lui.sub_error_code"), "4");
  EXPECT_EQ(events[0].fields.at("event.error_desc"), "request-failed");
  EXPECT_TRUE(capture.contains("Deeplink get request Failed: 4", zuvu::LOG_LEVEL_ERROR));
  // Nothing is pending after the failed send, so reading and destroying must return without the
  // time-out line.
  context_->configXml.getDeepLinkParams();
  destroyContext();
  EXPECT_FALSE(capture.contains("Timeout while waiting"));
}

TEST_F(ConfigGuidHandlerTest, AMissingAnswerIsAwaitedAtMostFifteenSeconds) {
  startServer();
  test_http::Reply slow = test_http::reply(200, R"({"late":"yes"})");
  // 600000 ms is 10 minutes, far beyond the 15 s wait, so only the time-out can end it.
  slow.delayMs = 600000;
  server_.setReply(kDeepLinkPath, slow);
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  CallbackCapture capture;
  context_->installerDmgPath = "/Volumes/x/Lumora_Installer_x4y4_CD34.dmg";
  ASSERT_TRUE(context_->configGuidHandler->initConfigWithGuid());

  std::atomic<bool> done{false};
  // Advances the fake clock 1 s per real millisecond, so the 15 s wait runs out after about
  // fifteen turns. The loop stops once the reader returns.
  std::thread ticker([&] {
    while (!done) {
      clock.advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const ConfigMap params = context_->configXml.getDeepLinkParams();
  done = true;
  ticker.join();
  EXPECT_TRUE(params.empty());
  EXPECT_TRUE(capture.contains("Timeout while waiting for Deeplink response from FFC.", zuvu::LOG_LEVEL_INFO));
  // The late answer ends with the server; the handler outlives its request thread.
  server_.stop();
  destroyContext();
}

// A deep-link service that takes the request and never answers holds the handler's end no longer
// than its wait: the request is cut (its completion says so with the cut's result, 5) instead of
// running to its own 30 s time-out (2), and a recorded termination signal ends every wait for it
// at once, before the run's end and during a reader's wait alike.
TEST_F(ConfigGuidHandlerTest, AStalledServiceIsCutAtTheEndOfItsWaitOrAtOnceOnASignal) {
  startServer();
  test_http::Reply stalled = test_http::reply(200, R"({"late":"yes"})");
  stalled.delayMs = 600000;
  server_.setReply(kDeepLinkPath, stalled);
  enum class Signal { kNone, kBeforeTheEnd, kDuringTheReadersWait };
  const struct Case {
    const char* label;
    Signal signal;
    bool readerTimesOut;  // the reader's wait ran its whole (test-clock) 15 s
  } cases[] = {
      {"no signal", Signal::kNone, true},
      {"signal before the end", Signal::kBeforeTheEnd, false},
      {"signal during the reader's wait", Signal::kDuringTheReadersWait, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    recorded().clear();
    // The recorded signal is global state, so each case starts without one.
    app::TerminationRequest::resetForTesting();
    compat::FakeClock clock;
    compat::ScopedClock scoped(&clock);
    CallbackCapture capture;
    {
      ConfigGuidHandler handler;
      handler.deepLinkGuid = "CD34";
      handler.getDeeplinkParamsFromFFC(server_.url() + kDeepLinkPath);
      if (c.signal == Signal::kBeforeTheEnd) app::TerminationRequest::record(SIGTERM);
      // The reader's wait: the test clock runs only where the wait is to run out; elsewhere the
      // signal alone can end it early.
      std::atomic<bool> done{false};
      std::thread other([&] {
        if (c.signal == Signal::kDuringTheReadersWait) app::TerminationRequest::record(SIGTERM);
        // The clock advances only in the no-signal case. In the other cases, only the recorded
        // signal or the cut can end the wait.
        while (c.readerTimesOut && !done) {
          clock.advance(std::chrono::seconds(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      handler.waitForDeeplinkResponse();
      done = true;
      other.join();
    }
    // The time-out line appears only when no signal was recorded.
    EXPECT_EQ(capture.contains("Timeout while waiting for Deeplink response from FFC."), c.readerTimesOut);
    // A signal recorded before the wait ends it at once; one recorded during it may instead cut the
    // transfer first, whose completion then ends the wait.
    const bool signalEndedTheWait = capture.contains("A termination signal ends the wait");
    if (c.signal == Signal::kBeforeTheEnd) {
      EXPECT_TRUE(signalEndedTheWait);
    } else if (c.signal == Signal::kNone) {
      EXPECT_FALSE(signalEndedTheWait);
    }
    // Every case ends with the cut's result 5, never the transfer's own time-out, 2, and exactly
    // one event with sub code "5".
    EXPECT_TRUE(capture.contains("Deeplink request ended without parameters: 5"));
    EXPECT_FALSE(capture.contains("Deeplink request ended without parameters: 2"));
    const auto events = guidEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields.at("lui.sub_error_code"), "5");
  }
  // Leaves no recorded signal behind for later tests.
  app::TerminationRequest::resetForTesting();
}

TEST(DeepLinkKeyTest, OnlyPlainNamesThatTheInstallerDoesNotPassItselfAreAllowed) {
  // As these examples show, a key must start with a letter and may contain letters, digits, '_',
  // '-' and '.'. Names the installer passes itself are refused in any case. A 65-character key of
  // plain letters is still refused for its length.
  for (const char* key : {"campaign", "promo_id", "x-ref", "a.b", "Count2"})
    EXPECT_TRUE(ConfigGuidHandler::isAllowedDeepLinkKey(key)) << key;
  for (const char* key : {"", "-x", "--mode", "2fa", "a b", "a=b", "pipename", "PID", "helperBridgeName",
                          "inputxmlpath", "appletID", "odsPrelaunched", "showwindow", "dims"})
    EXPECT_FALSE(ConfigGuidHandler::isAllowedDeepLinkKey(key)) << key;
  EXPECT_FALSE(ConfigGuidHandler::isAllowedDeepLinkKey(std::string(65, 'a')));
}

}  // namespace
