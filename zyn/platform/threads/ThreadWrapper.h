// The SDK's named asynchronous tasks: each runs on a thread of its own that carries the task's
// name while it runs. A task's exceptions never leave it.
#pragma once

#include <functional>
#include <future>
#include <string>

namespace orvix::zyn {

class ThreadWrapper {
 public:
  struct Task {
    std::string name;
    std::function<void()> function;
  };

  // Runs `function` on a new thread; destroying the returned future waits for the thread's end.
  // The future never holds an exception.
  static std::future<void> RunAsync(std::function<void()> function, const std::string& taskName);
  // Runs `function` on a new detached thread and returns at once.
  static void RunDetached(std::function<void()> function, const std::string& taskName);

  // The task bodies of the two: name the thread, run the task swallowing every exception, restore
  // the name.
  static void RunAsyncTask(const Task& task);
  static void RunDetachedTask(const Task& task);
};

}  // namespace orvix::zyn
