#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/services/FeatureFlagValues.h"
#include "zyn/storage/helper/ZynuHelper.h"
#include "zyn/storage/sso/ZynSSOHandler.h"
#include "zyn/storage/tests/StorageTestSupport.h"

extern char** environ;

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;
using internal::AuthCheckTrigger;
using internal::ZynSSOHandler;
using namespace std::chrono_literals;

constexpr char kChildHomeVariable[] = "ZYN_SSO_TEST_CHILD_HOME";

struct Call {
  AuthCheckTrigger trigger;
  std::chrono::steady_clock::time_point at;  // on the test's clock
};

// What the controller would receive; waits in real time (file events come from the kernel).
class Calls {
 public:
  void Trigger(AuthCheckTrigger trigger) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({trigger, compat::steadyNow()});
    changed_.notify_all();
  }
  void Change() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++changes_;
    changed_.notify_all();
  }
  bool WaitForCalls(size_t count, std::chrono::milliseconds span = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, span, [&] { return calls_.size() >= count; });
  }
  bool WaitForChanges(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return changes_ >= count; });
  }
  std::vector<Call> Taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int Changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  int changes_ = 0;
};

// Steady time moves only when the test says so, a day further on at each test, so the
// process-wide time of the last trigger call always lies far back; wall time stands at
// `wallStart`, the moment watching starts.
class QuietClock : public compat::FakeClock {
 public:
  explicit QuietClock(std::chrono::system_clock::time_point wallStart) : wall_(wallStart) {
    static int tests = 0;
    advance(std::chrono::hours(24) * ++tests);
  }
  std::chrono::system_clock::time_point wallNow() override { return wall_; }
  void SetWall(std::chrono::system_clock::time_point wall) { wall_ = wall; }

 private:
  std::chrono::system_clock::time_point wall_;
};

class ZynSSOHandlerTest : public test::StorageTest {
 protected:
  // A stopped handler's delayed call runs on a detached thread that may still look at the clock
  // for a moment after the test ends: each test's clock lives for the whole process.
  static QuietClock& KeptClock(std::chrono::system_clock::time_point wallStart) {
    static auto* kept = new std::vector<std::unique_ptr<QuietClock>>();
    kept->push_back(std::make_unique<QuietClock>(wallStart));
    return *kept->back();
  }

  void TearDown() override {
    for (auto& handler : handlers_) handler->Stop();
    handlers_.clear();
    StorageTest::TearDown();
  }

  std::string Folder() const { return roots_.Home() + "/Library/Application Support/Orvix"; }
  std::string SignInFile() const { return Folder() + "/.orvixlicnotification"; }
  std::string StatusFile() const { return Folder() + "/.orvixstatusnotification"; }
  std::string FlagFile() const { return Folder() + "/.orvixfeatureflagnotification"; }

  std::shared_ptr<ZynSSOHandler> Make(bool withChange = true) {
    auto handler = ZynSSOHandler::GetInstance([this](AuthCheckTrigger trigger) { calls_.Trigger(trigger); },
                                              withChange ? ZynSSOHandler::ChangeCallback([this] { calls_.Change(); })
                                                         : ZynSSOHandler::ChangeCallback());
    handlers_.push_back(handler);
    return handler;
  }
  // Starts watching and returns once the watcher reports changes (a probe word it ignores).
  std::shared_ptr<ZynSSOHandler> Watching(bool withChange = true) {
    auto handler = Make(withChange);
    handler->StartWatching();
    fs::create_directories(Folder());
    // The probe is an unknown word with a new time each round: it shows the loop runs and moves
    // nothing on.
    for (int i = 0; i < 100; ++i) {
      Place(SignInFile(), "probe", 1000 + i);
      if (ProbeSeen()) break;
    }
    return handler;
  }
  bool ProbeSeen() {
    std::this_thread::sleep_for(30ms);
    std::lock_guard<std::mutex> logging(ZynLoggingLock());
    for (const auto& record : journal_->records) {
      if (record.subComponent == "SSOWatcher" && record.message.find("probe") != std::string::npos) return true;
    }
    return false;
  }
  // Writes `word` with a modification time `seconds` after watching started, in place at once (a
  // rename), so the watcher never sees the file with another time.
  void Place(const std::string& path, const std::string& word, int seconds) {
    const std::string staged = roots_.Dir() / "staged";
    test::WriteAll(staged, word);
    const auto at = std::chrono::system_clock::to_time_t(wallStart_) + seconds;
    const timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
    fs::rename(staged, path);
  }
  // Nothing more arrives within a moment of real time.
  bool StaysAt(size_t calls) { return !calls_.WaitForCalls(calls + 1, 300ms); }

  std::chrono::system_clock::time_point wallStart_ =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) + 500ms;
  QuietClock& clock_ = KeptClock(wallStart_);
  compat::ScopedClock scopedClock_{&clock_};
  Calls calls_;
  std::vector<std::shared_ptr<ZynSSOHandler>> handlers_;
};

TEST_F(ZynSSOHandlerTest, SignInAfterQuietTimeAtOnceThenCoalescedFiveSecondsLater) {
  auto handler = Watching();
  Place(SignInFile(), "SIGNIN", 1);
  ASSERT_TRUE(calls_.WaitForCalls(1));
  EXPECT_EQ(calls_.Taken()[0].trigger, internal::kAuthCheckSignInAnnounced);

  clock_.advance(2s);
  const auto secondCame = compat::steadyNow();
  Place(SignInFile(), "SIGNIN", 3);
  EXPECT_TRUE(StaysAt(1));
  clock_.advance(4s);
  EXPECT_TRUE(StaysAt(1));
  clock_.advance(1s);
  ASSERT_TRUE(calls_.WaitForCalls(2));
  const auto second = calls_.Taken()[1];
  EXPECT_EQ(second.trigger, internal::kAuthCheckSignInAnnounced);
  EXPECT_EQ(second.at - secondCame, 5s);
}

TEST_F(ZynSSOHandlerTest, PendingCallDeliversTheLatestTrigger) {
  auto handler = Watching();
  handler->CallbackAsync(internal::kAuthCheckNewDeviceToken, 5);
  ASSERT_TRUE(calls_.WaitForCalls(1));
  handler->CallbackAsync(internal::kAuthCheckSignOutAnnounced, 5);
  EXPECT_TRUE(handler->ProcessSSOFileData("SIGNIN"));
  clock_.advance(5s);
  ASSERT_TRUE(calls_.WaitForCalls(2));
  EXPECT_TRUE(StaysAt(2));
  EXPECT_EQ(calls_.Taken()[1].trigger, internal::kAuthCheckSignInAnnounced);
}

TEST_F(ZynSSOHandlerTest, ChangesThatAreNotNewOrNotWordsAreIgnored) {
  auto handler = Watching();
  Place(SignInFile(), "SIGNIN", 0);  // not after the start of watching
  Place(SignInFile(), "SIGNIN\n", 2);  // not a word: no call, nothing moves on
  EXPECT_TRUE(StaysAt(0));
  EXPECT_FALSE(handler->ProcessSSOFileData("SIGNIN\n"));
  EXPECT_FALSE(handler->ProcessSSOFileData(""));

  Place(SignInFile(), "SIGNOUT", 2);  // the same second as the unknown word, which took nothing
  ASSERT_TRUE(calls_.WaitForCalls(1));
  EXPECT_EQ(calls_.Taken()[0].trigger, internal::kAuthCheckSignOutAnnounced);
  Place(SignInFile(), "SIGNIN", 2);  // a second write in the same second
  clock_.advance(10s);
  EXPECT_TRUE(StaysAt(1));

  // The feature-flag word goes by the sign-in file's time, and reloads the flags.
  std::atomic<int> reloads{0};
  SetFeatureFlagReloader([&] { ++reloads; });
  Place(FlagFile(), "FEATURE_FETCH", 2);
  Place(FlagFile(), "FEATURE_FETCH", 3);
  for (int i = 0; i < 250 && reloads.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  handler->Stop();
  SetFeatureFlagReloader(nullptr);
  EXPECT_EQ(reloads.load(), 1);
}

// The watcher reads a word, and the file may be replaced before the handler looks at its time:
// the replacement's newer time does not make the word read before it new.
TEST_F(ZynSSOHandlerTest, AWordGoesByTheTimeOfTheFileThatHeldIt) {
  auto handler = Watching();
  Place(SignInFile(), "SIGNIN\n", 2);  // replaces "SIGNIN" of second 0 that the watcher read
  std::string stale = "SIGNIN";
  handler->OnFileContent(internal::ZynFileWatcher::FILE_CHANGED, stale);
  EXPECT_TRUE(StaysAt(0));

  Place(SignInFile(), "SIGNOUT", 3);  // read as it is: taken
  std::string current = "SIGNOUT";
  handler->OnFileContent(internal::ZynFileWatcher::FILE_CHANGED, current);
  ASSERT_TRUE(calls_.WaitForCalls(1));
  EXPECT_EQ(calls_.Taken()[0].trigger, internal::kAuthCheckSignOutAnnounced);
}

TEST_F(ZynSSOHandlerTest, StatusWordsCallTheChangeCallback) {
  auto handler = Watching();
  Place(StatusFile(), "NEWDT", 1);
  ASSERT_TRUE(calls_.WaitForChanges(1));
  ASSERT_TRUE(calls_.WaitForCalls(1));
  EXPECT_EQ(calls_.Taken()[0].trigger, internal::kAuthCheckNewDeviceToken);

  Place(StatusFile(), "KEYRIX_ACTIVE", 2);
  ASSERT_TRUE(calls_.WaitForChanges(2));
  clock_.advance(10s);
  EXPECT_TRUE(StaysAt(1));

  auto quiet = Watching(false);  // no change callback: the word is taken, nothing is called
  EXPECT_TRUE(quiet->ProcessSSOFileData("KEYRIX_ACTIVE"));
  EXPECT_TRUE(StaysAt(1));
  EXPECT_EQ(calls_.Changes(), 2);
}

TEST_F(ZynSSOHandlerTest, StopDropsAPendingCallAndANewHandlerReplacesARunningOne) {
  auto first = Watching();
  EXPECT_TRUE(first->ProcessSSOFileData("SIGNIN"));
  ASSERT_TRUE(calls_.WaitForCalls(1));
  EXPECT_TRUE(first->ProcessSSOFileData("SIGNOUT"));  // pending for 5 s
  first->Stop();
  clock_.advance(10s);
  EXPECT_TRUE(StaysAt(1));

  auto second = Make();
  second->StartWatching();
  auto third = Make();  // the running one is stopped first
  EXPECT_TRUE(second->IsStopped());
  EXPECT_TRUE(third->IsStopped());

  // The dropped call left nothing pending: the next trigger is delivered.
  third->StartWatching();
  EXPECT_TRUE(third->ProcessSSOFileData("SIGNIN"));
  ASSERT_TRUE(calls_.WaitForCalls(2));
}

TEST_F(ZynSSOHandlerTest, StopBeforeTheLoopRunsStillEndsTheThread) {
  for (int i = 0; i < 20; ++i) {
    auto handler = Make();
    handler->StartWatching();
    handler->Stop();  // returns: the watcher thread ended whether or not its loop had started
  }
}

TEST_F(ZynSSOHandlerTest, StopWaitsForARunningCallbackUnlessCalledFromIt) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto handler = ZynSSOHandler::GetInstance(
      [&](AuthCheckTrigger) {
        entered.set_value();
        released.wait();
        finished = true;
      },
      nullptr);
  handlers_.push_back(handler);
  handler->StartWatching();
  EXPECT_TRUE(handler->ProcessSSOFileData("SIGNIN"));
  entered.get_future().wait();
  auto stop = std::async(std::launch::async, [&] { handler->Stop(); });
  EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(finished.load());

  std::weak_ptr<ZynSSOHandler> self;
  std::promise<void> stoppedInside;
  auto stopping = ZynSSOHandler::GetInstance(
      [&](AuthCheckTrigger) {
        if (auto handler = self.lock()) handler->Stop();
        stoppedInside.set_value();
      },
      nullptr);
  self = stopping;
  handlers_.push_back(stopping);
  stopping->StartWatching();
  clock_.advance(10s);
  EXPECT_TRUE(stopping->ProcessSSOFileData("SIGNIN"));
  EXPECT_EQ(stoppedInside.get_future().wait_for(5s), std::future_status::ready);
}

// The other process of the next test: writes "NEWDT" through the SDK into the shared file.
TEST(ZynSSOHandlerChild, WritesNewDeviceToken) {
  const char* home = std::getenv(kChildHomeVariable);
  if (home == nullptr) GTEST_SKIP() << "run by the cross-process test only";
  compat::Settings::instance().setHomeRoot(home);
  compat::Settings::instance().setConsoleUser(compat::ConsoleUser{"someone", ::geteuid(), ::getegid(), home});
  auto helper = internal::ZynuHelper::GetInstance("Writer1.0");
  EXPECT_TRUE(helper->WriteNotificationFile("NEWDT"));
}

TEST_F(ZynSSOHandlerTest, NewDeviceTokenFromAnotherProcess) {
  // The other process writes at the real time: watching starts well before it.
  wallStart_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) - 10s;
  clock_.SetWall(wallStart_);
  auto handler = Watching();
  const std::string variable = std::string(kChildHomeVariable) + "=" + roots_.Home();
  const std::string filter = "--gtest_filter=ZynSSOHandlerChild.WritesNewDeviceToken";
  std::vector<std::string> environment{variable};
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(calls_.WaitForChanges(1));
  ASSERT_TRUE(calls_.WaitForCalls(1));
  EXPECT_EQ(calls_.Taken()[0].trigger, internal::kAuthCheckNewDeviceToken);
}

}  // namespace
}  // namespace orvix::zyn
