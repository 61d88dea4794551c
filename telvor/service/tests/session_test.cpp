/*
 * Exercises the process-wide Session through Session::instance() and the C API. The tests cover
 * its guid and start-up log line, ingest configurations and the log level taken from the
 * environment, consent, common attributes, and pipeline states. They also cover the transfer
 * engine and its host callback protocol, teardown order, and broadcasts to ingest instances.
 * BodyResponder records what the engine calls on a request. FlushingOnStop posts from its
 * destructor, to show that the session still serves while it is torn down. test::resetSession
 * tears the session down inside a test whenever the order against a local FakeHost matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "session_test_support.h"
#include "telvor/core/tests/http_fake_host.h"
#include "telvor/core/transfer/transfer_engine.h"
#include "telvor/core/transfer/transfer_request.h"
#include "telvor/ingest/event/keyrix_profile.h"
#include "telvor/service/api/telvor.h"

namespace telvor {
namespace {

using test::FakeInstance;

class SessionObjectTest : public test::SessionTest {
 protected:
  // Reads the session configuration's log level under the provider's read accessor, as an int for
  // comparing with appliedLevel.
  int sessionLevel() {
    return Session::instance().configProvider().read(
        [](const service::config::session::Config& c) { return static_cast<int>(c.reserved.log.level); });
  }
};

// The guid has 36 characters, with dashes at positions 8, 13, 18 and 23 and lowercase hex digits
// everywhere else.
TEST_F(SessionObjectTest, StartsWithItsGuidAndTheBuiltInConfigurations) {
  Session& session = Session::instance();
  const std::string guid = session.getSessionGuid();
  ASSERT_EQ(guid.size(), 36u);
  for (size_t i = 0; i < guid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? guid[i] == '-' : std::isxdigit(static_cast<unsigned char>(guid[i])) && !std::isupper(guid[i]))
        << guid;
  }
  test::Record line;
  // The start-up line carries the guid and is logged from the Session function.
  ASSERT_TRUE(log().find("initialize session: sdk-version=1.41.0+20240103 session-guid=" + guid, &line));
  EXPECT_EQ(line.function, "Session");
  EXPECT_EQ(sessionLevel(), static_cast<int>(LogLevel::info));
  EXPECT_EQ(*appliedLevel, static_cast<int>(LogLevel::info));

  // A guid that was never registered gets the built-in ingest configuration. Registering "g" twice
  // keeps the later setup, "second", while its reserved values match the built-in ones.
  const auto builtIn = session.getIngestConfig("never-set");
  EXPECT_EQ(builtIn.setup.ingest.project, "unknown-project-key");
  EXPECT_EQ(builtIn.setup.ingest.apiKey, service::config::ingest::defaultApiKey());
  IngestSetup setup{"first", "k1", Environment::prod, SourceType::host, SourceCategory::DESKTOP, Consent::default_};
  session.setIngestConfig("g", setup);
  setup.project = "second";
  session.setIngestConfig("g", setup);
  const auto registered = session.getIngestConfig("g");
  EXPECT_EQ(registered.setup.ingest.project, "second");
  EXPECT_EQ(registered.reserved.event.batchSize, builtIn.reserved.event.batchSize);
  EXPECT_EQ(registered.reserved.config.ttl, builtIn.reserved.config.ttl);
}

TEST_F(SessionObjectTest, LogLevelFromTheEnvironment) {
  // The variable is set before the test first reads the level, and both the session configuration
  // and the applied logger level show debug.
  setenv("TELVOR_CONFIG_RESERVED_LOG_LEVEL", "debug", 1);
  EXPECT_EQ(sessionLevel(), static_cast<int>(LogLevel::debug));
  EXPECT_EQ(*appliedLevel, static_cast<int>(LogLevel::debug));
  unsetenv("TELVOR_CONFIG_RESERVED_LOG_LEVEL");
  // Loading the configuration again after unsetenv still yields debug.
  EXPECT_EQ(loadSessionConfig().reserved.log.level, LogLevel::debug);  // an applied level stays

  test::resetSession();
  // After a reset, the value "5" is not accepted as a level, and the level falls back to info.
  setenv("TELVOR_CONFIG_RESERVED_LOG_LEVEL", "5", 1);  // a number is no level name
  EXPECT_EQ(sessionLevel(), static_cast<int>(LogLevel::info));
}

// Without an access token, an explicit false consent gives 0 and default consent gives 1. The
// identity environment counts as set only after setIdentityEnvironment; calling it twice is
// allowed. Afterwards true and default consent both give 1.
TEST_F(SessionObjectTest, ConsentWithoutAnAccessToken) {
  Session& session = Session::instance();
  EXPECT_EQ(session.authConsentState(Consent::false_), 0);
  EXPECT_FALSE(session.identityManager().isEnvironmentSet());
  EXPECT_EQ(session.authConsentState(Consent::default_), 1);
  session.online();
  session.setIdentityEnvironment(Environment::stage);
  session.setIdentityEnvironment(Environment::prod);
  EXPECT_TRUE(session.identityManager().isEnvironmentSet());
  EXPECT_EQ(session.authConsentState(Consent::true_), 1);
  EXPECT_EQ(session.authConsentState(Consent::default_), 1);
}

// Attributes parsed from the per-call JSON override shared ones with the same key; the rest stay.
// Text that is not JSON, or JSON that is no object, throws system_error with invalid_json.
TEST_F(SessionObjectTest, CommonAttributesOverSharedOnes) {
  Session& session = Session::instance();
  session.setSharedCommonAttributes({{"a", "1"}, {"s", "x"}});
  EXPECT_EQ(session.makeCommonAttributes("{}"), (AttributeMap{{"a", "1"}, {"s", "x"}}));
  EXPECT_EQ(session.makeCommonAttributes(R"({"a":"2"})"), (AttributeMap{{"a", "2"}, {"s", "x"}}));
  for (const char* bad : {"not json", "[1]"}) {
    try {
      session.makeCommonAttributes(bad);
      ADD_FAILURE() << bad;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), make_error_code(telvor_error::invalid_json)) << bad;
    }
  }
}

// online() moves onlinePipelineState from SaveOnly to On. allowedPipelineState also needs the
// network monitor to report online, and it drops back to SaveOnly when the network goes offline.
TEST_F(SessionObjectTest, PipelineStatesFollowOnlineAndTheNetwork) {
  Session& session = Session::instance();
  EXPECT_EQ(session.onlinePipelineState(), State::SaveOnly);
  EXPECT_EQ(session.allowedPipelineState(), State::SaveOnly);
  session.online();
  EXPECT_EQ(session.onlinePipelineState(), State::On);
  session.networkMonitor().updateNetworkState(NetworkState::online);
  EXPECT_EQ(session.allowedPipelineState(), State::On);
  EXPECT_TRUE(log().find("network is online"));
  session.networkMonitor().updateNetworkState(NetworkState::offline);
  EXPECT_EQ(session.allowedPipelineState(), State::SaveOnly);
}

// A request that the tests send through the session's engine; the body is `body`.
class BodyResponder : public transfer::TransferResponder {
 public:
  explicit BodyResponder(std::string body) : body(std::move(body)) {}
  void onCompletion() override { ++completions; }
  void onCancellation() override { ++cancellations; }
  // Keeps only the code of the latest error; category and message are dropped.
  void onError(int code, const std::error_category&, const std::string&) override { lastError = code; }
  void onAddHeaders(http::HeaderMap&) override {}
  // The engine learns the content length from the body's size.
  void onRequestBodyContentLength(uint64_t* length) override { *length = body.size(); }
  // Copies at most capacity bytes from offset, and none once offset reaches the end. A 50000-byte
  // body pulled through 20480-byte buffers yields 20480, 20480, 9040, then 0. With throwInBody
  // set, it throws before writing, so *written is left as the caller set it.
  void onRequestBody(uint64_t offset, char* buffer, uint64_t* written, uint64_t capacity) override {
    if (throwInBody) throw std::runtime_error("broken body");
    const uint64_t n = offset >= body.size() ? 0 : std::min<uint64_t>(capacity, body.size() - offset);
    body.copy(buffer, n, offset);
    *written = n;
  }
  void onStatusLine(const std::string&, int, const std::string&) override {}
  void onResponseHeaders(const http::HeaderMap&) override {}
  void onResponseBody(uint64_t, const char*, uint64_t) override {}

  std::string body;
  bool throwInBody = false;
  std::atomic<int> completions{0};
  std::atomic<int> cancellations{0};
  std::atomic<int> lastError{0};
};

// getTransferEngine throws http_callback_not_set until a host exists. After that, every call
// returns the same engine. A send before online fails with offline, and nothing reaches the host.
TEST_F(SessionObjectTest, EngineWaitsForOnlineAndIsRetriedAfterAFailure) {
  Session& session = Session::instance();
  try {
    session.getTransferEngine();
    ADD_FAILURE() << "an engine without a host";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(telvor_error::http_callback_not_set));
  }
  test::FakeHost host;
  const std::shared_ptr<transfer::TransferEngine> engine = session.getTransferEngine();
  EXPECT_EQ(session.getTransferEngine(), engine);
  auto responder = std::make_shared<BodyResponder>("x");
  uint64_t id = 0;
  EXPECT_EQ(engine->send(http::Verb::POST, "http://127.0.0.1:1/", responder, &id),
            make_error_code(telvor_http_error::offline));
  EXPECT_TRUE(host.sent().empty());
  ASSERT_EQ(telvor_online(), 0);
  EXPECT_EQ(engine->send(http::Verb::POST, "http://127.0.0.1:1/", responder, &id).value(), 0);
  ASSERT_EQ(host.sent().size(), 1u);
  host.answer(host.sent()[0].context);
  EXPECT_EQ(responder->completions, 1);
  // Resetting the session drops its hold on the engine. The test's own pointer keeps the engine
  // alive, so the host has seen no delete yet.
  test::resetSession();  // the engine goes with the session, before the host
  EXPECT_EQ(host.deletes, 0);  // the test still holds the engine
}

TEST_F(SessionObjectTest, HostProtocolThroughTheSessionEngine) {
  test::FakeHost host;
  Session& session = Session::instance();
  session.online();
  const auto engine = session.getTransferEngine();
  auto send = [&](std::shared_ptr<BodyResponder> responder) {
    uint64_t id = 0;
    const std::error_code result = engine->send(http::Verb::POST, "http://127.0.0.1:1/", responder, &id);
    return result;
  };

  // The body in pieces of the host's buffer.
  auto big = std::make_shared<BodyResponder>(std::string(50000, 'b'));
  ASSERT_EQ(send(big).value(), 0);
  void* context = host.sent().back().context;
  // Pulling with a 20480-byte buffer gives the piece sizes worked out above, and the pieces put
  // back together equal the body.
  EXPECT_EQ(host.pullBody(context, 20480), (std::vector<uint64_t>{20480, 20480, 9040, 0}));
  EXPECT_EQ(host.pulledBody, big->body);

  // A cancellation is no transfer error; an error completion is.
  telvor_http_onComplete(host.session(), 4, nullptr, context);
  // Completion code 4 reaches the responder as a cancellation and is not logged as a transfer
  // error. Code 5 reaches onError with 5, and an error line carries the host's message.
  EXPECT_EQ(big->cancellations, 1);
  auto failing = std::make_shared<BodyResponder>("x");
  ASSERT_EQ(send(failing).value(), 0);
  telvor_http_onComplete(host.session(), 5, "reset by peer", host.sent().back().context);
  EXPECT_EQ(failing->lastError, 5);
  ASSERT_TRUE(test::waitUntil([&] { return log().find("transfer error telvor_http_error:5 reset by peer"); }));
  EXPECT_FALSE(log().find("transfer error telvor_http_error:4"));

  // A refused send fails the request and reaches the session too.
  host.sendResult = 2;
  // A nonzero sendResult from the host makes send return invalid_input, and the session logs a
  // transfer error with code 2.
  EXPECT_EQ(send(std::make_shared<BodyResponder>("x")), make_error_code(telvor_http_error::invalid_input));
  EXPECT_TRUE(test::waitUntil([&] { return log().find("transfer error telvor_http_error:2 failed to send request"); }));
  host.sendResult = 0;

  // A responder that throws: one error line, the host sees nothing.
  auto throwing = std::make_shared<BodyResponder>("x");
  // The exception from onRequestBody is caught and logged at error level. written keeps its 99,
  // and the request can still complete normally afterwards.
  throwing->throwInBody = true;
  ASSERT_EQ(send(throwing).value(), 0);
  context = host.sent().back().context;
  uint64_t written = 99;
  char buffer[8];
  telvor_http_onRequestBody(host.session(), 0, buffer, &written, sizeof buffer, context);
  EXPECT_EQ(written, 99u);
  EXPECT_TRUE(log().has("Unexpected Exception in Responder::onRequestBody", LogLevel::error));
  telvor_http_onComplete(host.session(), 0, nullptr, context);
  EXPECT_EQ(throwing->completions, 1);
  // The session and its engine go before the local host leaves scope.
  test::resetSession();
}

// An instance whose last flush, as it goes, posts through the session it belongs to.
class FlushingOnStop : public FakeInstance {
 public:
  using FakeInstance::FakeInstance;
  // Runs while the session tears its instances down. It reads the project registered for its guid
  // and posts the last batch through the session's engine. A system_error from getting the engine
  // leaves posted as it was.
  ~FlushingOnStop() override {
    SessionAccess& session = sessionAccess();
    *project = session.getIngestConfig(guid).setup.ingest.project;
    try {
      uint64_t id = 0;
      *posted = session.getTransferEngine()->send(http::Verb::POST, "http://127.0.0.1:1/", *last, &id).value() == 0;
    } catch (const std::system_error&) {
    }
  }
  // Shared pointers hand the results back to the test after the instance itself is gone.
  std::shared_ptr<std::string> project;  // the project its configuration names
  std::shared_ptr<bool> posted;
  std::shared_ptr<std::shared_ptr<BodyResponder>> last;
};

// With a synchronous host, resetting the session as at exit still lets the dying instance read
// "exit-project" and post "last batch". The host pulls that body and completes the request.
TEST_F(SessionObjectTest, InstancesGoingAtExitStillPostThroughTheSession) {
  auto project = std::make_shared<std::string>();
  auto posted = std::make_shared<bool>(false);
  auto last = std::make_shared<std::shared_ptr<BodyResponder>>(std::make_shared<BodyResponder>("last batch"));
  // Makes every instance the session starts a FlushingOnStop wired to the test's shared results.
  Session::setInstanceFactory([project, posted, last](const std::string& guid, const std::string& data,
                                                      telvor_ingest_ErrorCallback cb) {
    auto instance = std::make_shared<FlushingOnStop>(guid, data, cb);
    instance->project = project;
    instance->posted = posted;
    instance->last = last;
    return instance;
  });
  test::FakeHost host;
  host.synchronous = true;
  ASSERT_EQ(telvor_setIngestConfig("g", 0, "exit-project", "k", 0, 0, 0), 0);
  ASSERT_EQ(telvor_online(), 0);
  telvor_ingest_handle handle = nullptr;
  ASSERT_EQ(telvor_ingest_start("g", nullptr, nullptr, &handle), 0);
  test::resetSession();  // as at process exit
  EXPECT_EQ(*project, "exit-project");
  EXPECT_TRUE(*posted);
  ASSERT_EQ(host.sent().size(), 1u);
  EXPECT_EQ(host.pulledBody, "last batch");
  EXPECT_EQ((*last)->completions, 1);
}

class BroadcastTest : public test::SessionTest {
 protected:
  // Starts two instances, "first" before "second", so first is the earliest registered.
  void SetUp() override {
    telvor_ingest_handle a = nullptr;
    telvor_ingest_handle b = nullptr;
    ASSERT_EQ(telvor_ingest_start("first", nullptr, nullptr, &a), 0);
    ASSERT_EQ(telvor_ingest_start("second", nullptr, nullptr, &b), 0);
    first = fake(a);
    second = fake(b);
  }
  // Waits until both instances have seen `n` state updates, which follow what came before.
  void settle(size_t n) {
    // The extra updateState is queued after everything sent earlier, so once both instances count
    // n updates the earlier broadcasts have arrived.
    Session::instance().updateState();
    ASSERT_TRUE(test::waitUntil([&] { return first->count("updateState") >= n && second->count("updateState") >= n; }));
  }
  FakeInstance* first = nullptr;
  FakeInstance* second = nullptr;
};

// Keyrix data reaches every instance: a null profile is recorded as "empty" and a profile as
// "profile". reportError, logMetaEvent and the log purge reach only the earliest registered
// instance.
TEST_F(BroadcastTest, EveryInstanceOrTheEarliestRegistered) {
  Session& session = Session::instance();
  session.updateKeyrixData(nullptr);
  session.updateKeyrixData(std::make_shared<service::keyrix::Profile>());
  session.reportError(telvor_error::keyrix_error);
  session.logMetaEvent(MetaEvent{R"({"event.type":"warn"})"});
  session.onLogPurge("Expire", 3, 4096);
  settle(1);
  for (FakeInstance* instance : {first, second}) {
    EXPECT_EQ(instance->count("updateKeyrixData empty"), 1u);
    EXPECT_EQ(instance->count("updateKeyrixData profile"), 1u);
  }
  EXPECT_EQ(first->count("reportError 19"), 1u);
  EXPECT_EQ(first->count(R"(logMetaEvent {"event.type":"warn"})"), 1u);
  EXPECT_EQ(second->count("reportError"), 0u);
  EXPECT_EQ(second->count("logMetaEvent"), 0u);
  const std::vector<std::string> calls = first->calls();
  // The purge arrives as the meta event right after the warn event, with error type "log" and
  // error code "Expire".
  const std::string purge = calls[std::find(calls.begin(), calls.end(), R"(logMetaEvent {"event.type":"warn"})") -
                                  calls.begin() + 1];
  EXPECT_NE(purge.find(R"("event.error_type":"log")"), std::string::npos) << purge;
  EXPECT_NE(purge.find(R"("event.error_code":"Expire")"), std::string::npos) << purge;
}

TEST_F(BroadcastTest, OnlineAndNetworkChangesUpdateStates) {
  // telvor_online causes a state update in each instance, and a network change causes another.
  // isNetworkOnline follows the network state reported last.
  ASSERT_EQ(telvor_online(), 0);
  ASSERT_TRUE(test::waitUntil([&] { return second->count("updateState") >= 1; }));
  Session::instance().onNetworkStateChange(NetworkState::online);
  ASSERT_TRUE(test::waitUntil([&] { return second->count("updateState") >= 2; }));
  bool online = false;
  isNetworkOnline(online);
  EXPECT_TRUE(online);
  Session::instance().onNetworkStateChange(NetworkState::offline);
  isNetworkOnline(online);
  EXPECT_FALSE(online);
}

// After telvor_exit the task engine refuses new work and logs so from module "taskengine". Neither
// updateState nor reportError adds calls to the instances.
TEST_F(BroadcastTest, NothingAfterExit) {
  settle(1);
  const auto before = first->calls().size();
  ASSERT_EQ(telvor_exit(), 0);
  Session& session = Session::instance();
  session.updateState();
  session.reportError(telvor_error::keyrix_error);
  EXPECT_TRUE(log().find("engine stopped; skip schedule this="));
  EXPECT_EQ(first->calls().size(), before);
  test::Record refused;
  ASSERT_TRUE(log().find("engine stopped; skip schedule this=", &refused));
  EXPECT_EQ(refused.module, "taskengine");
}

}  // namespace
}  // namespace telvor

namespace telvor {
namespace {

// A host that never calls telvor_exit: the session goes with the process's exit handlers.
TEST(SessionExitTest, ProcessExitTearsTheSessionDown) {
  // The threadsafe style runs the child by re-executing the test binary, rather than forking a
  // process that already has the session's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child starts an instance, goes online and creates the engine, then calls std::exit so that
  // the process's exit handlers tear the session down. It must exit with 0. std::_Exit(3) marks a
  // failed setup and skips those handlers.
  EXPECT_EXIT(
      {
        test::ScopedHome home;
        test::FakeHost host;
        telvor_ingest_handle handle = nullptr;
        if (telvor_ingest_start("g", nullptr, nullptr, &handle) != 0 || telvor_online() != 0) std::_Exit(3);
        Session::instance().getTransferEngine();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvor
