/*
 * Unit tests of the installer's telemetry pieces, run without the real ingest service. They cover
 * the transport handler's verb checks and result mapping, its failure pauses driven by fake
 * clocks, the common event data, timestamps and workflow-id files, and the wrapper over a table of
 * fake SDK functions that posts to a local test server. Several pieces of process-wide state are
 * shared between tests: the handler singleton, destroyed before and after each test that uses it;
 * the clocks, never freed because timer threads of earlier tests may still use them; the private
 * home and system roots; and TELVOR_SERVICE_BASE_URL, which points failure posts at the test
 * server.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/collaborators/analytics_framework.h"
#include "app/collaborators/collaborator_factories.h"
#include "app/context/termination_request.h"
#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/files/file_utils.h"
#include "foundation/json/json_nocase.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/scratch_dir.h"
#include "telemetry/analytics_framework.h"
#include "telemetry/register_collaborators.h"
#include "telemetry/telvor_ingest_common_data.h"
#include "telemetry/telvor_ingest_http_handler.h"
#include "telemetry/telvor_ingest_wrapper.h"
#include "telemetry/tests/telemetry_test_support.h"
#include "tools/test_http_server/test_http_server.h"

namespace {

// Each test process works below a home and system root of its own: the tests run side by side
// and share the workflow-id files of one user otherwise.
class PrivateRoots : public ::testing::Environment {
 public:
  // Runs once before the first test, so every workflow-id path the tests compute lies below these
  // two scratch folders.
  void SetUp() override {
    std::filesystem::create_directories(scratch_.sub("home"));
    std::filesystem::create_directories(scratch_.sub("root"));
    compat::Settings::instance().setHomeRoot(scratch_.sub("home"));
    compat::Settings::instance().setSystemRoot(scratch_.sub("root"));
  }
  // Runs once after the last test, so the roots stay in place across every test of the process.
  void TearDown() override { compat::Settings::instance().reset(); }

 private:
  ScratchDir scratch_;
};
::testing::Environment* const kPrivateRoots = ::testing::AddGlobalTestEnvironment(new PrivateRoots);

// Uses the path that telemetry itself computes, so the tests read and write exactly the file the
// code under test uses.
std::string zuvuFile(const std::string& name) { return telemetry::workflowIdFilePath(name); }

// Truncates the file and writes the raw bytes with no newline, so contents of exact lengths such
// as 37 or 40 characters stay exact.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The result of readFile is ignored, so a missing file and an empty one both read as an empty
// string.
std::string readText(const std::string& path) {
  std::string text;
  FileUtils::readFile(path, text);
  return text;
}

// ---- Transport ----

TEST(TelvorIngestHttpHandlerTest, UnsupportedVerbsFailPreparationWithoutSending) {
  // Each rejected verb returns 2, overwrites the caller's id (preset to 99 to show the write) with
  // 0, and logs the verb's number.
  for (int verb : {3, 5}) {
    LogCapture log;
    uint64_t id = 99;
    EXPECT_EQ(TelvorIngestHttpHandler::onSendRequest(nullptr, verb, "http://127.0.0.1:1/x", 2, nullptr, &id), 2);
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(log.contains("Inside getRequestType, RequestType not supported: " + std::to_string(verb)));
  }
  EXPECT_EQ(TelvorIngestHttpHandler::onCancelRequest(nullptr, 1), 3);
}

// HTTP statuses pass through with completion 0; the other nonzero results map to a fixed status
// with completion 1, for example 162 gives 507 and 2 gives 408.
TEST(TelvorIngestHttpHandlerTest, ResultsMapToStatusAndCompletion) {
  struct Case {
    int result;
    int status;
    uint32_t code;
  } cases[] = {{0, 0, 0}, {400, 400, 0}, {403, 403, 0}, {404, 404, 0}, {503, 503, 0}, {2, 408, 1},
               {7, 408, 1}, {162, 507, 1}, {190, 407, 1}, {65, 500, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(TelvorIngestHttpHandler::statusForResult(c.result), c.status) << c.result;
    // A response arrived for 400-599: the SDK must see it as answered, not as a transfer
    // error to retry forever.
    EXPECT_EQ(TelvorIngestHttpHandler::completionCodeForResult(c.result), c.code) << c.result;
  }
}

// A fake clock that also adds up the sleeps of the thread that made it: threads of earlier
// tests that still poll the clock advance it too, and must not count as the handler's pause.
class OwnSleepClock : public compat::FakeClock {
 public:
  // Only sleeps on the owner thread count and move the fake time; for example an owner sleep of
  // 3000 ms adds 3000 ms to own_ and moves the clock 3 s.
  void sleepFor(std::chrono::nanoseconds d) override {
    if (std::this_thread::get_id() != owner_) return otherThreadSleep();
    own_ += d;
    compat::FakeClock::sleepFor(d);
  }
  // Another thread neither moves the fake time nor touches this clock any further.
  static void otherThreadSleep() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
  // Total of the owner's sleeps; callers read it before and after a call and take the difference.
  std::chrono::nanoseconds own() const { return own_; }

 private:
  // Captured at construction; sharedClock builds the clock once, on the thread of the first test
  // that uses it, and gtest runs each later test on that same thread.
  const std::thread::id owner_ = std::this_thread::get_id();
  std::chrono::nanoseconds own_{0};
};

// Destroys the handler singleton before and after each test, so its failure count and proxy
// credentials start from zero.
class SpacingTest : public ::testing::Test {
 protected:
  void SetUp() override { TelvorIngestHttpHandler::destroyInstance(); }
  void TearDown() override { TelvorIngestHttpHandler::destroyInstance(); }
  // The pause that spaceAfter adds for one result, taken as the growth of the owner's sleep total
  // and given in milliseconds.
  int64_t sleptMs(int result) {
    auto before = clock.own();
    handler()->spaceAfter(result);
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.own() - before).count();
  }
  // Three failures far apart: count 3, last failure just now.
  void reachThreeFailures() {
    // Advancing 20 s before each failure spaces them far enough apart that none of them pauses;
    // result 65 is a failure, as the mapping table shows.
    for (int i = 0; i < 3; ++i) {
      clock.advance(std::chrono::seconds(20));
      ASSERT_EQ(sleptMs(65), 0);
    }
    ASSERT_EQ(handler()->failureCount(), 3);
  }
  // getInstance makes a fresh singleton after destroyInstance, which the recreated-handler checks
  // depend on.
  static TelvorIngestHttpHandler* handler() { return TelvorIngestHttpHandler::getInstance(); }
  // Never destroyed: a timer thread that an earlier test left may still be inside it.
  static OwnSleepClock& sharedClock() {
    static OwnSleepClock* const kept = new OwnSleepClock;
    return *kept;
  }
  // Declared before scoped, so it is bound when scoped installs it as the handler's clock for the
  // fixture's lifetime.
  OwnSleepClock& clock = sharedClock();
  compat::ScopedClock scoped{&clock};
};

// Three failures end just now, and a fourth follows after a gap. The pause is 3000 ms minus the
// time since the last failure, never below zero: with a 2 s gap, 3000 − 2000 = 1000; with a 5 s
// gap, 0. The count becomes 4 in every case.
TEST_F(SpacingTest, PauseShrinksWithTimeSinceLastFailure) {
  struct Case {
    int secondsLater;
    int64_t sleep;
  } cases[] = {{0, 3000}, {2, 1000}, {5, 0}};
  for (const auto& c : cases) {
    // Starts each case from a count of zero rather than from the 4 the previous case left.
    TelvorIngestHttpHandler::destroyInstance();
    reachThreeFailures();
    clock.advance(std::chrono::seconds(c.secondsLater));
    EXPECT_EQ(sleptMs(2), c.sleep) << c.secondsLater;
    EXPECT_EQ(handler()->failureCount(), 4);
  }
}

TEST_F(SpacingTest, SuccessResetsCountStopsAtTenAndRecreatedHandlerStartsClean) {
  reachThreeFailures();
  // A success (result 0) neither pauses nor keeps the count: it falls from 3 to 0.
  EXPECT_EQ(sleptMs(0), 0);
  EXPECT_EQ(handler()->failureCount(), 0);
  // 404 counts toward the pause even though its completion code is 0.
  EXPECT_EQ(sleptMs(404), 0);
  EXPECT_EQ(handler()->failureCount(), 1);
  // Twelve more failures would take the count to 13; it stops at kMaxFailureCount instead.
  for (int i = 0; i < 12; ++i) {
    clock.advance(std::chrono::seconds(30));
    sleptMs(404);
  }
  EXPECT_EQ(handler()->failureCount(), TelvorIngestHttpHandler::kMaxFailureCount);

  // The credentials are set through the static call, and the destroyed instance takes them with
  // it, together with the count.
  TelvorIngestHttpHandler::setProxyCredentials("user", "secret");
  EXPECT_TRUE(handler()->hasProxyCredentials());
  TelvorIngestHttpHandler::destroyInstance();
  EXPECT_EQ(handler()->failureCount(), 0);
  EXPECT_FALSE(handler()->hasProxyCredentials());
}

// A clock whose sleeps on one thread wait until the test lets them go, so a pause can be held
// open; other threads (an earlier test's timers) pass without touching it.
class GatedClock : public compat::FakeClock {
 public:
  // Chooses the one thread whose sleeps block. The value is atomic because the sender thread
  // writes it while timer threads of other tests read it.
  void gate(std::thread::id thread) { gated_ = thread; }
  // The gated thread marks itself sleeping, wakes waitUntilSleeping, blocks until open, and only
  // then moves the fake time; any other thread returns after a real 1 ms sleep.
  void sleepFor(std::chrono::nanoseconds d) override {
    if (std::this_thread::get_id() != gated_.load()) return OwnSleepClock::otherThreadSleep();
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    lock.unlock();
    compat::FakeClock::sleepFor(d);
  }
  // Returns false after 30 s if the pause never starts, so the assertion fails instead of hanging.
  bool waitUntilSleeping() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return sleeping_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::atomic<std::thread::id> gated_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool sleeping_ = false;
  bool open_ = false;
};

// Holds a failure pause open on a sender thread and checks that setProxyCredentials, called from
// another thread, finishes while the pause still runs.
TEST(TelvorIngestHttpHandlerTest, CredentialsAreSetWhileAFailurePauseRuns) {
  // Never destroyed: a timer thread that an earlier test left may still be inside it.
  static GatedClock* const kept = new GatedClock;
  GatedClock& clock = *kept;
  compat::ScopedClock scoped(&clock);
  TelvorIngestHttpHandler::destroyInstance();
  auto* handler = TelvorIngestHttpHandler::getInstance();
  handler->spaceAfter(2);  // first failure: no pause
  // The second, in the same second, pauses.
  std::thread sender([handler, &clock] {
    // Set inside the sender before its call, so only this thread's pause blocks.
    clock.gate(std::this_thread::get_id());
    handler->spaceAfter(2);
  });
  ASSERT_TRUE(clock.waitUntilSleeping());
  // Run asynchronously, so a setter blocked behind the pause cannot stall the test thread.
  auto set = std::async(std::launch::async, [] { TelvorIngestHttpHandler::setProxyCredentials("user", "secret"); });
  // The bound only catches a hang: before, this waited for the pause to end.
  const bool prompt = set.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Released whatever the outcome, so the join cannot hang; set.wait then lets a late setter
  // finish before the checks.
  clock.open();
  sender.join();
  set.wait();
  EXPECT_TRUE(prompt);
  EXPECT_TRUE(handler->hasProxyCredentials());
  // Both failures are counted, and the held pause did not lose the second one.
  EXPECT_EQ(handler->failureCount(), 2);
  TelvorIngestHttpHandler::destroyInstance();
}

// ---- Common data and workflow ids ----

class TimeZoneTest : public ::testing::Test {
 protected:
  // Saves TZ, so TearDown can restore it or unset it exactly as it was.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadTz = old != nullptr;
    if (old) oldTz = old;
  }
  void TearDown() override {
    if (hadTz)
      setenv("TZ", oldTz.c_str(), 1);
    else
      unsetenv("TZ");
    // Needed after the restore, so later tests in the process see the original zone again.
    tzset();
  }
  bool hadTz = false;
  std::string oldTz;
};

// In a POSIX TZ the sign is inverted: "ZZZ-2" lies two hours east and gives +02:00, and "ZZZ+5:30"
// gives -05:30. The 29 characters are a 19-character date and time, '.' at index 19, three
// fraction digits, and a 6-character ±HH:MM zone starting at index 23.
TEST_F(TimeZoneTest, TimeStampZoneHasColon) {
  struct Case {
    const char* tz;
    const char* suffix;
  } cases[] = {{"ZZZ-2", "+02:00"}, {"UTC0", "+00:00"}, {"ZZZ+5:30", "-05:30"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    std::string stamp = TelvorIngestCommonData::getTimeStamp();
    ASSERT_EQ(stamp.size(), 29u) << stamp;
    EXPECT_EQ(stamp.substr(23), c.suffix) << stamp;
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[19], '.');
  }
}

// The map is replaced rather than merged, so the preset "old" category is overwritten and exactly
// seven keys remain. The call 3 s later returns a different stamp through its out parameter, and
// both dts keys hold that second stamp.
TEST(TelvorIngestCommonDataTest, CommonDataHasSevenKeysOfTheLatestCall) {
  std::map<std::string, std::string> data{{"event.category", "old"}};
  std::string first;
  std::string second;
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  TelvorIngestCommonData::getCommonData(data, first);
  clock.advance(std::chrono::seconds(3));
  TelvorIngestCommonData::getCommonData(data, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(data.size(), 7u);
  EXPECT_EQ(data["event.category"], "DESKTOP");
  EXPECT_EQ(data["event.offline"], "false");
  EXPECT_EQ(data["event.dts_start"], second);
  EXPECT_EQ(data["event.dts_end"], second);
  EXPECT_EQ(data["consumer.name"], "Dazuz Udurod");
  EXPECT_EQ(data["source.platform"], TelvorIngestCommonData::getPlatform());
  EXPECT_NE(data["source.os_version"].find(':'), std::string::npos);
}

// Only the first 38 characters are read: longer content is cut, and 37 characters give an empty
// id. A missing file also gives an empty id and is not created.
TEST(WorkflowIdTest, CommonDataReadsButNeverWritesTheIdFile) {
  const std::string path = zuvuFile("temp_bosk_wid");
  ASSERT_FALSE(path.empty());
  const std::string id38 = "{ABCDEF01-2345-6789-ABCD-EF0123456789}";
  struct Case {
    std::string content;
    std::string expected;
  } cases[] = {{id38 + "xyz", id38}, {id38, id38}, {id38.substr(0, 37), ""}};
  for (const auto& c : cases) {
    writeText(path, c.content);
    EXPECT_EQ(TelvorIngestCommonData::getWorkflowId(), c.expected) << c.content;
  }
  std::filesystem::remove(path);
  EXPECT_EQ(TelvorIngestCommonData::getWorkflowId(), "");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Checks only the length, the braces and the absence of lowercase letters; it does not check hex
// digits or where the hyphens are.
bool isBracedUpperGuid(const std::string& id) {
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  for (char ch : id.substr(1, 36))
    if (std::islower(static_cast<unsigned char>(ch))) return false;
  return true;
}

// For kind 0, renew=true still returns the stored id and leaves the 40-character file as it was. A
// 10-character content is replaced by a fresh id, which is written to the file and returned again
// by the next call.
TEST(WorkflowIdTest, StoredIdsAreKeptShortOnesReplaced) {
  const std::string path = zuvuFile("temp_bosk_wid");
  const std::string long40 = "{11111111-2222-3333-4444-555555555555}AB";
  writeText(path, long40);
  EXPECT_EQ(telemetry::getBoskWorkflowId(0, true), long40.substr(0, 38));  // kind 0 never renews
  EXPECT_EQ(readText(path), long40);

  writeText(path, "0123456789");
  std::string fresh = telemetry::getBoskWorkflowId(0, false);
  EXPECT_TRUE(isBracedUpperGuid(fresh)) << fresh;
  EXPECT_EQ(readText(path), fresh);
  EXPECT_EQ(telemetry::getBoskWorkflowId(0, false), fresh);

  // The folder that holds the id file must carry exactly the permission bits 0755.
  std::string folder = path.substr(0, path.rfind('/'));
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));
  // Kind 3 yields no id.
  EXPECT_EQ(telemetry::getBoskWorkflowId(3, false), "");
}

// Kind 1 keeps its id across calls until renew=true makes a new one, which is then stored in its
// own file.
TEST(WorkflowIdTest, RenewStartsKindOneOver) {
  std::string first = telemetry::getBoskWorkflowId(1, false);
  EXPECT_EQ(telemetry::getBoskWorkflowId(1, false), first);
  std::string renewed = telemetry::getBoskWorkflowId(1, true);
  EXPECT_TRUE(isBracedUpperGuid(renewed));
  EXPECT_NE(renewed, first);
  EXPECT_EQ(readText(zuvuFile("temp_ins_bosk_wid")), renewed);
}

// As root for a console user (uid 65534) whose home it is: a link the user plants at an id
// file's name (at a root-only file, or dangling into a root-only folder) is neither read nor
// written through, and the folders and file root makes there are the user's.
TEST(WorkflowIdTest, AsRootAPlantedLinkIsReplacedAndWhatRootMakesIsTheUsers) {
  // Skipped unless the effective uid is 0, since the test acts as another user. The home path and
  // console user are saved here and set back at the end.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto& settings = compat::Settings::instance();
  const std::string savedHome = settings.homeRoot();
  const auto savedUser = settings.consoleUser();
  ScratchDir scratch;
  // The other user needs search permission on the scratch folder to reach the home below it.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  const std::string home = scratch.sub("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_TRUE(compat::test::makeOtherUsersHome(home));
  settings.setHomeRoot(home);
  // Provides two link targets: a root-only file and a missing path inside a root-only folder.
  compat::test::RootOnlyPlace place(scratch.sub("system"));
  ASSERT_TRUE(place.ok());

  const std::string path = zuvuFile("temp_bosk_wid");
  ASSERT_FALSE(path.empty());
  // Each round removes, as the other user, whatever the last round left at the id path and plants
  // a link there. The read must ignore the link, and the write must replace it with a regular file
  // holding a fresh id, while the root-only place stays untouched.
  for (const std::string& target : {place.secret(), place.missing()}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(compat::test::asOtherUser([&] { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }));
    ASSERT_TRUE(compat::test::plantLink(target, path));
    EXPECT_EQ(TelvorIngestCommonData::getWorkflowId(), "");
    const std::string id = telemetry::getBoskWorkflowId(0, false);
    EXPECT_TRUE(isBracedUpperGuid(id)) << id;
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(readText(path), id);
    EXPECT_TRUE(place.untouched());
  }
  // Lists anything below home that the user does not own; an empty list means every folder and
  // file that root made there belongs to the user.
  EXPECT_EQ(compat::test::notTheUsers(home), std::vector<std::string>{});
  settings.setHomeRoot(savedHome);
  settings.setConsoleUser(savedUser);
}

// Registers telemetry's store in the application's factories, so AnalyticsFramework's static call
// returns a real id that is also written to the file. The factories are reset before the checks
// run.
TEST(WorkflowIdTest, RegisteredStoreAnswersTheApplicationCore) {
  telemetry::registerCollaborators(app::collaboratorFactories());
  std::string id = AnalyticsFramework::getBoskWorkflowId(0, false);
  app::resetCollaboratorFactories();
  EXPECT_TRUE(isBracedUpperGuid(id)) << id;
  EXPECT_EQ(readText(zuvuFile("temp_bosk_wid")), id);
}

// ---- Wrapper ----

using teltest::FakeSdk;

// Routes the wrapper's SDK calls through FakeSdk functions installed with setTelvorApi, and points
// the base URL at a local test server that receives the failure posts. The once-per-process online
// flag is reset for each test.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeSdk::calls.clear();
    FakeSdk::setConfigResult = 0;
    FakeSdk::startResult = 0;
    api.setIngestConfig = &FakeSdk::setIngestConfig;
    api.online = &FakeSdk::online;
    api.ingestStart = &FakeSdk::start;
    api.addCommonAttribute = &FakeSdk::addAttribute;
    api.submitEvent = &FakeSdk::submit;
    api.flush = &FakeSdk::flush;
    api.exit = &FakeSdk::exit;
    setTelvorApi(&api);
    TelvorIngestWrapper::resetOnlineForTesting();
    ASSERT_TRUE(server.start());
    base = "http://127.0.0.1:" + std::to_string(server.port());
    setenv("TELVOR_SERVICE_BASE_URL", base.c_str(), 1);
  }
  void TearDown() override {
    setTelvorApi(nullptr);
    unsetenv("TELVOR_SERVICE_BASE_URL");
    server.stop();
  }
  // The same record on every call; setConfigResult and startResult decide whether the fake accepts
  // it.
  IngestConfigRecord record() {
    IngestConfigRecord r;
    r.configGuid = "guid-1";
    r.environment = 1;
    r.project = "lui-project";
    r.apiKey = "key";
    r.consent = 7;
    return r;
  }
  TelvorApi api;
  test_http::TestHttpServer server;
  std::string base;
};

// One wrapper configures, starts and goes online. Configuring it again does nothing but log, and a
// second wrapper skips online because that happens once per process.
TEST_F(WrapperTest, ConfiguresOnceGoesOnlineOncePerProcessAndCleansUp) {
  {
    TelvorIngestWrapper first;
    EXPECT_TRUE(first.setTelvorConfigData(record(), true, {}));
    EXPECT_EQ(FakeSdk::lastConsent, 2);
    EXPECT_EQ(FakeSdk::lastCommonData, "{}");
    EXPECT_EQ(FakeSdk::calls, (std::vector<std::string>{"setIngestConfig", "start", "online"}));

    FakeSdk::calls.clear();
    LogCapture log;
    EXPECT_TRUE(first.setTelvorConfigData(record(), true, {}));
    EXPECT_TRUE(FakeSdk::calls.empty());
    EXPECT_TRUE(log.contains("Inside setTelvorConfigData, IngestObj is already initilized. Shouldn't be called again"));

    TelvorIngestWrapper second;
    EXPECT_TRUE(second.setTelvorConfigData(record(), true, {{"a", "b"}}));
    // An empty map arrived as "{}", while a filled one is written with a trailing newline.
    EXPECT_EQ(FakeSdk::lastCommonData, "{\"a\":\"b\"}\n");
    EXPECT_EQ(FakeSdk::calls, (std::vector<std::string>{"setIngestConfig", "start"}));

    // Keys are matched without case: "b" overwrites the value of "B" but keeps the spelling seen
    // first, giving {"B":"3","a":"2"}.
    EXPECT_TRUE(second.sendIngestEvent({{"B", "1"}, {"a", "2"}, {"b", "3"}}, true));
    EXPECT_EQ(FakeSdk::lastEvent, "{\"B\":\"3\",\"a\":\"2\"}\n");
    FakeSdk::calls.clear();
  }
  // The SDK stops before the transport goes.
  EXPECT_EQ(FakeSdk::calls, (std::vector<std::string>{"flush", "flush", "exit"}));
  EXPECT_TRUE(server.requests().empty());
}

// An unconfigured wrapper refuses events and attributes, and its destruction still calls exit,
// with no flush.
TEST_F(WrapperTest, UninitialisedWrapperRefusesEventsAndStillStopsTheSdk) {
  {
    TelvorIngestWrapper wrapper;
    EXPECT_FALSE(wrapper.sendIngestEvent({{"a", "b"}}, false));
    EXPECT_FALSE(wrapper.addCommonAttributes({{"a", "b"}}));
  }
  EXPECT_EQ(FakeSdk::calls, (std::vector<std::string>{"exit"}));
}

// When setIngestConfig fails with 4, start is never called and one failure event is posted
// straight to /ingest. The project, not the API key, is sent as x-api-key; the SDK's 4 is kept as
// lui.sub_error_code, while event.error_code is 800. The record's environment 1 appears as
// "stage", and the event time equals dts_start.
TEST_F(WrapperTest, FailedConfigurationPostsOneFailureEvent) {
  FakeSdk::setConfigResult = 4;
  TelvorIngestWrapper wrapper;
  EXPECT_FALSE(wrapper.setTelvorConfigData(record(), true, {}));
  EXPECT_FALSE(wrapper.isInitialized());
  EXPECT_EQ(FakeSdk::calls, (std::vector<std::string>{"setIngestConfig"}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/ingest");
  EXPECT_EQ(request.header("x-api-key"), "lui-project");
  EXPECT_EQ(request.header("Content-Type"), "application/json");

  Json::Value root;
  ASSERT_TRUE(Json::Reader().parse(request.body, root)) << request.body;
  const Json::Value& event = root["events"][0];
  EXPECT_EQ(event.getMemberNames(), (std::vector<std::string>{"data", "environment", "ingesttype", "project", "time"}));
  const Json::Value& data = event["data"];
  EXPECT_EQ(data.size(), 14u);
  EXPECT_EQ(data["event.value"].asString(), "telvor_setIngestConfig");
  EXPECT_EQ(data["lui.sub_error_code"].asString(), "4");
  EXPECT_EQ(data["event.error_code"].asString(), "800");
  EXPECT_EQ(data["event.type"].asString(), "error");
  EXPECT_EQ(event["environment"].asString(), "stage");
  EXPECT_EQ(event["ingesttype"].asString(), "telvor");
  EXPECT_EQ(event["project"].asString(), "lui-project");
  EXPECT_EQ(event["time"].asString(), data["event.dts_start"].asString());
  // Keys come out in ascending order.
  EXPECT_LT(request.body.find("\"consumer.name\""), request.body.find("\"event.category\""));
}

// Same failure path as above, except that event.value names the start step and the sub code is
// start's 9.
TEST_F(WrapperTest, StartFailurePostsItsCode) {
  FakeSdk::startResult = 9;
  TelvorIngestWrapper wrapper;
  EXPECT_FALSE(wrapper.setTelvorConfigData(record(), true, {}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  Json::Value root;
  ASSERT_TRUE(Json::Reader().parse(requests[0].body, root));
  EXPECT_EQ(root["events"][0]["data"]["event.value"].asString(), "telvor_Ingest");
  EXPECT_EQ(root["events"][0]["data"]["lui.sub_error_code"].asString(), "9");
}

// A termination signal ends the exchanges while a wrapper is ending, and only then: a wrapper
// that lives on, or starts later in the process, still posts.
TEST_F(WrapperTest, ASignalEndsTheExchangesOnlyWhileAWrapperEnds) {
  // The flush and exit lambdas capture nothing, so they keep their record in this static; each
  // entry is stopping() as seen at the moment of the call.
  static std::vector<bool> stoppedAtExit;
  stoppedAtExit.clear();
  api.flush = [](telvor_ingest_handle, telvor_ingest_FlushCallback, void*) {
    stoppedAtExit.push_back(TelvorIngestHttpHandler::stopping());
    return 0;
  };
  api.exit = [] {
    stoppedAtExit.push_back(TelvorIngestHttpHandler::stopping());
    return 0;
  };
  server.setReply("/ingest", test_http::reply(200, "{}"));
  // Records the signal before any wrapper exists; the reset at the end keeps it from reaching
  // later tests.
  app::TerminationRequest::resetForTesting();
  app::TerminationRequest::record(SIGTERM);
  {
    TelvorIngestWrapper lasting;
    {
      TelvorIngestWrapper ending;
      ASSERT_TRUE(ending.setTelvorConfigData(record(), false, {}));
    }
    // Once the ending wrapper is gone, stopping() is false again.
    EXPECT_FALSE(TelvorIngestHttpHandler::stopping());
    FakeSdk::setConfigResult = 4;  // its failure event is posted straight through the transport
    EXPECT_FALSE(lasting.setTelvorConfigData(record(), false, {}));
    // The living wrapper's failure post still reached the server despite the recorded signal.
    EXPECT_EQ(server.requests().size(), 1u);
  }
  {
    TelvorIngestWrapper later;
    EXPECT_FALSE(later.setTelvorConfigData(record(), false, {}));
    // A wrapper started after the signal still posts too.
    EXPECT_EQ(server.requests().size(), 2u);
  }
  // The ending wrapper's flush, then each last wrapper's exit of the SDK, still end on the signal.
  EXPECT_EQ(stoppedAtExit, (std::vector<bool>{true, true, true}));
  app::TerminationRequest::resetForTesting();
}

// ---- End to end through the SDK ----

TEST(TelemetryEndToEndTest, SubmittedEventsReachTheIngestServiceThroughTheTransport) {
  // Goes through the real SDK path and the installer's transport to a local server that answers
  // 200.
  test_http::TestHttpServer server;
  server.setReply("/ingest", test_http::reply(200, "{}"));
  ASSERT_TRUE(server.start());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  setenv("TELVOR_SERVICE_BASE_URL", base.c_str(), 1);
  // Lets this wrapper go online even if an earlier test in the process already did.
  TelvorIngestWrapper::resetOnlineForTesting();
  {
    TelvorIngestWrapper wrapper;
    IngestConfigRecord config;
    config.configGuid = "e2e-guid";
    config.project = "lui-project";
    config.apiKey = "api-key";
    ASSERT_TRUE(wrapper.setTelvorConfigData(config, true, {}));
    EXPECT_TRUE(wrapper.sendIngestEvent({{"event.type", "click"}, {"event.value", "one"}}, true));
    EXPECT_TRUE(wrapper.sendIngestEvent({{"event.type", "click"}, {"event.value", "two"}}, true));
  }  // flushes, then stops the SDK
  unsetenv("TELVOR_SERVICE_BASE_URL");
  std::vector<test_http::Request> posts;
  for (const auto& request : server.requests())
    if (request.path == "/ingest") posts.push_back(request);
  // The server is stopped before the assertions, so a failed ASSERT leaves no server running.
  server.stop();
  ASSERT_FALSE(posts.empty());
  std::string bodies;
  // The SDK may split the events over several posts, so the bodies are joined before searching for
  // "one" and "two".
  for (const auto& post : posts) {
    EXPECT_EQ(post.method, "POST");
    // The SDK's lower-case header replaced the client's default instead of joining it.
    int contentTypes = 0;
    for (const auto& header : post.headers) contentTypes += zuvu::json::equalsNoCase(header.first, "content-type");
    EXPECT_EQ(contentTypes, 1);
    EXPECT_EQ(post.header("content-type"), "application/json");
    EXPECT_EQ(post.header("content-encoding"), "gzip");
    EXPECT_EQ(post.header("x-api-key"), "api-key");
    bodies += post.body;  // the server hands bodies over unpacked
  }
  EXPECT_NE(bodies.find("\"one\""), std::string::npos) << bodies;
  EXPECT_NE(bodies.find("\"two\""), std::string::npos) << bodies;
}

}  // namespace
