#include "ui/window/main_thread.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ui::gtkwin {
namespace {

std::atomic<std::thread::id> gMainThread{};

// One waiting caller: finished when its work ran or when the loop ended without running it.
struct Wait {
  bool finished = false;
  bool ran = false;
};

// The waits posted and not yet finished, and whether the loop has ended; under gWaitMutex.
std::mutex gWaitMutex;
std::condition_variable gWaitDone;
std::vector<std::shared_ptr<Wait>> gPendingWaits;
bool gLoopEnded = false;

struct Task {
  std::function<void()> fn;
  std::shared_ptr<Wait> wait;  // null for a post
};

void finish(const std::shared_ptr<Wait>& wait, bool ran) {
  wait->finished = true;
  wait->ran = ran;
  gPendingWaits.erase(std::remove(gPendingWaits.begin(), gPendingWaits.end(), wait), gPendingWaits.end());
}

gboolean runTask(gpointer data) {
  auto* task = static_cast<Task*>(data);
  if (!task->wait) {
    task->fn();
    return G_SOURCE_REMOVE;
  }
  {
    std::lock_guard<std::mutex> lock(gWaitMutex);
    // Released when the loop ended: its caller has moved on without it.
    if (task->wait->finished) return G_SOURCE_REMOVE;
  }
  task->fn();
  std::lock_guard<std::mutex> lock(gWaitMutex);
  finish(task->wait, true);
  gWaitDone.notify_all();
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void markMainThread() { gMainThread = std::this_thread::get_id(); }

bool onMainThread() { return gMainThread.load() == std::this_thread::get_id(); }

bool runOnMainThread(std::function<void()> fn, bool wait) {
  if (onMainThread()) {
    fn();
    return true;
  }
  auto* task = new Task{std::move(fn), nullptr};
  std::unique_lock<std::mutex> lock(gWaitMutex);
  if (wait) {
    if (gLoopEnded) {
      delete task;
      return false;
    }
    task->wait = std::make_shared<Wait>();
    gPendingWaits.push_back(task->wait);
  }
  // One idle source per task on the default context: sources of one priority run in the order
  // they were added, so posted messages reach the page in the order they were sent.
  const std::shared_ptr<Wait> waited = task->wait;
  g_idle_add_full(G_PRIORITY_DEFAULT, runTask, task, deleteTask);
  if (!waited) return true;
  gWaitDone.wait(lock, [&] { return waited->finished; });
  return waited->ran;
}

void mainLoopStarted() {
  std::lock_guard<std::mutex> lock(gWaitMutex);
  gLoopEnded = false;
}

void mainLoopEnded() {
  std::lock_guard<std::mutex> lock(gWaitMutex);
  gLoopEnded = true;
  // The loop will not run these any more: a thread left waiting would hang the exit.
  const std::vector<std::shared_ptr<Wait>> pending = gPendingWaits;
  for (const auto& wait : pending) finish(wait, false);
  gWaitDone.notify_all();
}

int pendingMainThreadWaits() {
  std::lock_guard<std::mutex> lock(gWaitMutex);
  return static_cast<int>(gPendingWaits.size());
}

}  // namespace ui::gtkwin
