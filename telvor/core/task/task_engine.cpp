/*
 * Keeps each engine's lifecycle in a State that queued tasks hold only weakly. admit counts a task
 * and stamps it with the current generation. enter lets a body run only in that generation while
 * the engine is not stopped, and leave uncounts it. stop waits on activeTasks and zeroes
 * pendingTasks; a start after a stop raises the generation.
 */
#include "telvor/core/task/task_engine.h"

#include <cstdio>
#include <string>

#include "telvor/core/logging/log.h"
#include "telvor/core/utils/wait_for.h"

namespace telvor {
namespace {
constexpr const char* kModule = "taskengine";
}  // namespace

TaskEngine::TaskEngine() : state_(std::make_shared<State>()) {
  TELVOR_LOG(trace, kModule, "creating this=%p", static_cast<const void*>(this));
  // stopped starts false, so this start returns at once and the generation stays 0.
  start();
}

TaskEngine::~TaskEngine() {
  TELVOR_LOG(trace, kModule, "destroying this=%p", static_cast<const void*>(this));
  stop();
  state_.reset();
}

void TaskEngine::start() {
  if (!state_->stopped.exchange(false)) return;
  const uint64_t index = ++state_->index;
  TELVOR_LOG(trace, kModule, "started this=%p index=%llu", static_cast<const void*>(this),
             static_cast<unsigned long long>(index));
}

void TaskEngine::stop() {
  if (state_->stopped.exchange(true)) return;
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  waitFor("active tasks (this=" + std::string(address) + ")", state_->activeTasks);
  const uint64_t ignored = state_->pendingTasks.exchange(0);
  TELVOR_LOG(trace, kModule, "stopped this=%p index=%lluignored %llu pending tasks", static_cast<const void*>(this),
             static_cast<unsigned long long>(state_->index.load()), static_cast<unsigned long long>(ignored));
}

bool TaskEngine::refuse() const {
  if (!state_->stopped.load()) return false;
  TELVOR_LOG_FN(trace, kModule, "schedule", "engine stopped; skip schedule this=%p", static_cast<const void*>(this));
  return true;
}

TaskEngine::Ticket TaskEngine::admit() {
  TELVOR_LOG_FN(trace, kModule, "schedule", "schedule task this=%p", static_cast<const void*>(this));
  Ticket ticket{this, state_, state_->index.load()};
  ++state_->pendingTasks;
  return ticket;
}

std::shared_ptr<TaskEngine::State> TaskEngine::enter(const Ticket& ticket) {
  std::shared_ptr<State> state = ticket.state.lock();
  if (!state) return nullptr;
  // The body is counted active before the checks, so stop, which sets stopped and then waits on
  // activeTasks, either sees this body or is seen by it.
  ++state->activeTasks;
  // E.g. a ticket of generation 0 is skipped after a stop and a start have raised index to 1.
  if (state->stopped.load() || state->index.load() != ticket.generation) {
    --state->activeTasks;
    return nullptr;
  }
  TELVOR_LOG_FN(trace, kModule, "operator()", "perform task this=%p", ticket.engine);
  return state;
}

void TaskEngine::leave(State& state) {
  // Pending drops before active, so once stop sees no active task, no late decrement can follow
  // its reset of pendingTasks to 0.
  --state.pendingTasks;
  --state.activeTasks;
}

}  // namespace telvor
