/*
 * Exercises the watch loop of ZynFileWatcher and the named-task helpers of ThreadWrapper. Each
 * watcher test runs RunWatchLoop on a std::async thread. Every callback lands in Reports under its
 * mutex. The test thread blocks in WaitFor until enough reports arrive or five seconds pass, then
 * compares the batch from Take with the expected status and content pairs. Start writes the
 * watched file until the loop answers, so later writes cannot race the loop's setup. The
 * thread-name tests read the current thread's kernel name through pthread_getname_np.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/ZynFileWatcher.h"
#include "zyn/platform/tests/SdkTestSupport.h"
#include "zyn/platform/threads/ScopedThreadName.h"
#include "zyn/platform/threads/ThreadWrapper.h"

namespace orvix::zyn {
namespace {

using internal::ZynFileWatcher;
using test::WriteAll;
using namespace std::chrono_literals;

// One callback as a test sees it; the defaulted equality lets whole vectors of reports be compared
// with EXPECT_EQ.
struct Report {
  int status;
  std::string content;
  bool operator==(const Report&) const = default;
};

// Collects the watcher's callbacks; waits (real time: the kernel's file events) for them.
class Reports {
 public:
  ZynFileWatcher::Callback Callback() {
    // The callback captures `this`, so the Reports object must outlive every watcher holding it;
    // the fixture member does.
    return [this](ZynFileWatcher::ZynFileWatcher_Status status, std::string& content) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back({status, content});
      changed_.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false after five seconds without `count` reports; the predicate also counts reports
    // that came in before the wait began.
    return changed_.wait_for(lock, 5s, [&] { return reports_.size() >= count; });
  }
  std::vector<Report> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empties the list, so each later WaitFor count is reckoned from zero again.
    return std::exchange(reports_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

class WatchLoopTest : public ::testing::Test {
 protected:
  // Starts the loop on its own thread and returns once it reports changes of the watched file.
  std::future<void> Start(ZynFileWatcher& watcher) {
    // The lambda holds `watcher` by reference; each test declares the future after its watcher, so
    // the future's destructor, which waits for the thread, runs first.
    auto loop = std::async(std::launch::async, [&watcher] { watcher.RunWatchLoop(); });
    // The loop may not be watching yet when the first write lands, so the write is repeated, up to
    // 100 tries of five seconds, until one is reported.
    for (int i = 0; i < 100; ++i) {
      WriteAll(watched_, "ready");
      if (reports_.WaitFor(1)) break;
    }
    reports_.Take();
    return loop;
  }

  test::TempDir dir_;
  std::string watched_ = dir_ / ".orvixlicnotification";
  Reports reports_;
};

TEST_F(WatchLoopTest, ReportsTheWatchedFileAndItsNotificationSiblings) {
  ZynFileWatcher watcher(watched_, reports_.Callback());
  auto loop = Start(watcher);

  // The unrelated file raises no report, while the status notification sibling in the same folder
  // does, with its content.
  WriteAll(dir_ / "unrelated", "ignored");
  WriteAll(dir_ / ".orvixstatusnotification", "NEWDT");
  ASSERT_TRUE(reports_.WaitFor(1));
  WriteAll(watched_, "SIGNOUT");
  ASSERT_TRUE(reports_.WaitFor(2));
  WriteAll(dir_ / "staged", "SIGNIN");
  std::filesystem::rename(dir_ / "staged", watched_);  // a writer that renames into place
  ASSERT_TRUE(reports_.WaitFor(3));
  std::filesystem::remove(watched_);
  ASSERT_TRUE(reports_.WaitFor(4));
  // Status 0 carries the file's text; the removal arrives as status 2 with empty text.
  EXPECT_EQ(reports_.Take(), (std::vector<Report>{{0, "NEWDT"}, {0, "SIGNOUT"}, {0, "SIGNIN"}, {2, ""}}));

  watcher.StopWatchLoop();
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  watcher.StopWatchLoop();  // a second stop does nothing
}

TEST_F(WatchLoopTest, StopBeforeStartDoesNothingAndTheLoopRunsAgain) {
  ZynFileWatcher watcher(watched_, reports_.Callback());
  watcher.StopWatchLoop();
  auto loop = Start(watcher);
  // The stop that came before the start left no mark: after 100 ms the loop is still running.
  EXPECT_EQ(loop.wait_for(100ms), std::future_status::timeout);
  watcher.StopWatchLoop();
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);

  auto again = Start(watcher);
  WriteAll(watched_, "SIGNIN");
  ASSERT_TRUE(reports_.WaitFor(1));
  EXPECT_EQ(reports_.Take(), (std::vector<Report>{{0, "SIGNIN"}}));
  watcher.StopWatchLoop();
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
}

TEST_F(WatchLoopTest, UnwatchableFolderAndUnreadableFile) {
  // With no folder to watch, the loop reports status 1 once and returns on the calling thread, so
  // no Start is needed.
  ZynFileWatcher watcher(dir_ / "missing/file", reports_.Callback());
  watcher.RunWatchLoop();  // returns at once
  EXPECT_EQ(reports_.Take(), (std::vector<Report>{{1, ""}}));

  // A status 0 whose file cannot be read is reported as status 2 with empty text, while status 3
  // passes through as given.
  watcher.ReportChange(0, dir_ / "gone");
  watcher.ReportChange(3, "");
  EXPECT_EQ(reports_.Take(), (std::vector<Report>{{2, ""}, {3, ""}}));

  ZynFileWatcher silent(watched_, nullptr);
  silent.ReportChange(0, "");  // no callback: nothing happens
}

TEST_F(WatchLoopTest, LargeWriteArrivesWhole) {
  ZynFileWatcher watcher(watched_, reports_.Callback());
  auto loop = Start(watcher);
  // 12305 bytes, more than three 4096-byte blocks, so the text must arrive in one report rather
  // than block by block.
  std::string large(3 * 4096 + 17, 'x');
  // Every 97th byte gets a letter, so blocks that were reordered or repeated would not compare
  // equal.
  for (size_t i = 0; i < large.size(); i += 97) large[i] = static_cast<char>('a' + i % 26);
  WriteAll(watched_, large);
  ASSERT_TRUE(reports_.WaitFor(1));
  EXPECT_EQ(reports_.Take(), (std::vector<Report>{{0, large}}));
  watcher.StopWatchLoop();
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
}

TEST_F(WatchLoopTest, CancelledWatcherNeverRunsItsLoop) {
  ZynFileWatcher watcher(watched_, reports_.Callback());
  watcher.CancelWatchLoop();  // before the loop started: a later start returns at once, silently
  watcher.RunWatchLoop();
  EXPECT_TRUE(reports_.Take().empty());

  ZynFileWatcher running(watched_, reports_.Callback());
  auto loop = Start(running);
  // Cancelling a running loop also ends it within five seconds.
  running.CancelWatchLoop();
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  running.RunWatchLoop();  // stays cancelled
}

std::string CurrentThreadName() {
  // The zeroed buffer is larger than the 16 bytes a kernel thread name takes, so the copy ends
  // within it.
  char name[65] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof(name));
  return name;
}

TEST(ThreadNameTest, TasksRunUnderTheirNameAndRestoreTheOldOne) {
  std::ostringstream id;
  ThreadIdToString(id, ::pthread_self());
  // The task name sits between the prefix and the thread id; an empty task name drops its part and
  // its dash.
  EXPECT_EQ(OSUtils::MakeThreadName("RecurringSync"), "com.orvix.zyn-RecurringSync-" + id.str());
  EXPECT_EQ(OSUtils::MakeThreadName(""), "com.orvix.zyn-" + id.str());

  OSUtils::SetPthreadName("before");
  std::string during;
  // RunAsyncTask runs the task on the calling thread, so both the renaming and its undoing can be
  // seen here.
  ThreadWrapper::RunAsyncTask({"RecurringSync", [&] { during = CurrentThreadName(); }});
  // The kernel keeps only the first 15 bytes of the name.
  EXPECT_EQ(during, OSUtils::MakeThreadName("RecurringSync").substr(0, 15));
  EXPECT_EQ(CurrentThreadName(), "before");

  // Neither the exception nor the empty function reaches the caller, and both leave the old name
  // in place.
  ThreadWrapper::RunDetachedTask({"Throwing", [] { throw std::runtime_error("task failed"); }});
  ThreadWrapper::RunDetachedTask({"Empty", nullptr});
  EXPECT_EQ(CurrentThreadName(), "before");
}

TEST(ThreadNameTest, AsyncAndDetachedTasks) {
  std::string asyncName;
  auto future = ThreadWrapper::RunAsync([&] { asyncName = CurrentThreadName(); }, "UpdateFeatureFlags");
  future.get();
  // The prefix takes 14 bytes, so only the task name's first letter fits into the 15 kept.
  EXPECT_EQ(asyncName, "com.orvix.zyn-U");

  auto failing = ThreadWrapper::RunAsync([] { throw std::runtime_error("task failed"); }, "Failing");
  ASSERT_EQ(failing.wait_for(5s), std::future_status::ready);
  EXPECT_NO_THROW(failing.get());

  std::promise<std::string> detachedName;
  ThreadWrapper::RunDetached([&] { detachedName.set_value(CurrentThreadName()); }, "");
  auto name = detachedName.get_future();
  ASSERT_EQ(name.wait_for(5s), std::future_status::ready);
  // With an empty task name only the prefix and the thread id remain; the id is cut after byte 15
  // and differs per thread, so only the prefix is compared.
  EXPECT_EQ(name.get().substr(0, 14), "com.orvix.zyn-");
}

}  // namespace
}  // namespace orvix::zyn
