/*
 * Tests LogPoster against a local test server that the fixture names as the upload host through
 * ZYN_SERVICE_LOG_UPLOAD_PROD, with tokens from FakeUploadServices and app config "App" version
 * "1.0". The first tests call PostLogFiles directly: rotated copies of this version are posted
 * once enough KB gather, sent copies are renamed with "-x", and each HTTP answer decides a copy's
 * fate. Oversized and surplus copies are deleted unless the plist boosts the limits. The last
 * tests run the scheduling task on an injected CountingClock and use RecordingPoster to record
 * each post's time and threshold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/platform/clock.h"
#include "tools/test_http_server/test_http_server.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/config/ZynStatusCode.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/tests/MachineTestSupport.h"
#include "zyn/platform/tests/RecordingTarget.h"
#include "zyn/platform/tests/SdkTestSupport.h"
#include "zyn/platform/upload/LogPoster.h"

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Token and proxy answers as a test sets them.
class FakeUploadServices : public LogUploadServices {
 public:
  // Empty connectorToken stands for no connector token and yields NotConfigured; otherwise it
  // hands the token out.
  std::error_code GetConnectorStatus(std::string& token) override {
    if (connectorToken.empty()) return make_error_code(ZynStatusCode::NotConfigured);
    token = connectorToken;
    return {};
  }
  // Counts every call, so a test can see the fallback to the identity service; an empty
  // keyrixAnswer yields NotConfigured.
  std::error_code KeyrixAccessToken(bool, std::string& tokenResponse) override {
    ++keyrixCalls;
    if (keyrixAnswer.empty()) return make_error_code(ZynStatusCode::NotConfigured);
    tokenResponse = keyrixAnswer;
    return {};
  }
  // Leaves both credential strings untouched.
  uint32_t GetProxyCredentials(std::string&, std::string&) override { return 4; }

  // The default gives every post "Authorization: Bearer tok" unless a test clears it.
  std::string connectorToken = "tok";
  std::string keyrixAnswer;
  int keyrixCalls = 0;
};

class LogPosterTest : public test::FactoryLogTest {
 protected:
  void SetUp() override {
    FactoryLogTest::SetUp();
    ASSERT_TRUE(server_.start());
    server_.setReply("/dravo/v1", test_http::reply(200, ""));
    // Emplaced here, not at construction, because the server's URL is known only after start().
    uploadHost_.emplace("ZYN_SERVICE_LOG_UPLOAD_PROD", server_.url());
    ZynLibFactory::GetInstance()->SetAppConfig(
        std::make_unique<SdkConfigContext>("cid", "secret", "scope", "App", "1.0", kSdkVersion, "MAC", "14.2.1", 5));
    fs::create_directories(roots_.SdkLogFolder());
  }
  void TearDown() override {
    server_.stop();
    FactoryLogTest::TearDown();
  }

  // A rotated copy "<prefix><name> <stamp>.log" of `size` bytes in `folder` (the SDK log folder).
  std::string Copy(const std::string& name, const std::string& stamp, size_t size, std::string folder = "",
                   const std::string& prefix = kLogFilePrefix) {
    // An empty folder selects the SDK log folder.
    if (folder.empty()) folder = roots_.SdkLogFolder();
    // For example, ("App1.0", "2026-01-02 10-00-00-000") gives "<folder>/<prefix>App1.0 2026-01-02
    // 10-00-00-000.log", filled with `size` bytes.
    const std::string path = folder + "/" + prefix + name + " " + stamp + ".log";
    test::WriteAll(path, std::string(size, 'l'));
    return path;
  }
  std::vector<std::string> SentBodies() const {
    std::vector<std::string> bodies;
    for (const test_http::Request& request : server_.requests()) bodies.push_back(request.body);
    return bodies;
  }
  // Writes LoggingBoostFileLimits = 1; the tests expect this to let a 3 MB copy through and to
  // allow more than 30 copies.
  void BoostFileLimits() {
    test::WritePlist(roots_.Root() + "/Library/Preferences/com.orvix.ZYN.Config.plist",
                     "<key>LoggingBoostFileLimits</key><string>1</string>");
  }

  test::ScopedSdkRoots roots_;
  test_http::TestHttpServer server_;
  std::optional<test::ScopedEnv> uploadHost_;
  // Declared before poster_, so it is constructed before poster_{services_} reads it, since
  // members are initialized in declaration order.
  std::shared_ptr<FakeUploadServices> services_ = std::make_shared<FakeUploadServices>();
  LogPoster poster_{services_};
};

TEST_F(LogPosterTest, PostsTheUnsentCopiesOfThisVersionOnceEnoughTextGathered) {
  const std::string first = Copy("App1.0", "2026-01-02 10-00-00-000", 600 * 1024);
  // 600 KB stays below the 1000 KB threshold, so nothing is sent; with a threshold of 500 the copy
  // is posted and then renamed with "-x".
  EXPECT_TRUE(poster_.PostLogFiles(1000, 2000, 30));
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_TRUE(poster_.PostLogFiles(500, 2000, 30));
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(roots_.SdkLogFolder() + "/ZYNClient_App1.0 2026-01-02 10-00-00-000-x.log"));

  server_.clearRequests();
  Copy("App1.0", "2026-01-03 10-00-00-000", 600 * 1024);
  // A copy under the home's Library/Logs is gathered too: 600 + 500 = 1100 KB reaches the
  // threshold and both are posted.
  Copy("App1.0", "2026-01-04 10-00-00-000", 500 * 1024, roots_.Home() + "/Library/Logs");
  EXPECT_TRUE(poster_.PostLogFiles(1000, 2000, 30));  // the sent copy no longer counts
  EXPECT_EQ(server_.requestCount(), 2u);

  // The request itself; the live log and other versions' copies are never sent.
  server_.clearRequests();
  // The live log carries no stamp and App0.9 is another version; neither may be sent.
  test::WriteAll(roots_.SdkLogFolder() + "/ZYNClient_App1.0.log", "live");
  Copy("App0.9", "2026-01-05 10-00-00-000", 10);
  // Created empty and then filled with two lines, so the exact body can be compared.
  const std::string copy = Copy("App1.0", "2026-01-05 10-00-00-000", 0);
  test::WriteAll(copy, "line one\nline two\n");
  EXPECT_TRUE(poster_.PostLogFiles(0, 2000, 30));
  ASSERT_EQ(server_.requestCount(), 1u);
  const test_http::Request sent = server_.requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/dravo/v1");
  EXPECT_EQ(sent.body, "line one\nline two\n");
  EXPECT_EQ(sent.header("Content-Type"), "text/plain; charset=utf-8");
  // The API key header carries the client id "cid" from the app config set in SetUp.
  EXPECT_EQ(sent.header("X-Api-Key"), "cid");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
}

// A link planted with a copy's name is not followed: the file it points at never reaches the
// service, and the link is left alone: not counted, not posted, not renamed as sent.
TEST_F(LogPosterTest, ALinkAmongTheCopiesIsLeftAlone) {
  // The file outside the log folder whose text must never reach the service.
  const std::string outside = roots_.Dir() / "outside";
  test::WriteAll(outside, "system secret");
  const std::string link = roots_.SdkLogFolder() + "/" + kLogFilePrefix + "App1.0 2026-01-01 00-00-00-000.log";
  fs::create_symlink(outside, link);
  Copy("App1.0", "2026-01-02 00-00-00-000", 1);
  EXPECT_TRUE(poster_.PostLogFiles(0, 2000, 30));
  // Only the one-byte regular copy is sent, so the body is "l".
  ASSERT_EQ(SentBodies(), std::vector<std::string>{"l"});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::ReadAll(outside), "system secret");
}

TEST_F(LogPosterTest, AnswersDecideWhatHappensToEachCopy) {
  const std::map<std::string, int> answers = {{"A", 204}, {"B", 500}, {"C", 413}, {"D", 401}, {"E", 200}};
  // answers.at() throws on an unexpected body, so a post of anything else fails the test.
  server_.setHandler("/dravo/v1", [&answers](const test_http::Request& request) {
    return test_http::reply(answers.at(request.body), "");
  });
  const char* stamps[] = {"2026-01-01 00-00-00-001", "2026-01-01 00-00-00-002", "2026-01-01 00-00-00-003",
                          "2026-01-01 00-00-00-004", "2026-01-01 00-00-00-005"};
  std::vector<std::string> paths;
  // The stamps rise A to E, and the copies are posted in that order.
  for (size_t i = 0; i < 5; ++i) {
    paths.push_back(Copy("App1.0", stamps[i], 0));
    test::WriteAll(paths.back(), std::string(1, static_cast<char>('A' + i)));
  }
  EXPECT_TRUE(poster_.PostLogFiles(0, 2000, 30));
  EXPECT_EQ(SentBodies(), (std::vector<std::string>{"A", "B", "C", "D"}));  // 401 ends the post
  auto renamed = [](const std::string& path) { return path.substr(0, path.size() - 4) + "-x.log"; };
  EXPECT_TRUE(fs::exists(renamed(paths[0])));  // 204: sent
  EXPECT_TRUE(fs::exists(paths[1]));           // 500: offered again
  EXPECT_TRUE(fs::exists(renamed(paths[2])));  // 413: never offered again
  // D got a 401 and is not renamed; E was never tried.
  EXPECT_TRUE(fs::exists(paths[3]));
  EXPECT_TRUE(fs::exists(paths[4]));

  server_.clearRequests();
  // The second pass offers B again, then D; D's 401 again ends the post before E.
  EXPECT_TRUE(poster_.PostLogFiles(0, 2000, 30));
  EXPECT_EQ(SentBodies(), (std::vector<std::string>{"B", "D"}));
}

TEST_F(LogPosterTest, AccessTokenFromConnectorElseFromTheIdentityService) {
  Copy("App1.0", "2026-01-01 00-00-00-000", 10);
  // Without a connector token the poster asks the identity service once; that service is
  // unconfigured too, so nothing is posted.
  services_->connectorToken.clear();
  EXPECT_TRUE(poster_.PostLogFiles(0, 2000, 30));
  EXPECT_EQ(server_.requestCount(), 0u);  // no token, nothing sent
  EXPECT_EQ(services_->keyrixCalls, 1);

  services_->keyrixAnswer = R"({"access_token":"kt","expires_in":3600})";
  EXPECT_TRUE(poster_.PostLogFiles(0, 2000, 30));
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests().front().header("Authorization"), "Bearer kt");

  // Empty, unparsable, or a non-string access_token all give an empty token.
  EXPECT_EQ(GetAccessTokenFromJson(""), "");
  EXPECT_EQ(GetAccessTokenFromJson("not json"), "");
  EXPECT_EQ(GetAccessTokenFromJson(R"({"access_token":5})"), "");
}

TEST_F(LogPosterTest, OversizedCopiesAreDeletedUnlessLimitsAreBoosted) {
  // 3 MB is 3072 KB, above the 2000 KB per-file limit, so the copy is deleted unsent; once
  // boosted, it is posted whole.
  const std::string big = Copy("App1.0", "2026-01-01 00-00-00-000", 3 * 1024 * 1024);
  EXPECT_TRUE(poster_.PostLogFiles(0, 2000, 30));
  EXPECT_FALSE(fs::exists(big));
  EXPECT_EQ(server_.requestCount(), 0u);

  BoostFileLimits();
  Copy("App1.0", "2026-01-01 00-00-00-000", 3 * 1024 * 1024);
  EXPECT_TRUE(poster_.PostLogFiles(0, 2000, 30));
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests().front().body.size(), 3u * 1024 * 1024);
}

TEST_F(LogPosterTest, SurplusCopiesAreDeletedOldestFirstEvenBelowAFolderWithABlank) {
  // A home whose path holds a blank: the order must still come from the file names' time stamps.
  const std::string home = roots_.Dir() / "my home";
  // Points the home root and console user at the folder with the blank, so the SDK looks for its
  // logs there.
  compat::Settings::instance().setHomeRoot(home);
  compat::Settings::instance().setConsoleUser(compat::ConsoleUser{"someone", ::geteuid(), ::getegid(), home});
  const std::string folder = home + "/Library/Logs/ZYN";
  fs::create_directories(folder);
  std::vector<std::string> oldest;
  // The time stamp of a day of a month, appended piece by piece (GCC 12 misreads a literal +
  // std::to_string as an overlapping copy).
  auto stamp = [](const char* month, int day) {
    std::string text = month;
    if (day < 10) text += '0';
    text += std::to_string(day);
    text += " 00-00-00-000";
    return text;
  };
  // 5 January copies of App1.0 plus 30 March copies of App0.9 with alternating prefixes make 35
  // stamped files, 5 above the limit of 30.
  for (int i = 0; i < 5; ++i) oldest.push_back(Copy("App1.0", stamp("2026-01-", i + 1), 1, folder));
  for (int i = 0; i < 30; ++i)
    Copy("App0.9", stamp("2026-03-", i + 1), 1, folder, i % 2 ? kLogFilePrefix : kWorkflowLogFilePrefix);
  BoostFileLimits();
  EXPECT_TRUE(poster_.PostLogFiles(1000, 2000, 30));
  for (const std::string& path : oldest) EXPECT_TRUE(fs::exists(path));  // up to 100 copies allowed
  fs::remove(roots_.Root() + "/Library/Preferences/com.orvix.ZYN.Config.plist");

  // Unboosted, the 5 surplus are the January copies, oldest by stamp even though "App0.9" sorts
  // before "App1.0" by name.
  EXPECT_TRUE(poster_.PostLogFiles(1000, 2000, 30));
  for (const std::string& path : oldest) EXPECT_FALSE(fs::exists(path)) << path;
  size_t left = 0;
  // Counts the files whose names hold a blank, that is, the stamped copies left.
  for (const auto& entry : fs::directory_iterator(folder)) left += entry.path().filename().string().find(' ') != std::string::npos;
  EXPECT_EQ(left, 30u);

  // CompareLogFiles orders by stamp: App1.0 from January comes before App0.9 from March.
  EXPECT_TRUE(LogPoster::CompareLogFiles("/a b/ZYNClient_App1.0 2026-01-01 00-00-00-000.log",
                                         "/a b/ZYNClient_App0.9 2026-03-01 00-00-00-000.log"));
  EXPECT_FALSE(LogPoster::CompareLogFiles("/a b/ZYNClient_App0.9 2026-03-01 00-00-00-000.log",
                                          "/a b/ZYNClient_App1.0 2026-01-01 00-00-00-000.log"));
  EXPECT_TRUE(LogPoster::CompareLogFiles("/x/ZYNClient_App.log", "/y/ZYNClient_App 2026.log"));  // whole paths
}

TEST_F(LogPosterTest, NothingToCollectBeforeConfiguration) {
  Copy("App1.0", "2026-01-01 00-00-00-000", 10);
  // Resetting drops the app config, so there are no folders to collect; PostLogFiles still reports
  // true and sends nothing.
  ZynLibFactory::ResetSdk();
  EXPECT_TRUE(poster_.CollectSdkLogFiles().empty());
  EXPECT_TRUE(poster_.CollectAppLogFiles().empty());
  EXPECT_TRUE(poster_.PostLogFiles(0, 2000, 30));
  EXPECT_EQ(server_.requestCount(), 0u);
  // A copy counts as renamed by its "-x.log" ending.
  EXPECT_TRUE(LogPoster::IsRenamedLogFile("a 1-x.log"));
  EXPECT_FALSE(LogPoster::IsRenamedLogFile("a 1.log"));
}

// A fake clock that counts how often it is read, so a test knows when the task is waiting.
class CountingClock : public compat::FakeClock {
 public:
  // Every read of the fake clock is counted, so a test can tell when the task has taken its start
  // and is waiting.
  std::chrono::steady_clock::time_point now() override {
    ++reads_;
    return FakeClock::now();
  }
  // Waits (real time) until the clock was read `count` more times: the task then took its start
  // and is in its timed wait, looking at the clock.
  void WaitForReads(int count) {
    // Gives up after 500 rounds of 5 ms, about 2.5 s of real time, so a task that never reads the
    // clock cannot hang the test.
    const int target = reads_.load() + count;
    for (int i = 0; i < 500 && reads_.load() < target; ++i) std::this_thread::sleep_for(milliseconds(5));
  }

 private:
  std::atomic<int> reads_{0};
};

// Records each post instead of posting, with the injected clock's time since start.
class RecordingPoster : public LogPoster {
 public:
  // start_ comes from the injected clock; PostLogFiles measures from it with compat::steadyNow(),
  // and the tests expect that to read the same clock.
  explicit RecordingPoster(compat::Clock& clock) : start_(clock.now()) {}
  // Stops the task before the members it writes are destroyed.
  ~RecordingPoster() override { Stop(); }

  bool PostLogFiles(uint64_t thresholdKb, uint64_t perFileLimitKb, uint64_t copyLimit) override {
    std::lock_guard<std::mutex> lock(mutex_);
    posts_.push_back({std::chrono::duration_cast<std::chrono::seconds>(compat::steadyNow() - start_).count(),
                      thresholdKb});
    // The scheduling task is expected to pass a per-file limit of 2000 KB and a copy limit of 30
    // every time.
    EXPECT_EQ(perFileLimitKb, 2000u);
    EXPECT_EQ(copyLimit, 30u);
    return true;
  }
  // Waits (real time) until `count` posts were recorded; the posts so far.
  std::vector<std::pair<int64_t, uint64_t>> Posts(size_t count) {
    // Polls up to 200 rounds of 10 ms, then returns what was recorded, so a missing post fails an
    // assertion and does not hang.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (posts_.size() >= count) return posts_;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::vector<std::pair<int64_t, uint64_t>> posts_;  // seconds since start, threshold
};

TEST_F(LogPosterTest, FrequentAndDailyDeadlines) {
  CountingClock clock;
  compat::ScopedClock scoped(&clock);
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  using Posts = std::vector<std::pair<int64_t, uint64_t>>;
  RecordingPoster poster(clock);
  poster.Start();
  // The task has read the clock five more times, so the advances below count from its start.
  clock.WaitForReads(5);
  clock.advance(seconds(4));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(poster.Posts(0).empty());
  clock.advance(seconds(1));
  // The first post comes 5 s after start with threshold 1000; none comes at 4 s.
  EXPECT_EQ(poster.Posts(1), (Posts{{5, 1000}}));
  clock.advance(minutes(30));
  EXPECT_EQ(poster.Posts(2), (Posts{{5, 1000}, {1805, 1000}}));
  // This brings the total to 5 + 1800 + 86400 − 1800 − 5 = 86400 s: the daily post (threshold 500)
  // and one frequent post (1000) follow, not one post for each frequent deadline skipped.
  clock.advance(hours(24) - minutes(30) - seconds(5));
  EXPECT_EQ(poster.Posts(4), (Posts{{5, 1000}, {1805, 1000}, {86400, 500}, {86400, 1000}}));

  // The fake clock never reaches the next deadline: a stop that waited for it would hang.
  const auto stopping = std::chrono::steady_clock::now();
  poster.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, seconds(30));
  // After Stop, the run state stays kRunStateStopping.
  EXPECT_EQ(poster.GetRunState(), LogPoster::kRunStateStopping);
  // No post is recorded once Stop has returned.
  EXPECT_EQ(poster.Posts(4).size(), 4u);
}

TEST_F(LogPosterTest, ControlFileSettingsAreBounded) {
  // The interval 60000 is below the 1800000 floor and the max 5000 is above the 2000 ceiling; min
  // 100 is within bounds, and session-start upload is off.
  test::WriteAll(roots_.SdkLogFolder() + "/ZYNClient_App.zynlogcontrolconfig",
                 R"({"uploadInterval":60000,"maxFileUploadSize":5000,"minFileUploadSize":100,"uploadOnSessionStart":false})");
  CountingClock clock;
  compat::ScopedClock scoped(&clock);
  RecordingPoster poster(clock);
  poster.Start();
  clock.WaitForReads(5);
  // With session-start upload off, no post comes by 299 s; one comes at 300 s.
  clock.advance(std::chrono::seconds(299));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(poster.Posts(0).empty());  // without upload on session start the first post waits 300 s
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(poster.Posts(1).size(), 1u);
  poster.Stop();
  EXPECT_EQ(poster.GetUploadInterval(), 1800000u);
  EXPECT_EQ(poster.GetMaxUploadSize(), 2000u);
  EXPECT_EQ(poster.GetMinUploadSize(), 100u);
  EXPECT_FALSE(poster.GetUploadOnSessionStart());
  int infoLines = 0;
  for (const test::LogRecord& record : journal_->records) {
    // Level 30 is INFO; one INFO line is expected for the raised interval and one for the lowered
    // maximum, two in all.
    if (record.level == 30 && (record.message.find("1800000") != std::string::npos ||
                               record.message.find("2000") != std::string::npos)) {
      ++infoLines;
    }
  }
  EXPECT_EQ(infoLines, 2);
}

}  // namespace
}  // namespace orvix::zyn
