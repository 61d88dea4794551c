/*
 * RunAsync and RunDetached each start one thread for a task, and both end in RunNamed. RunNamed
 * names the thread for the task, swallows whatever the task throws, and restores the old name when
 * its ScopedThreadName leaves scope.
 */
#include "zyn/platform/threads/ThreadWrapper.h"

#include <memory>
#include <thread>

#include "zyn/platform/threads/ScopedThreadName.h"

namespace orvix::zyn {
namespace {

void RunNamed(const ThreadWrapper::Task& task) {
  ScopedThreadName name(task.name);
  try {
    // An empty function becomes an exception, so it is swallowed like any other failure.
    if (!task.function) throw std::bad_function_call();
    task.function();
  } catch (...) {
    // A task's failure stays inside the task.
  }
}

}  // namespace

void ThreadWrapper::RunAsyncTask(const Task& task) { RunNamed(task); }

void ThreadWrapper::RunDetachedTask(const Task& task) { RunNamed(task); }

std::future<void> ThreadWrapper::RunAsync(std::function<void()> function, const std::string& taskName) {
  return std::async(std::launch::async, [task = Task{taskName, std::move(function)}] { RunAsyncTask(task); });
}

void ThreadWrapper::RunDetached(std::function<void()> function, const std::string& taskName) {
  auto task = std::make_unique<Task>(Task{taskName, std::move(function)});
  // The thread owns the task through the moved pointer, so the caller has nothing left to free.
  std::thread([task = std::move(task)] { RunDetachedTask(*task); }).detach();
}

}  // namespace orvix::zyn
