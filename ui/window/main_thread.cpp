#include "ui/window/main_thread.h"

#include <glib.h>

#include <atomic>
#include <future>
#include <thread>

namespace ui::gtkwin {
namespace {

std::atomic<std::thread::id> gMainThread{};

struct Task {
  std::function<void()> fn;
  std::promise<void>* done = nullptr;
};

gboolean runTask(gpointer data) {
  auto* task = static_cast<Task*>(data);
  task->fn();
  if (task->done) task->done->set_value();
  delete task;
  return G_SOURCE_REMOVE;
}

}  // namespace

void markMainThread() { gMainThread = std::this_thread::get_id(); }

bool onMainThread() { return gMainThread.load() == std::this_thread::get_id(); }

void runOnMainThread(std::function<void()> fn, bool wait) {
  if (onMainThread()) {
    fn();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // One idle source per task on the default context: sources of one priority run in the order
  // they were added, so posted messages reach the page in the order they were sent.
  auto* task = new Task{std::move(fn), wait ? &done : nullptr};
  g_idle_add_full(G_PRIORITY_DEFAULT, runTask, task, nullptr);
  if (wait) finished.wait();
}

}  // namespace ui::gtkwin
