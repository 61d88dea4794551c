/*
 * Runs the telemetry pipeline. A process-wide manager owns a sender task that takes queued events,
 * groups them into batches, drops repeated principal and proxy read events, and POSTs each batch
 * as {"events": [...]} to the configured ingest URL. It also owns a monitor task that, every
 * fifteen minutes, turns the success counters into summary reports. Atomics shared by the free
 * functions and the manager hold the service state, whether a manager is alive, the local off
 * switch and the monitor state. InitIngestService reads the switch, makes the manager and starts
 * both tasks. ShutdownIngestService detaches the manager and stops it; stopping wakes and joins
 * both tasks, and the sender's last act is a POST of the waiting special events that nobody waits
 * for.
 */
#include "zyn/ingest/ZynIngestManager.h"

#include <json/json.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <sstream>
#include <utility>

#include "compat/platform/clock.h"
#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/identity/principal/UserPrincipalManager.h"
#include "zyn/ingest/IngestApiKey.h"
#include "zyn/ingest/IngestReporting.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/config/ZynStatusCode.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/http/HttpRequestMac.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/threads/ClockWait.h"
#include "zyn/platform/threads/ThreadWrapper.h"
#include "zyn/storage/items/StorageManager.h"

namespace orvix::zyn::internal {
namespace {

using namespace std::chrono_literals;

constexpr char kModule[] = "ZynIngestManager";
constexpr char kSwitchFileName[] = "ZYNClient_Ingest";
constexpr char kSwitchFileExtension[] = ".zynconfig";
// A partial batch is sent once it has waited five minutes without a wake-up.
constexpr auto kPartialBatchWait = 300s;
// The sender also wakes at least hourly when idle or paused, even without an event.
constexpr auto kIdleWait = 1h;
constexpr auto kMonitorPeriod = 900s;

// The SDK status of a missing configuration and of an unspecified identity-service error.
constexpr int32_t kInvalidConfigStatus = 6;
constexpr int32_t kIdentityErrorStatus = 322;

// Holds an IngestServiceState as an int, so the sender can use compare-exchange to move
// Initialization to Running only once.
std::atomic<int32_t> gState{static_cast<int32_t>(IngestServiceState::Initialization)};
std::atomic<bool> gAlive{false};
std::atomic<bool> gDisabled{false};
// 0 before the monitor starts, 1 while running, 2 when started while the switch is off, and
// kMonitorStopping once Stop has begun.
std::atomic<int32_t> gMonitorState{0};

constexpr int32_t kMonitorStopping = 3;

IngestServiceState State() { return static_cast<IngestServiceState>(gState.load()); }
void SetState(IngestServiceState state) { gState.exchange(static_cast<int32_t>(state)); }

// Events are taken only when a manager is alive, the sender has reached Running and the local
// switch is off.
bool AcceptingEvents() { return gAlive.load() && State() == IngestServiceState::Running && !gDisabled.load(); }

// The one manager. The singleton mutex serialises making and destroying it; reporters reach it
// through `current`, copied under a lock of its own, so a reporter never waits for a shutdown.
struct ManagerHolder {
  std::mutex singletonMutex;
  std::shared_ptr<ZynIngestManager> manager;
  std::mutex currentMutex;
  std::shared_ptr<ZynIngestManager> current;
};

ManagerHolder& Holder() {
  static auto* holder = new ManagerHolder();  // reached from exit-time code too
  return *holder;
}

// Reporters copy the pointer under currentMutex, never under singletonMutex. ShutdownIngestService
// holds singletonMutex while Stop joins the tasks, so a reporter is never held up by that join.
std::shared_ptr<ZynIngestManager> CurrentManager() {
  std::lock_guard<std::mutex> lock(Holder().currentMutex);
  return Holder().current;
}

// The transfers of unawaited POSTs, each holding its request until it ends. Made on first use,
// after the component factory, so its end at process exit (which waits for the transfers)
// comes first.
struct NoWaitTransfers {
  std::mutex mutex;
  std::vector<std::future<void>> running;

  // Before appending, finished transfers are pruned (wait_for(0s) does not block), so the list
  // keeps only transfers that are still running plus the new one.
  void Add(std::future<void> transfer) {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(running, [](std::future<void>& task) { return task.wait_for(0s) == std::future_status::ready; });
    running.push_back(std::move(transfer));
  }
};

NoWaitTransfers& Transfers() {
  static NoWaitTransfers transfers;
  return transfers;
}

// Shuts a service that was never shut down down at process exit.
struct ExitShutdown {
  ~ExitShutdown() { ShutdownIngestService(); }
};

// Transfers() is built before exitShutdown. Statics are destroyed in reverse order, so at exit the
// shutdown runs first and queues its no-wait POST, and the transfers are waited for afterwards.
void ArmExitShutdown() {
  Transfers();
  static ExitShutdown exitShutdown;
}

// Text longer than the 1023 characters the buffer holds is cut by vsnprintf. The result is passed
// through "%s" so that "%" in the formatted text is not read as a format again.
void LogLine(int32_t level, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof(text), format, args);
  try {
    ZynLog(kModule, level, nullptr, "%s", text);
  } catch (...) {
    // A failed log line never changes an outcome.
  }
}

void LogFree(int32_t level, const char* format, ...) ZYN_PRINTF_FORMAT(2, 3);
void LogFree(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine(level, format, args);
  va_end(args);
}

}  // namespace

// ---- Free functions ---------------------------------------------------------------------------

bool IsIngestServiceRunning() { return AcceptingEvents(); }

bool IsIngestServiceDisabled() { return gDisabled.load(); }

IngestServiceState GetIngestState() { return State(); }

// A state outside these four cases, Disabled among them, is shown as its number.
std::string GetIngestStateName() {
  switch (State()) {
    case IngestServiceState::Initialization:
      return "Initialization";
    case IngestServiceState::Running:
      return "Running";
    case IngestServiceState::Pause:
      return "Pause";
    case IngestServiceState::Shutdown:
      return "Shutdown";
    default:
      return std::to_string(gState.load());
  }
}

// The switch is read from <user SDK folder>/ZYNClient_Ingest.zynconfig; {"disableIngestService":
// true} turns telemetry off. No folder, no readable file or unparsable JSON leaves the current
// value alone. An absent member reads as false. Only a thrown exception, such as a member of a
// type asBool rejects, resets the switch to false.
void ReadIngestDisableSwitch() {
  std::string folder;
  if (OSUtils::GetUserSdkFolder(folder) != 0) return;
  const std::string path = folder + "/" + kSwitchFileName + kSwitchFileExtension;
  try {
    // The user's file, read by a process that may be root: a link, a FIFO or an endless file
    // there counts as no switch.
    std::string text;
    if (!FileHandlingUtilsWithLocking::ReadFileContents(path, text, kSmallFileLimit)) return;
    Json::Value root;
    if (!ParseJsonText(text, root)) return;
    gDisabled.store(root["disableIngestService"].asBool());
  } catch (const std::exception& error) {
    gDisabled.store(false);
    LogFree(kLogError, "The telemetry switch file could not be read: %s", error.what());
  }
}

// When the switch is on, the state becomes Disabled and no manager or task is made.
void InitIngestService() {
  ReadIngestDisableSwitch();
  if (gDisabled.load()) {
    SetState(IngestServiceState::Disabled);
    LogFree(kLogInfo, "Telemetry is switched off locally");
    return;
  }
  ZynIngestManager::GetInstance()->StartIngestService();
}

// gAlive is cleared first so QueueIngestEvent turns events away at once. The manager is moved out
// of the holder, so a later GetInstance makes a fresh one. Stop runs under singletonMutex, so a
// concurrent GetInstance waits until the old manager has stopped. Stop runs once, so the
// destructor's later call does nothing.
void ShutdownIngestService() {
  gAlive.store(false);
  std::shared_ptr<ZynIngestManager> manager;
  {
    std::lock_guard<std::mutex> lock(Holder().singletonMutex);
    manager = std::move(Holder().manager);
    {
      std::lock_guard<std::mutex> currentLock(Holder().currentMutex);
      Holder().current.reset();
    }
    // A reporter that still holds the manager only appends to a queue nobody reads.
    if (manager) manager->Stop();
  }
  if (manager) LogFree(kLogInfo, "Telemetry service shut down");
}

// Null events, and any event reported while the service is not accepting, are dropped without a
// word.
void QueueIngestEvent(const std::shared_ptr<ZynIngestEvent>& event) {
  if (!event || !AcceptingEvents()) return;
  if (std::shared_ptr<ZynIngestManager> manager = CurrentManager()) manager->AddEvent(event);
}

// For example, {"error-response":{"message":"bad key"}} gives "bad key". An empty body, invalid
// JSON or a missing member gives "".
std::string ParseIngestErrorMessage(const std::string& body) {
  if (body.empty()) return std::string();
  try {
    Json::Value root;
    if (!ParseJsonText(body, root)) return std::string();
    const Json::Value& answer = root["error-response"];
    return answer["message"].asString();
  } catch (const std::exception&) {
    return std::string();
  }
}

// ---- The manager ------------------------------------------------------------------------------

ZynIngestManager* ZynIngestManager::GetInstance() {
  // The holder keeps ownership. The raw pointer stays valid only until ShutdownIngestService
  // releases the manager.
  std::lock_guard<std::mutex> lock(Holder().singletonMutex);
  if (!Holder().manager) {
    ArmExitShutdown();
    std::shared_ptr<ZynIngestManager> manager(new ZynIngestManager());
    Holder().manager = manager;
    std::lock_guard<std::mutex> currentLock(Holder().currentMutex);
    Holder().current = std::move(manager);
  }
  return Holder().manager.get();
}

// A manager made after a shutdown puts the shared state back to its starting values, so its tasks
// can run again.
ZynIngestManager::ZynIngestManager() : config_(GetIngestConfigShared()) {
  Log(kLogInfo, "Telemetry manager created");
  SetState(IngestServiceState::Initialization);
  gMonitorState.store(0);
  gAlive.store(true);
}

ZynIngestManager::~ZynIngestManager() { Stop(); }

void ZynIngestManager::Log(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine(level, format, args);
  va_end(args);
}

// The monitor is stopped first, then the state moves to Shutdown and the sender is woken. Requests
// in flight are cancelled so a blocked Execute returns early. Both tasks are joined under
// taskStartMutex_, so StartIngestService cannot start one during the join. Events still queued are
// discarded only after the sender's final flush.
void ZynIngestManager::Stop() {
  std::call_once(stopOnce_, [this] {
    gMonitorState.store(kMonitorStopping);
    {
      // Under the monitor's lock, so the wake-up cannot fall between its check and its wait.
      std::lock_guard<std::mutex> lock(monitorMutex_);
      monitorCondition_.notify_all();
    }
    SetState(IngestServiceState::Shutdown);
    ++wakeups_;
    { std::lock_guard<std::mutex> waking(senderMutex_); }
    senderCondition_.notify_all();
    gAlive.store(false);
    CancelInFlightRequests();
    std::lock_guard<std::mutex> lock(taskStartMutex_);
    if (monitorTask_.valid()) monitorTask_.wait();
    if (senderTask_.valid()) senderTask_.wait();
    ClearEventQueue();
  });
}

// The call can be repeated; each task is started at most once per manager, and neither starts
// while the switch is on.
void ZynIngestManager::StartIngestService() {
  std::lock_guard<std::mutex> lock(taskStartMutex_);
  if (!senderTask_.valid() && !gDisabled.load()) {
    senderTask_ = ThreadWrapper::RunAsync([this] { ProcessIngestEvents(); }, "ProcessZynIngestEvents");
    Log(kLogInfo, "Telemetry sender started");
  }
  if (!monitorTask_.valid() && !gDisabled.load()) {
    monitorTask_ = ThreadWrapper::RunAsync([this] { MonitorSuccessEvents(); }, "MonitorSuccessEventsThread");
    Log(kLogInfo, "Telemetry success monitor started");
  }
}

// The oldest events are dropped first, so the queue never holds more than kQueueBound + 1 events.
void ZynIngestManager::AddEvent(const std::shared_ptr<ZynIngestEvent>& event) {
  if (!event) return;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    while (queue_.size() > kQueueBound) queue_.pop_front();
    queue_.push_back(event);
  }
  // The counter changes before the notify, so a sender that noted the old value sees itself woken
  // even if the notify came before its wait.
  ++wakeups_;
  { std::lock_guard<std::mutex> waking(senderMutex_); }
  senderCondition_.notify_one();
}

std::shared_ptr<ZynIngestEvent> ZynIngestManager::PopEvent() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (queue_.empty()) return nullptr;
  std::shared_ptr<ZynIngestEvent> event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

size_t ZynIngestManager::QueuedEventCount() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_.size();
}

void ZynIngestManager::ClearEventQueue() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.clear();
  }
  Log(kLogInfo, "Telemetry queue emptied");
}

// The predicate for every sender wait: a new event since the value was noted, or a shutdown.
bool ZynIngestManager::SenderWoken(uint64_t seen) const {
  return wakeups_.load() != seen || State() == IngestServiceState::Shutdown;
}

// The read flags start clear, so the first principal and proxy read events after a start are sent.
void ZynIngestManager::ProcessIngestEvents() {
  principalReadReported_ = false;
  proxyReadReported_ = false;
  // Only a manager that has not been stopped yet starts running.
  int32_t expected = static_cast<int32_t>(IngestServiceState::Initialization);
  // If Stop has already set Shutdown, the exchange fails, the loop never runs and the sender goes
  // straight to its final flush.
  gState.compare_exchange_strong(
      expected, static_cast<int32_t>(gDisabled.load() ? IngestServiceState::Pause : IngestServiceState::Running));
  Log(kLogInfo, "Telemetry sender running");
  // Held only while waiting: whoever wakes the sender takes it for a moment before the notify, so
  // a wake-up cannot fall between the sender's last look and its wait, and never waits for a post.
  std::unique_lock<std::mutex> lock(senderMutex_, std::defer_lock);
  const auto wait = [&](std::chrono::steady_clock::time_point until, const std::function<bool()>& woken) {
    lock.lock();
    WaitUntilWithClock(senderCondition_, lock, until, woken);
    lock.unlock();
  };
  Log(kLogInfo, "Telemetry state: %s", GetIngestStateName().c_str());

  // The batch, specialSeen and timedOut outlive each pass, so a partial batch keeps growing across
  // wake-ups until one of the send conditions holds.
  IngestBatch batch;
  bool specialSeen = false;
  bool timedOut = false;
  while (State() != IngestServiceState::Shutdown) {
    // Noted before the queue is read: an event added from here on ends the coming wait, even one
    // that arrives after the queue was found empty.
    const uint64_t seen = wakeups_.load();
    // Only the events taken now are filtered: a read event already in the batch keeps its place.
    IngestBatch taken;
    // Takes at most enough events to fill the batch to kBatchSize; the rest stay queued for the
    // next pass.
    while (batch.size() + taken.size() < kBatchSize && QueuedEventCount() > 0) {
      if (std::shared_ptr<ZynIngestEvent> event = PopEvent()) {
        specialSeen = specialSeen || event->IsSpecial();
        taken.push_back(std::move(event));
      }
    }
    // When filtering leaves nothing, nothing is added, so a wake-up caused only by repeated read
    // events sends nothing.
    if (FilterBatch(taken)) batch.insert(batch.end(), taken.begin(), taken.end());
    if (!batch.empty() && (batch.size() >= kBatchSize || timedOut || specialSeen)) {
      const std::string body = BuildBatchBody(batch);
      // An empty body counts as result 5. The batch is cleared whatever the result, so an
      // undelivered batch is never retried.
      const int32_t result = body.empty() ? 5 : PostBatch(body, kPostTimeoutSeconds, false);
      if (result == 3) {
        Log(kLogInfo, "A telemetry batch of %zu events was not delivered", batch.size());
      } else if (result != 0) {
        Log(kLogError, "A telemetry batch of %zu events was dropped: result %d", batch.size(), result);
      }
      batch.clear();
      timedOut = false;
      specialSeen = false;
    }

    const auto woken = [this, seen] { return SenderWoken(seen); };
    // When events are accepted and the queue is not empty, none of these branches waits, and the
    // loop takes more events at once.
    if (!batch.empty() && AcceptingEvents()) {
      // A partial batch waits for company; every wake-up starts a new period.
      const auto noted = compat::steadyNow();
      ++senderWaits_;
      wait(noted + kPartialBatchWait, woken);
      // Only a wait that lasted the full five minutes sets timedOut. For example, an event
      // arriving after 200 seconds ends the wait with timedOut false.
      timedOut = compat::steadyNow() - noted >= kPartialBatchWait;
    } else if (QueuedEventCount() == 0 && AcceptingEvents()) {
      ++senderWaits_;
      wait(compat::steadyNow() + kIdleWait, woken);
      principalReadReported_ = false;
      proxyReadReported_ = false;
    } else if (!gAlive.load()) {
      // The shutdown has begun; its wake-up ends this wait.
      wait(compat::steadyNow() + kIdleWait, woken);
    } else if (State() != IngestServiceState::Running || gDisabled.load()) {
      // Switched off while running: nothing may leave, and nothing is kept for later.
      batch.clear();
      specialSeen = false;
      timedOut = false;
      ClearEventQueue();
      ++senderWaits_;
      wait(compat::steadyNow() + kIdleWait, woken);
    }
  }
  // Whatever is left in the batch and the queue goes to the final flush, which keeps only special
  // events.
  FlushSpecialEvents(batch);
  Log(kLogInfo, "Telemetry sender stopped");
}

// The monitor's lock is held except while waiting, so Stop's notify under the same lock cannot
// fall between the check and the wait. The compare-exchange leaves kMonitorStopping alone, so a
// monitor started after Stop began exits at once.
void ZynIngestManager::MonitorSuccessEvents() {
  int32_t expected = 0;
  gMonitorState.compare_exchange_strong(expected, gDisabled.load() ? 2 : 1);
  Log(kLogInfo, "Telemetry success monitor running");
  std::unique_lock<std::mutex> lock(monitorMutex_);
  ZynIngestEventCountMonitor& counters = ZynIngestEventCountMonitor::GetInstance();
  const auto stopping = [] { return gMonitorState.load() == kMonitorStopping; };
  while (!stopping()) {
    ++monitorWaits_;
    WaitWithClock(monitorCondition_, lock, kMonitorPeriod, stopping);
    // Counts are not taken while events are refused, so they add up until the next round that can
    // report them.
    if (!AcceptingEvents() || stopping()) continue;
    // GetKeys returns every id ever counted. GetCategory throws for an id it does not know, and
    // the catch below absorbs that.
    for (int32_t key : counters.GetKeys()) {
      try {
        if (!counters.Contains(key)) continue;
        const int32_t category = counters.GetCategory(key);
        const uint64_t count = counters.TakeCount(key);
        // An id with nothing counted since the last round is skipped, so no summary of zero is
        // sent.
        if (count == 0) continue;
        switch (category) {
          case kIngestCategoryWorkflow:
            ReportWorkflowSuccessSummary(key, count);
            break;
          case kIngestCategoryNetwork:
            ReportNetworkSuccessSummary(key, count);
            break;
          case kIngestCategoryStorage:
            ReportStorageSuccessSummary(key, count);
            break;
          default:
            Log(kLogError, "Successes of sub-category %d have the unknown category %d", key, category);
        }
      } catch (...) {
        // One counter's fault does not keep the others from being reported.
      }
    }
  }
  Log(kLogInfo, "Telemetry success monitor stopped");
}

// Returns false when the batch is empty after filtering. For example, with principalReadReported_
// already set, [410, 300] becomes [300]. On the first pass [410, 410] is kept whole and the flag
// is set. Sub-categories 411 and 412 count as proxy reads.
bool ZynIngestManager::FilterBatch(IngestBatch& batch) {
  bool principalRead = false;
  bool proxyRead = false;
  for (const auto& event : batch) {
    if (!event) continue;
    principalRead = principalRead || event->IsPrincipalReadEvent();
    proxyRead = proxyRead || event->IsProxyReadEvent();
  }
  if ((principalRead || proxyRead) && (principalReadReported_ || proxyReadReported_)) {
    std::erase_if(batch, [this](const std::shared_ptr<ZynIngestEvent>& event) {
      return event && ((principalReadReported_ && event->IsPrincipalReadEvent()) ||
                       (proxyReadReported_ && event->IsProxyReadEvent()));
    });
  }
  proxyReadReported_ = proxyReadReported_ || proxyRead;
  principalReadReported_ = principalReadReported_ || principalRead;
  return !batch.empty();
}

// An event whose ToJson answers false, because it names neither a device nor a user or could not
// be built, is left out. If none remain, the empty text tells the caller to send nothing.
std::string ZynIngestManager::BuildBatchBody(const IngestBatch& batch) {
  Json::Value events(Json::arrayValue);
  for (const auto& event : batch) {
    if (!event) {
      Log(kLogError, "An empty telemetry event was left out of a batch");
      continue;
    }
    Json::Value json(Json::objectValue);
    if (event->ToJson(json)) events.append(std::move(json));
  }
  if (events.empty()) return std::string();
  Json::Value root(Json::objectValue);
  root["events"] = std::move(events);
  return Json::writeString(Json::StreamWriterBuilder(), root);
}

// Result codes: 0 delivered or handed to a transfer, 3 not delivered, 4 refused by the service, 6
// no SDK configuration. A failed token lookup does not stop the post; the request simply goes
// without an Authorization header.
int32_t ZynIngestManager::PostBatch(const std::string& body, int32_t timeoutSeconds, bool noWait) {
  std::string token;
  const int32_t tokenStatus = GetIngestAccessToken(token);
  const SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig();
  if (config == nullptr) {
    Log(kLogError, "No SDK configuration to post telemetry with (token status %d)", tokenStatus);
    return kInvalidConfigStatus;
  }
  NameValueList headers = {{"Content-Type", "application/json"},
                           {"Connection", "close"},
                           {"User-Agent", config->GetUserAgent()},
                           {"X-Api-Key", GetIngestApiKey()}};
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  std::shared_ptr<HttpRequest> request = HttpRestConnectorForPost(config->GetIngestUrl(), headers, {}, body);
  if (!request) {
    Log(kLogError, "No telemetry request could be made for the ingest URL");
    return 3;
  }
  {
    std::string userName;
    std::string password;
    // Proxy credentials are applied only when the storage manager exists and reports success.
    std::unique_ptr<StorageManager> storage = ZynLibFactory::GetInstance()->CreateStorageManager(1);
    if (storage && storage->GetProxyCredentials(userName, password) == 0) {
      request->SetProxyCredentials(userName, password);
    }
  }

  // A no-wait request is never tracked, so CancelInFlightRequests cannot cancel it; it runs until
  // its time-out or its answer.
  if (noWait) {
    // The transfer owns the request until it ends; nobody waits for its answer.
    Transfers().Add(ThreadWrapper::RunAsync(
        [request, timeoutSeconds] {
          HttpRestResponseData response;
          request->Execute(response, timeoutSeconds, 0);
        },
        "IngestShutdownPost"));
    return 0;
  }

  // Tracking lets Stop cancel this request from another thread. The shared pointer in the set
  // keeps the request alive until it is removed.
  TrackRequest(request, false);
  // A shutdown whose cancel ran before the request was tracked must not wait out the time-out.
  if (!gAlive.load()) request->Cancel();
  HttpRestResponseData response;
  const int32_t status = request->Execute(response, timeoutSeconds, 0);
  TrackRequest(request, true);
  if (status == kHttpStatusCompleted) {
    Log(kLogDebug, "Telemetry batch delivered");
    return 0;
  }
  if (status == kHttpStatusRejected) {
    Log(kLogError, "The ingest service refused a telemetry batch: HTTP %d, %s",
        static_cast<int>(response.httpStatusCode), ParseIngestErrorMessage(response.body).c_str());
    return 4;
  }
  Log(kLogError, "A telemetry batch could not be delivered: request status %d", status);
  return 3;
}

// The batch is taken by value, so moving its events out does not touch the caller's batch.
// Non-special events popped from the queue here are discarded. The post does not wait, so Stop's
// join is not held up by the network.
void ZynIngestManager::FlushSpecialEvents(IngestBatch batch) {
  Log(kLogInfo, "Posting the special telemetry events still waiting");
  IngestBatch special;
  for (auto& event : batch) {
    if (event && event->IsSpecial()) special.push_back(std::move(event));
  }
  while (special.size() < kBatchSize && QueuedEventCount() > 0) {
    std::shared_ptr<ZynIngestEvent> event = PopEvent();
    if (event && event->IsSpecial()) special.push_back(std::move(event));
  }
  if (!FilterBatch(special)) return;
  const std::string body = BuildBatchBody(special);
  if (!body.empty()) PostBatch(body, kShutdownPostTimeoutSeconds, true);
}

// Returns 6 with no SDK configuration and 322 when no principal or connector can be had. Otherwise
// it returns the connector's status as ZynCommonLib maps it, and the token is written only through
// that call. PostBatch uses the status only in a log line.
int32_t ZynIngestManager::GetIngestAccessToken(std::string& token) {
  std::shared_ptr<ZynLibFactory> factory = ZynLibFactory::GetInstance();
  if (factory->GetAppConfig() == nullptr) {
    Log(kLogError, "No SDK configuration for the telemetry token");
    return kInvalidConfigStatus;
  }
  PrincipalMgrStatus principalStatus = 0;
  std::unique_ptr<UserPrincipalEntity> principal;
  if (std::unique_ptr<UserPrincipalManager> manager = factory->CreateUserPrincipalManager()) {
    principal = manager->GetPrincipal(principalStatus);
  }
  std::unique_ptr<KeyrixConnector> connector = CreateKeyrixConnector("", "", "");
  if (principalStatus != 0 || !principal || !connector) {
    Log(kLogError, "No signed-in user for the telemetry token (status %u)", principalStatus);
    return kIdentityErrorStatus;
  }
  const int32_t status = ZynCommonLib::MapConnectorStatus(connector->GetCachedAccessToken(principal->GetDeviceToken(), token));
  if (status != 0) Log(kLogError, "No cached access token for telemetry: status %d", status);
  return status;
}

void ZynIngestManager::TrackRequest(const std::shared_ptr<HttpRequest>& request, bool remove) {
  std::lock_guard<std::mutex> lock(inFlightMutex_);
  if (remove) {
    inFlight_.erase(request);
  } else {
    inFlight_.insert(request);
  }
}

// The set is emptied after cancelling, so the tracked requests are released here. A later
// TrackRequest removal of the same request then finds nothing to erase.
void ZynIngestManager::CancelInFlightRequests() {
  std::lock_guard<std::mutex> lock(inFlightMutex_);
  for (const auto& request : inFlight_) request->Cancel();
  inFlight_.clear();
}

}  // namespace orvix::zyn::internal
