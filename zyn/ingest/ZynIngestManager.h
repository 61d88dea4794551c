// The sender of the SDK's own telemetry. Reporters hand built events to QueueIngestEvent; the task
// "ProcessZynIngestEvents" takes them in batches of at most 10, filters each batch, writes it as
// one JSON document and POSTs it once to the ingest service. The task
// "MonitorSuccessEventsThread" turns the success counters into summary events every 900 seconds.
// Delivery is best effort: no retry, no re-queueing, no persistence; at shutdown only special
// events get one last, unawaited POST.
//
// The SDK controller starts the service through the component factory (InitIngestService) and
// stops it the same way (ShutdownIngestService); InstallIngestHooks (IngestHooks.h) connects the
// factory and the lower libraries' reporting functions to this library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "zyn/ingest/ZynIngestConfig.h"
#include "zyn/ingest/ZynIngestEvent.h"
#include "zyn/platform/logging/Logger.h"

namespace orvix::zyn::internal {

class HttpRequest;

enum class IngestServiceState : int32_t {
  Initialization = 0,
  Running = 1,
  Pause = 2,
  Shutdown = 3,
  Disabled = 4,
};

using IngestBatch = std::vector<std::shared_ptr<ZynIngestEvent>>;

// Starts the service unless the switch file "ZYNClient_Ingest.zynconfig" in the user SDK folder
// turns it off (state Disabled, nothing started).
void InitIngestService();
// Stops the service: events are refused from the first moment, the tasks end (the sender posts
// the special events still waiting, without awaiting the answer) and the manager is destroyed.
void ShutdownIngestService();
// The manager is alive, the state is Running and the switch is off.
bool IsIngestServiceRunning();
// Offers one event; dropped without a word unless the service runs.
void QueueIngestEvent(const std::shared_ptr<ZynIngestEvent>& event);
// Reads the switch file into the disabled flag (missing, unreadable or non-JSON files change
// nothing; a "disableIngestService" that does not convert to bool clears it with an error line).
void ReadIngestDisableSwitch();
bool IsIngestServiceDisabled();
IngestServiceState GetIngestState();
// "Initialization", "Running", "Pause", "Shutdown"; other states as their number.
std::string GetIngestStateName();
// The "message" of the "error-response" object of an error answer; empty when there is none.
std::string ParseIngestErrorMessage(const std::string& body);

class ZynIngestManager {
 public:
  static constexpr size_t kBatchSize = 10;
  static constexpr size_t kQueueBound = 1000;
  static constexpr int32_t kPostTimeoutSeconds = 60;
  static constexpr int32_t kShutdownPostTimeoutSeconds = 3;

  // The one manager, made on the first call.
  static ZynIngestManager* GetInstance();
  ~ZynIngestManager();
  ZynIngestManager(const ZynIngestManager&) = delete;
  ZynIngestManager& operator=(const ZynIngestManager&) = delete;

  // Starts the sender and the monitor task unless they run or the switch is on.
  void StartIngestService();
  // Appends an event (the oldest give way while more than 1000 are queued) and wakes the sender.
  void AddEvent(const std::shared_ptr<ZynIngestEvent>& event);
  // The oldest queued event; empty when none is queued.
  std::shared_ptr<ZynIngestEvent> PopEvent();

  void ProcessIngestEvents();
  void MonitorSuccessEvents();
  // Leaves out principal-read (410) and proxy-read (411, 412) events already carried by a batch
  // since the report flags were last cleared; true when events remain.
  bool FilterBatch(IngestBatch& batch);
  // {"events": [...]} as JsonCpp's default writer writes it; empty when no event serialises.
  std::string BuildBatchBody(const IngestBatch& batch);
  // One POST: 0 sent, 3 failed, 4 error answer, 6 no SDK configuration. With `noWait` the transfer
  // runs on (holding its request) after the call returns 0.
  int32_t PostBatch(const std::string& body, int32_t timeoutSeconds, bool noWait);
  // The special events of the batch and of the queue (at most 10), posted without waiting.
  void FlushSpecialEvents(IngestBatch batch);
  // 0 with the identity client's cached access token of the signed-in user; 6 without an SDK
  // configuration, 322 without a principal or client, else the client's status. Never asks the
  // network.
  int32_t GetIngestAccessToken(std::string& token);
  void TrackRequest(const std::shared_ptr<HttpRequest>& request, bool remove);
  void CancelInFlightRequests();
  void ClearEventQueue();

  // For tests and diagnostics: queued events, and how many waits each task has begun.
  size_t QueuedEventCount();
  uint64_t SenderWaitCount() const { return senderWaits_.load(); }
  uint64_t MonitorWaitCount() const { return monitorWaits_.load(); }

 private:
  friend void ShutdownIngestService();
  ZynIngestManager();
  // The destructor's work; runs once.
  void Stop();
  void Log(int32_t level, const char* format, ...) ZYN_PRINTF_FORMAT(3, 4);
  bool SenderWoken(uint64_t seen) const;

  bool principalReadReported_ = false;
  bool proxyReadReported_ = false;
  std::mutex senderMutex_;
  std::condition_variable senderCondition_;
  std::future<void> senderTask_;
  std::shared_ptr<ZynIngestConfig> config_;
  std::mutex monitorMutex_;
  std::condition_variable monitorCondition_;
  std::future<void> monitorTask_;
  std::mutex inFlightMutex_;
  std::unordered_set<std::shared_ptr<HttpRequest>> inFlight_;

  std::mutex queueMutex_;
  std::deque<std::shared_ptr<ZynIngestEvent>> queue_;  // oldest first
  std::mutex taskStartMutex_;
  std::atomic<uint64_t> wakeups_{0};
  std::atomic<uint64_t> senderWaits_{0};
  std::atomic<uint64_t> monitorWaits_{0};
  std::once_flag stopOnce_;
};

}  // namespace orvix::zyn::internal
