// Drains the instance folders of this configuration that earlier processes left behind: takes
// one that nobody holds, opens temporary pipelines (and a multi-part processor) on its kind
// folders, lets them post under the owner's states, and deletes the folder once every kind has
// reported empty; then looks for the next one at once, or every 30 minutes when none is found.
//
// Threads: every field is touched only by tasks on `queue` (and by the constructor before its
// first task, the destructor after both engines stopped). The pipelines' on-empty callbacks and
// the search timer only schedule onto `queue`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "telvor/core/filesystem/locked_path.h"
#include "telvor/core/task/serial_queue.h"
#include "telvor/core/task/task_engine.h"
#include "telvor/ingest/event/debug_statistics.h"
#include "telvor/ingest/event/pipeline_kind.h"
#include "telvor/ingest/main/pipeline_state.h"

namespace telvor {

class IngestConfigProvider;
class MPEventProcessor;
class Pipeline;

class OrphanInstance {
  SerialQueue queue;

 public:
  using PurgeCallback = std::function<void(const std::string&, const std::string&, uint64_t, uint64_t)>;
  using IdentityCallback = std::function<std::string(std::string payload, bool withIdentity)>;
  using LineErrorCallback =
      std::function<void(std::error_code, std::vector<std::string> valid, std::vector<std::string> invalid)>;
  using StatsCallback = std::function<void(const std::string&, PipelineKind, debug::Item, debug::Action,
                                           debug::Reason, uint64_t)>;
  using SubmitCallback = std::function<void(const char* json, bool batch, bool auth, int validate, const char* config)>;

  // Queues the first search and returns.
  OrphanInstance(IngestConfigProvider& config, PurgeCallback purge, IdentityCallback identity,
                 LineErrorCallback authLine, LineErrorCallback anonLine, StatsCallback stats, SubmitCallback submit);
  ~OrphanInstance();
  OrphanInstance(const OrphanInstance&) = delete;
  OrphanInstance& operator=(const OrphanInstance&) = delete;

  // Applies the owner's states (auth never above anon) on the queue; resumes searching when one
  // becomes On, pauses (releasing the folder held) when neither is On.
  void updateState(State authState, State anonState);

 private:
  static constexpr int kMultiPart = 5;

  void startNewInstance();
  void setupTimer();
  void checkIfPipelinesAreEmpty();
  void applyStates();
  void closeInstance();
  void onPipelineEmpty(int kind);
  void onMultiPartFileDeleted();
  void applyStatesTask(State authState, State anonState);

  IngestConfigProvider& config;
  PurgeCallback purgeCallback;
  IdentityCallback identityCallback;
  LineErrorCallback authLineCallback;
  LineErrorCallback anonLineCallback;
  StatsCallback statsCallback;
  SubmitCallback submitCallback;
  State authState = State::SaveOnly;
  State anonState = State::SaveOnly;
  std::atomic<bool> paused{true};
  bool empty[6] = {true, true, true, true, true, true};
  std::unique_ptr<LockedPath> folder;
  std::unique_ptr<Pipeline> pipelines[5];
  std::unique_ptr<MPEventProcessor> multiPart;
  TaskEngine timerEngine;
};

}  // namespace telvor
