// The lifecycle every background task of the SDK runs under. A component hands its tasks to
// its own engine, on its serial queue (SerialQueue) or once after a delay (Timer):
// - a stopped engine refuses new tasks and drops those still queued;
// - a restarted engine still drops the tasks queued before the stop (generation check);
// - no task runs after its engine is destroyed;
// - stop returns only when no task body of the engine is running;
// - no exception leaves a task.
// Owners stop their engine before they destroy what its tasks use. Never call stop from a
// task of the same engine: the task counts itself as running and the wait would not end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "telvor/core/task/quillo/future.h"
#include "telvor/core/task/quillo/task.h"
#include "telvor/core/utils/exception_utils.h"

namespace telvor {

class TaskEngine {
 public:
  struct State {
    std::atomic<uint64_t> index{0};         // generation, raised by a start after a stop
    std::atomic<uint64_t> activeTasks{0};   // task bodies past their start check
    std::atomic<uint64_t> pendingTasks{0};  // scheduled and not finished since the last stop
    std::atomic<bool> stopped{false};
  };

  TaskEngine();
  // Stops the engine (waiting for a running task) and releases the state.
  ~TaskEngine();
  TaskEngine(const TaskEngine&) = delete;
  TaskEngine& operator=(const TaskEngine&) = delete;

  // Runs again after a stop, at the next generation; does nothing on a running engine.
  void start();
  // Refuses new tasks, waits until no task body runs and forgets the pending ones.
  void stop();

  // Schedules `closure` on the queue type Queue with its parameter: Timer with the delay on any
  // engine, SerialQueue (any value, not read) only on a SerialQueue. A closure answering R gives a future of R:
  // `param` converted to R when the engine is stopped now, a value-initialised R when the
  // task is skipped later.
  template <class Queue, class Param, class Closure>
  auto schedule(Param&& param, Closure&& closure);

  const State& state() const { return *state_; }

 private:
  // What a queued task keeps of its engine.
  struct Ticket {
    const void* engine;
    std::weak_ptr<State> state;
    uint64_t generation;
  };

  // Logs the refusal of a task on a stopped engine; answers true when the engine is stopped.
  bool refuse() const;
  // Counts a new task and answers its ticket.
  Ticket admit();
  // The state when the task may run (it is then counted active), null when it is skipped.
  static std::shared_ptr<State> enter(const Ticket& ticket);
  static void leave(State& state);

  template <class Body>
  static void run(const Ticket& ticket, Body& body) {
    std::shared_ptr<State> state = enter(ticket);
    if (!state) return;
    exceptionSafeWrapper(body);
    leave(*state);
  }

  template <class Queue, class Param>
  void dispatch(Param&& param, quillo::v1::task<void()> job) {
    if constexpr (std::is_base_of_v<TaskEngine, Queue>)
      static_cast<Queue*>(this)->scheduleImpl(std::forward<Param>(param), std::move(job));
    else
      Queue::scheduleImpl(std::forward<Param>(param), std::move(job));
  }

  std::shared_ptr<State> state_;
};

template <class Queue, class Param, class Closure>
auto TaskEngine::schedule(Param&& param, Closure&& closure) {
  using Fn = std::decay_t<Closure>;
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    if (refuse()) return;
    Ticket ticket = admit();
    dispatch<Queue>(std::forward<Param>(param),
                    [ticket = std::move(ticket), fn = Fn(std::forward<Closure>(closure))]() mutable { run(ticket, fn); });
  } else {
    if (refuse()) return quillo::v1::make_ready_future<R>(R(std::forward<Param>(param)));
    Ticket ticket = admit();
    quillo::v1::promise<R> promise;
    quillo::v1::future<R> future = promise.get_future();
    dispatch<Queue>(std::forward<Param>(param), [ticket = std::move(ticket), fn = Fn(std::forward<Closure>(closure)),
                                                 promise = std::move(promise)]() mutable {
      R result{};
      auto body = [&] { result = fn(); };
      run(ticket, body);
      promise.set_value(std::move(result));
    });
    return future;
  }
}

}  // namespace telvor
