// The identity manager inside a live session: what fetchInfo starts and answers, what each
// profile and tracking-flag answer tells the session (in order), the retry schedule, and the
// consent decision that follows. A test-only hook gives the manager its token; the test's host
// answers each request.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "identity_test_support.h"
#include "telvor/core/tests/manual_clock.h"

namespace telvor {
namespace {

using Peer = test::IdentityManagerPeer;
using Type = IdentityManager::RequestType;
using service::keyrix::Profile;
using service::quor::TrackingFlag;

constexpr int kHostGet = 2;  // the host protocol's code of a GET
const std::error_code kInProgress = std::make_error_code(std::errc::operation_in_progress);

class IdentityManagerTest : public test::IdentityTest {
 protected:
  // Number of times the text occurs among the log messages.
  size_t logged(const std::string& text) {
    size_t n = 0;
    for (const test::Record& r : log().records()) n += r.message.find(text) != std::string::npos;
    return n;
  }
  bool waitForLog(const std::string& text, size_t n = 1) {
    return test::waitUntil([&] { return logged(text) >= n; });
  }
  // Makes the manager send its profile request as request n and answers it; waits until the
  // session has the meta event of the answer.
  void answerProfile(size_t n, uint32_t status, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    const size_t before = metaEvents().size();
    answer(n, status, body, std::move(headers));
    ASSERT_TRUE(waitForMetaEvents(before + 1));
  }
};

TEST_F(IdentityManagerTest, WithoutATokenNothingIsFetched) {
  start("");
  session().setIdentityEnvironment(Environment::prod);  // the first environment stays
  EXPECT_EQ(manager().fetchInfo(true), std::make_error_code(std::errc::operation_not_supported));
  EXPECT_TRUE(log().has("fetch info for environment=stage skip_quor=1", LogLevel::info));
  EXPECT_EQ(manager().fetchInfo(false), std::make_error_code(std::errc::operation_not_supported));
  EXPECT_TRUE(log().has("fetch info for environment=stage skip_quor=0", LogLevel::info));
  EXPECT_EQ(session().authConsentState(Consent::default_), 1);
  EXPECT_EQ(sentCount(), 0u);
}

TEST_F(IdentityManagerTest, ProfileSuccessReachesTheSessionInOrder) {
  start();
  EXPECT_EQ(manager().fetchInfo(true), kInProgress);
  ASSERT_TRUE(test::waitUntil([&] { return sentCount() == 1; }));
  EXPECT_EQ(sent(1).verb, kHostGet);
  EXPECT_EQ(sent(1).url, kProfileUrl);
  host.pullHeaders(sent(1).context);
  EXPECT_EQ(host.pulledHeaders, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok-1"}}));
  host.pullBody(sent(1).context);
  EXPECT_TRUE(host.pulledBody.empty());

  // A second evaluation while the request is out sends nothing more.
  EXPECT_EQ(manager().fetchInfo(true), kInProgress);
  answerProfile(1, 200, R"({"account_type":"ty\"pe1","userId":"u@corp.test","preferred_languages":["en"]})");
  EXPECT_EQ(calls(), (std::vector<std::string>{"updateKeyrixData profile", "updateState",
                                               R"(logMetaEvent {"event.workflow":"Telvor","event.subcategory":"KEYRIX",)"
                                               R"("event.type":"success","event.subtype":"api",)"
                                               R"("event.error_desc":"{\"account_type\":\"ty\\\"pe1\"}"})"}));
  const std::shared_ptr<Profile> cached = Peer::profile(manager());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->userId, "u@corp.test");
  EXPECT_EQ(cached->preferred_languages, (std::vector<std::string>{"en"}));
  EXPECT_FALSE(Peer::hasRequest(manager(), Type::Profile));
  EXPECT_FALSE(Peer::hasRetryHandler(manager(), Type::Profile));

  // Cached: success, and the queued fetch sends nothing.
  EXPECT_EQ(manager().fetchInfo(true), std::error_code());
  EXPECT_EQ(session().authConsentState(Consent::true_), 2);  // skips the tracking flag
  session().logMetaEvent(MetaEvent{"end"});
  ASSERT_TRUE(waitForMetaEvents(2));
  EXPECT_EQ(sentCount(), 1u);
  EXPECT_EQ(logged("tok-1"), 0u);  // the token goes to the host only
}

TEST_F(IdentityManagerTest, ProfileFailures) {
  struct Case {
    uint32_t status;
    const char* body;
    const char* code;  // event.error_code
    const char* desc;  // event.error_desc
    bool retried;
    const char* reported;  // "" when nothing is reported
  } cases[] = {
      {401, R"({"error":"expired"})", "401", R"({\"error\":\"expired\"})", false, "reportError 5"},
      {403, "denied", "403", "denied", false, "reportError 19"},
      {404, "", "404", "NotFound", false, "reportError 19"},
      {503, "busy", "503", "busy", true, ""},
      {200, "", "1", "The document is empty.", true, ""},
      {200, "[]", "18", "[]", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    restart();
    Peer::setRecords(manager(), std::make_shared<Profile>(), nullptr);
    EXPECT_EQ(manager().fetchInfo(true), std::error_code());  // a cached profile is not fetched again
    Peer::setRecords(manager(), nullptr, nullptr);
    EXPECT_EQ(manager().fetchInfo(true), kInProgress);
    answerProfile(1, c.status, c.body);
    const std::string meta = std::string(R"(logMetaEvent {"event.workflow":"Telvor","event.subcategory":"KEYRIX",)") +
                             R"("event.type":"error","event.subtype":"api","event.error_code":")" + c.code +
                             R"(","event.error_desc":")" + c.desc + "\"}";
    std::vector<std::string> expected{"updateKeyrixData empty", meta};
    if (*c.reported) {
      ASSERT_TRUE(test::waitUntil([&] { return countCalls("reportError") == 1; }));
      expected.push_back(c.reported);
    }
    EXPECT_EQ(calls(), expected);
    EXPECT_FALSE(Peer::profile(manager()));
    EXPECT_EQ(Peer::hasRetryHandler(manager(), Type::Profile), c.retried);
    if (c.retried) {
      EXPECT_EQ(manager().fetchInfo(true), kInProgress);
      EXPECT_TRUE(log().has("retry request has been scheduled", LogLevel::info));
      EXPECT_TRUE(log().has("will retry request error=" + std::string(c.status == 200 ? "json_error:" : "http_error:") +
                                c.code + " body=" + c.body,
                            LogLevel::info));
    } else {
      EXPECT_TRUE(log().has(std::string("will not retry request error=http_error:") + c.code, LogLevel::info));
      // Not retried: the next evaluation asks again.
      EXPECT_EQ(manager().fetchInfo(true), kInProgress);
      ASSERT_TRUE(waitForSent(2));
    }
  }
}

TEST_F(IdentityManagerTest, RetrySchedule) {
  test::ScopedManualClock clock;
  start();
  ASSERT_EQ(manager().fetchInfo(true), kInProgress);
  size_t n = 0;  // requests answered so far
  // The retry comes after `delay` ms (the occurrence-th such line), not before. Called once the
  // answer's meta event is in, so the retry is armed.
  auto expectRetry = [&](long long delay, size_t occurrence) {
    const std::string line = "will retry request after " + std::to_string(delay) + " milliseconds";
    ASSERT_TRUE(waitForLog(line, occurrence)) << line;
    EXPECT_TRUE(Peer::hasRetryHandler(manager(), Type::Profile));
    EXPECT_EQ(manager().fetchInfo(true), kInProgress);  // schedules nothing while waiting
    clock.clock().advance(std::chrono::milliseconds(delay - 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sentCount(), n) << line;
    ASSERT_TRUE(clock.clock().advanceUntil(std::chrono::milliseconds(1000), [&] { return sentCount() == n + 1; }))
        << line;
  };

  // A retry-after longer than the first interval wins; then 60 s, 5 min and 15 min for ever.
  answerProfile(++n, 429, "", {{"Retry-After", "120"}});
  expectRetry(120000, 1);
  answerProfile(++n, 503, "busy");
  expectRetry(60000, 1);
  answerProfile(++n, 503, "busy");
  expectRetry(300000, 1);
  answerProfile(++n, 503, "busy");
  expectRetry(900000, 1);
  answerProfile(++n, 503, "busy");
  expectRetry(900000, 2);
  EXPECT_TRUE(waitForLog("time to retry request", 5));
  EXPECT_EQ(countCalls("reportError"), 0u);

  // An error that is not retried ends the sequence; the next failure starts again at 30 s.
  answerProfile(++n, 404, "");
  EXPECT_FALSE(Peer::hasRetryHandler(manager(), Type::Profile));
  ASSERT_TRUE(test::waitUntil([&] { return countCalls("reportError 19") == 1; }));
  ASSERT_EQ(manager().fetchInfo(true), kInProgress);
  answerProfile(++n, 500, "");
  expectRetry(30000, 1);

  // A transport failure is retried like a retriable status.
  ++n;
  ASSERT_TRUE(waitForSent(n));
  const size_t before = metaEvents().size();
  telvor_http_onComplete(host.session(), 5, "reset by peer", sent(n).context);
  ASSERT_TRUE(waitForMetaEvents(before + 1));  // the answer's task, retry armed, is done
  EXPECT_TRUE(log().has("add retriable error=telvor_http_error:5", LogLevel::info));
  expectRetry(60000, 2);

  // A success after retries drops the handler.
  answerProfile(++n, 200, R"({"account_type":"type1"})");
  EXPECT_FALSE(Peer::hasRetryHandler(manager(), Type::Profile));
  EXPECT_EQ(manager().fetchInfo(true), std::error_code());
  EXPECT_EQ(countCalls("reportError"), 1u);
}

TEST_F(IdentityManagerTest, WithoutRetryIntervalsAFailureIsFinal) {
  start();
  editConfig([](service::config::session::Config& c) { c.reserved.error.retryInterval.clear(); });
  ASSERT_EQ(manager().fetchInfo(true), kInProgress);
  answerProfile(1, 503, "busy");
  ASSERT_TRUE(test::waitUntil([&] { return countCalls("reportError 19") == 1; }));
  EXPECT_FALSE(Peer::hasRetryHandler(manager(), Type::Profile));
  EXPECT_TRUE(log().has("no retry interval configured; the request is not retried", LogLevel::warn));
  EXPECT_EQ(logged("will retry request after"), 0u);
}

TEST_F(IdentityManagerTest, TrackingFlagAnswersAndTheConsentTheyGive) {
  struct Case {
    const char* body;
    const char* desc;  // the body as the meta event carries it
    int consent;       // at the next state update, with consent "default" and a type1 profile
  } cases[] = {
      {R"({"tracking_flag":"Opt-out"})", R"({\"tracking_flag\":\"Opt-out\"})", 0},
      {R"({"tracking_flag":"OPT-OUT"})", R"({\"tracking_flag\":\"OPT-OUT\"})", 0},
      {R"({"data":{"tracking_flag":"Opt-out"}})", R"({\"data\":{\"tracking_flag\":\"Opt-out\"}})", 2},
      {R"({"tracking_flag":"Opt-in"})", R"({\"tracking_flag\":\"Opt-in\"})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    restart();
    EXPECT_EQ(manager().fetchInfo(false), kInProgress);
    ASSERT_TRUE(waitForSent(2));
    // The profile first, then the flag.
    EXPECT_EQ(sent(1).url, kProfileUrl);
    EXPECT_EQ(sent(2).url, kFlagUrl);
    EXPECT_EQ(sent(2).verb, kHostGet);
    host.pullHeaders(sent(2).context);
    EXPECT_EQ(host.pulledHeaders, (std::vector<std::pair<std::string, std::string>>{{"Access-Token", "tok-1"}}));
    host.pullBody(sent(2).context);
    EXPECT_TRUE(host.pulledBody.empty());
    answer(1, 200, R"({"account_type":"Type1","userId":"u@corp.test"})");
    ASSERT_TRUE(waitForMetaEvents(1));
    EXPECT_EQ(session().authConsentState(Consent::default_), 1);  // the flag is still out
    answer(2, 200, c.body);
    ASSERT_TRUE(waitForMetaEvents(2));
    EXPECT_EQ(metaEvents()[1],
              std::string(R"({"event.workflow":"Telvor","event.subcategory":"QUOR","event.type":"success",)") +
                  R"("event.subtype":"api","event.error_desc":")" + c.desc + "\"}");
    EXPECT_EQ(countCalls("updateState"), 2u);  // one per successful answer
    EXPECT_EQ(manager().fetchInfo(false), std::error_code());
    EXPECT_EQ(session().authConsentState(Consent::default_), c.consent);
    EXPECT_EQ(session().authConsentState(Consent::true_), 2);
    EXPECT_EQ(session().authConsentState(Consent::false_), 0);
    EXPECT_EQ(sentCount(), 2u);
  }
}

TEST_F(IdentityManagerTest, TrackingFlagFailures) {
  struct Case {
    uint32_t status;
    const char* reported;
    bool retried;
  } cases[] = {{400, "reportError 20", false}, {404, "reportError 21", false}, {401, "reportError 21", false},
               {504, "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    restart();
    Peer::setRecords(manager(), std::make_shared<Profile>(), nullptr);  // only the flag is fetched
    EXPECT_EQ(manager().fetchInfo(false), kInProgress);
    answer(1, c.status, "{}");
    ASSERT_TRUE(waitForMetaEvents(1));
    EXPECT_EQ(metaEvents()[0],
              std::string(R"({"event.workflow":"Telvor","event.subcategory":"QUOR","event.type":"error",)") +
                  R"("event.subtype":"api","event.error_code":")" + std::to_string(c.status) +
                  R"(","event.error_desc":"{}"})");
    if (*c.reported) {
      ASSERT_TRUE(test::waitUntil([&] { return countCalls("reportError") == 1; }));
    }
    EXPECT_EQ(countCalls("reportError"), *c.reported ? 1u : 0u);
    if (*c.reported) {
      EXPECT_EQ(countCalls(c.reported), 1u);
    }
    EXPECT_EQ(countCalls("updateState"), 0u);  // no update after a failure
    EXPECT_FALSE(Peer::trackingFlag(manager()));
    EXPECT_EQ(Peer::hasRetryHandler(manager(), Type::TrackingFlag), c.retried);
    EXPECT_EQ(session().authConsentState(Consent::default_), 1);
    // A pending flag retry holds back even an evaluation that needs only the cached profile.
    EXPECT_EQ(manager().fetchInfo(true), c.retried ? kInProgress : std::error_code());
  }
}

TEST_F(IdentityManagerTest, TrackingAllowedFromTheRecords) {
  start();
  editConfig([](service::config::session::Config& c) {
    c.reserved.identity.accountTypeDomainAllowList["type3"] = {boost::regex("corp\\.test")};
  });
  auto profile = [](const char* type, const char* user) {
    auto p = std::make_shared<Profile>();
    p->account_type = type;
    p->userId = user;
    return p;
  };
  auto flag = [](const char* value) { return std::make_shared<TrackingFlag>(TrackingFlag{value}); };
  struct Case {
    std::shared_ptr<Profile> profile;
    std::shared_ptr<TrackingFlag> flag;
    bool allowed;
  } cases[] = {
      {nullptr, nullptr, false},
      {profile("Type1", "u@foreign.test"), nullptr, true},
      {profile("Type1", "u@foreign.test"), flag("Opt-in"), true},
      {profile("Type1", "u@foreign.test"), flag("opt-OUT"), false},
      {profile("type4", "u@corp.test"), nullptr, false},
      {profile("type3", "u@foreign.test"), nullptr, false},
      {profile("TYPE3", "u@corp.test"), nullptr, true},
      {profile("type3", "corp.test"), nullptr, true},   // no at sign: the whole id is the domain
      {profile("type3", "a@b@corp.test"), nullptr, false},  // after the first at sign
  };
  for (const Case& c : cases) {
    Peer::setRecords(manager(), c.profile, c.flag);
    EXPECT_EQ(manager().isTrackingAllowed(), c.allowed)
        << (c.profile ? c.profile->account_type + " " + c.profile->userId : "no profile") << " "
        << (c.flag ? c.flag->value : "");
  }
}

TEST_F(IdentityManagerTest, BothRecordsCachedSendNothing) {
  start();
  Peer::setRecords(manager(), std::make_shared<Profile>(), std::make_shared<TrackingFlag>());
  EXPECT_EQ(manager().fetchInfo(false), std::error_code());
  EXPECT_EQ(manager().fetchInfo(true), std::error_code());
  session().logMetaEvent(MetaEvent{"end"});
  ASSERT_TRUE(waitForMetaEvents(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sentCount(), 0u);
}

TEST_F(IdentityManagerTest, MissingEndpointAndTeardown) {
  start();
  editConfig([](service::config::session::Config& c) { c.reserved.identity.endpoint.erase(Environment::stage); });
  EXPECT_EQ(manager().fetchInfo(true), kInProgress);
  ASSERT_TRUE(test::waitUntil([&] { return log().has("unordered_map::at: key not found", LogLevel::error); }));
  EXPECT_EQ(sentCount(), 0u);
  EXPECT_FALSE(Peer::hasRequest(manager(), Type::Profile));

  // With the endpoint back the next evaluation fetches; the session's end cancels the request.
  editConfig([](service::config::session::Config& c) {
    c.reserved.identity.endpoint[Environment::stage] = {"id.test:8443", 1};
  });
  EXPECT_EQ(manager().fetchInfo(true), kInProgress);
  ASSERT_TRUE(test::waitUntil([&] { return sentCount() == 1 && Peer::hasRequest(manager(), Type::Profile); }));
  test::resetSession();
  EXPECT_EQ(host.cancels().size(), 1u);
}

}  // namespace
}  // namespace telvor
