// One persistent event queue of one kind and everything that moves its events to the ingest
// service: its serial queue, its batch timer, the batch in flight and its retry state.
//
// Threads: submitEvent, changeState and kickStart run on the caller's thread; the operations
// named do... run only as tasks on `queue`; the batch timer fires on the shared pool and only
// queues work. A pipeline starts in SaveOnly and posts nothing until its owner moves it to On.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "telvor/core/filesystem/path.h"
#include "telvor/core/http/request.h"
#include "telvor/core/http/response.h"
#include "telvor/core/task/quillo/future.h"
#include "telvor/core/task/serial_queue.h"
#include "telvor/core/task/task_engine.h"
#include "telvor/ingest/event/debug_statistics.h"
#include "telvor/ingest/event/pipeline_kind.h"
#include "telvor/ingest/main/event_store.h"
#include "telvor/ingest/main/pipeline_state.h"

namespace telvor {

class IngestConfigProvider;

namespace http {
class RetryHandler;
}  // namespace http

namespace transfer {
class RequestHandle;
}  // namespace transfer

// The folder of a kind inside an instance folder: "meta_events", "auth_invalid_events",
// "auth_events", "anon_invalid_events", "anon_events", "multi_part_events".
const char* kindFolderName(PipelineKind kind);

// `name` followed by "." and each folder name from `workFolder` up to the data root, leaf first.
std::string extendName(std::string name, const Path& workFolder);

// Posts one request through the session's transfer engine and blocks, without a time limit,
// until the transfer has ended: the answer as received (its error the http_error status for
// 400 to 599), or status 0 and the transfer error.
http::Response doPost(const http::Request& request, const std::string& name);

class Pipeline {
  // First, so that it outlives everything its tasks touch.
  SerialQueue queue;
  IngestConfigProvider* const config;

 public:
  using PurgeCallback = EventStore::PurgeCallback;
  // (stored event, identity flag) -> the event text that is posted.
  using PayloadBuilder = std::function<std::string(const std::string& event, bool withIdentity)>;
  using DebugStats = std::function<void(const std::string& name, PipelineKind kind, debug::Item item,
                                        debug::Action action, debug::Reason reason, uint64_t count)>;
  // (error, valid events, invalid events) handed back to the owner.
  using ErrorCallback =
      std::function<void(std::error_code error, std::vector<std::string> validEvents, std::vector<std::string> invalidEvents)>;

  // Opens the store in `workFolder` (its limits and the encryption key are fixed here); posts
  // nothing and arms nothing.
  Pipeline(IngestConfigProvider* config, Path workFolder, PurgeCallback purgeCallback, std::string name,
           PipelineKind kind);
  // Passes through SaveOnly (nothing is discarded), stops the queue; stored events stay on disk.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Moves to `next`; entering On triggers a batch and arms the timer, leaving it stops the
  // timer; Off empties the auth and auth_invalid stores. Any thread.
  void changeState(State next);
  uint64_t numEvents();

  // Stores the event (encrypted when due) and triggers a batch; in On an event not meant for a
  // batch is posted alone instead. An empty event is skipped with a warning. Throws
  // std::system_error: telvor_error opt_out in Off, event_too_big when the store refuses it.
  void submitEvent(const std::string& event, bool batch);
  void storeEvent(const std::string& event);
  // The text to store: the ciphertext for the valid-event kinds while encryption is enabled.
  std::string encryptIfEnabled(const std::string& event);
  void push(const std::string& stored);
  // Queues a batch when the pipeline is On, no batch is in progress and at least batchSize
  // (or, without `useBatchSize`, one) events are stored; calls onEmpty for an empty store.
  void kickStart(bool useBatchSize);
  void startBatchTimer();
  void onBatchTimeout();

  // Waits (blocking the caller) until no batch is in progress, then posts batch after batch on
  // the queue until the store is empty or a post fails. The future holds the first failure (a
  // transfer error, or the http_error status of a 400 to 599 answer), else no error; a refused
  // flush (retry waiting, flush paused, state not On with events stored) holds no error either.
  quillo::v1::future<std::error_code> flush();

  // Posts one event alone, beside the batches; a failed post stores it for a later batch.
  void directPostAsync(const std::string& event);
  void doDirectPost(const std::string& event);

  // Queues `task` behind the wrapper that bails out when the pipeline stopped being On and
  // turns a failure into the end of the batch.
  void enqueueTask(std::function<void()> task);
  // Queue tasks, public for tests (which run them on `queue` or on a pipeline nothing else uses).
  bool doInitiateRequest();
  std::vector<std::string> doDecrypt(std::vector<std::string> stored);
  std::vector<std::string> doFilterInvalidEvents(const std::vector<std::string>& stored,
                                                 const std::vector<std::string>& decrypted);
  std::vector<std::string> doBuildPayloads(std::vector<std::string> events);
  std::string doBatch(const std::vector<std::string>& payloads);
  http::Request makeIngestRequest(std::string body);
  void doPostBatch();
  void doResetState();
  // The end of a batch request, on the thread that ended the transfer: queues doHandleResponse.
  void onNetworkResponse();
  // Pops a successful batch, arms a retry of a retriable failure, ends any other failure.
  void doHandleResponse();
  // The response line: info for a success, error with the error and the body otherwise.
  void logHTTPResponse(const http::Response& response, const std::string& name);
  // True when a retry of the batch's request has been scheduled.
  bool doRetry(const http::Response& response);
  // The retry timer's body: queues the re-post of the kept request.
  void onRetryTimeout();
  // Ends a failed batch: hands its events to errorCallback and removes it from the store.
  void doHandleError();

  // Runs `inspect` on the pipeline's queue and waits for it; a stopped queue runs nothing.
  // For the owner's diagnostics and for tests, which must not touch batch state elsewhere.
  void inspectOnQueue(const std::function<void()>& inspect);

  // Assigned by the owner after construction.
  PayloadBuilder payloadBuilder;
  DebugStats debugStats;
  ErrorCallback errorCallback;  // auth and anon only
  std::function<void()> onEmpty;

  std::atomic<bool> flushPaused{false};
  std::atomic<State> state{State::SaveOnly};
  std::atomic<bool> batchInProgress{false};
  std::atomic<bool> retryInProgress{false};

  const std::string& name() const { return name_; }
  const std::string& statsName() const { return statsName_; }
  PipelineKind kind() const { return kind_; }
  Queue& store() { return *store_; }
  const TaskEngine& timers() const { return timerEngine; }

  // Batch state; touched only by tasks on `queue` (read it through inspectOnQueue).
  uint64_t batchSize = 0;
  std::error_code lastError{0, std::system_category()};
  std::vector<std::string> validEvents;
  std::vector<std::string> invalidEvents;
  http::Request request;
  std::shared_ptr<transfer::RequestHandle> requestHandle;
  std::unique_ptr<http::RetryHandler> retryHandler;
  uint64_t directPostCount = 0;
  std::unordered_map<uint64_t, std::shared_ptr<transfer::RequestHandle>> directPosts;

 private:
  void discardAllEvents();
  bool encrypts() const;
  bool encryptionEnabled() const;
  uint64_t configuredBatchSize() const;
  void bailOut();
  // The retry handler's wait: arms the retry timer after the larger of `delay` and the
  // configured interval of this attempt; false when no interval is configured.
  bool armRetry(std::chrono::milliseconds delay, unsigned attempt);
  std::error_code doFlush(bool retrying);
  void doDirectPostDone(uint64_t number, const std::string& event);
  void stats(debug::Item item, debug::Action action, debug::Reason reason, uint64_t count);

  std::string name_;
  std::string statsName_;
  std::string encryptionKey;
  std::unique_ptr<Queue> store_;
  const PipelineKind kind_;
  const bool compressBody = true;
  // Last, so that the timer is gone before anything it reads.
  TaskEngine timerEngine;
};

}  // namespace telvor
