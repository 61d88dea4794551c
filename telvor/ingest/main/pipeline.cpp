/*
 * Stores events of one kind in an EventStore and posts them in batches to the ingest service, or
 * posts them one at a time when the pipeline is On and the caller asks for no batching.
 * `batchInProgress` is a single posting token: kickStart, the batch timer and flush take it, and
 * it is released when a batch ends, bails out or fails. Each batch runs as serial-queue tasks:
 * doInitiateRequest peeks, decrypts, filters, builds payloads and posts asynchronously;
 * onNetworkResponse queues doHandleResponse, which pops on success or hands the failure to the
 * retry handler, whose timer reposts the kept request. changeState starts and stops the timers,
 * and Off discards the auth kinds' events.
 */
#include "telvor/ingest/main/pipeline.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

#include "compat/platform/clock.h"
#include "telvor/core/crypto/crypto.h"
#include "telvor/core/filesystem/storage_paths.h"
#include "telvor/core/http/retry_handler.h"
#include "telvor/core/http/status.h"
#include "telvor/core/json/utils.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/logging/log_scope.h"
#include "telvor/core/task/timer.h"
#include "telvor/core/transfer/executor_impl.h"
#include "telvor/core/transfer/perform_request.h"
#include "telvor/core/transfer/request_handle.h"
#include "telvor/core/types/errors.h"
#include "telvor/core/utils/exception_utils.h"
#include "telvor/core/utils/time_utils.h"
#include "telvor/core/utils/wait_for.h"
#include "telvor/ingest/event/event_preset.h"
#include "telvor/ingest/main/gzip.h"
#include "telvor/ingest/main/ingest_config_provider.h"
#include "telvor/ingest/service/ingest_request.h"
#include "telvor/ingest/session/session_access.h"

namespace telvor {
namespace {

constexpr const char* kModule = "pipeline";

using Config = service::config::ingest::Config;

// Only these three are valid kinds: the others use the invalid-event rotation settings and are
// never encrypted.
bool isValidKind(PipelineKind kind) {
  return kind == PipelineKind::meta || kind == PipelineKind::auth || kind == PipelineKind::anon;
}

EventStoreParams storeParams(const IngestConfigProvider& config, const std::string& name, PipelineKind kind) {
  const bool valid = isValidKind(kind);
  return config.read([&](const Config& c) {
    const auto& r = c.reserved.filerotation;
    EventStoreParams params;
    params.name = name;
    params.rotationSize = valid ? r.eventFileRotationSize : r.invalidEventFileRotationSize;
    params.folderSize = valid ? r.eventFolderSize : r.invalidEventFolderSize;
    const uint64_t ttl = valid ? r.eventFileRetentionPeriod : r.invalidEventFileRetentionPeriod;
    // Clamped so a huge configured period cannot wrap to a negative int64.
    params.ttl = static_cast<int64_t>(std::min<uint64_t>(ttl, std::numeric_limits<int64_t>::max()));
    return params;
  });
}

}  // namespace

// The walk from the work folder up to the data root: "." and each folder's name, leaf first.
std::string extendName(std::string name, const Path& workFolder) {
  const Path root = StoragePaths::dataRoot(false);
  Path folder = workFolder;
  // Example: name "orphan" with work folder <root>/x/auth_events gives "orphan.auth_events.x". The
  // loop also stops at an empty or "/" leaf, or where a parent equals its child, so a folder
  // outside the data root still ends.
  while (!(folder == root)) {
    const std::string leaf = folder.filename();
    if (leaf.empty() || leaf == "/") break;
    name += "." + leaf;
    Path parent = folder.parentPath();
    if (parent == folder) break;
    folder = std::move(parent);
  }
  return name;
}


const char* kindFolderName(PipelineKind kind) {
  // Indexed by the kind's value.
  static const char* const kFolders[] = {"meta_events",         "auth_invalid_events", "auth_events",
                                         "anon_invalid_events", "anon_events",         "multi_part_events"};
  const auto index = static_cast<size_t>(kind);
  // An out-of-range kind yields "unknown_events" instead of reading past the array.
  return index < std::size(kFolders) ? kFolders[index] : "unknown_events";
}

// The encryption key is hashed from the passphrase once, here, so a later passphrase change does
// not reach this pipeline. storeParams reads name_, which relies on name_ being initialised before
// store_.
Pipeline::Pipeline(IngestConfigProvider* config, Path workFolder, PurgeCallback purgeCallback, std::string name,
                   PipelineKind kind)
    : config(config),
      name_(extendName(std::move(name), workFolder)),
      statsName_(workFolder.parentPath().filename()),
      encryptionKey(crypto::sha256(config->read([](const Config& c) { return c.reserved.security.encryptionPassphrase; }))),
      store_(std::make_unique<EventStore>(workFolder, std::move(purgeCallback), storeParams(*config, name_, kind))),
      kind_(kind) {
  TELVOR_SLOG(info, kModule, "Open pipeline: num_events=" << store_->size() << " name=" << name_);
}

Pipeline::~Pipeline() {
  // Leaving On first stops the batch timer and releases the token, and it makes any queued batch
  // task bail out.
  changeState(State::SaveOnly);
  timerEngine.stop();
  queue.stop();
  TELVOR_SLOG(info, kModule, "Close pipeline: num_events=" << store_->size() << " name=" << name_);
  // Released while the queue object still exists: a completion racing this finds it stopped.
  directPosts.clear();
  requestHandle.reset();
}

uint64_t Pipeline::numEvents() { return store_->size(); }

uint64_t Pipeline::configuredBatchSize() const {
  return config->read([](const Config& c) { return c.reserved.event.batchSize; });
}

bool Pipeline::encrypts() const { return isValidKind(kind_); }

bool Pipeline::encryptionEnabled() const {
  return config->read([](const Config& c) { return c.reserved.security.encryptionEnabled; });
}

// State ---------------------------------------------------------------------------------------

void Pipeline::changeState(State next) {
  // The exchange makes a repeated state a no-op, and of two racing callers only one sees the
  // change.
  const State previous = state.exchange(next);
  if (previous == next) return;
  TELVOR_SLOG(info, kModule, "Change state: name=" << name_ << " state=" << next);
  if (next == State::On) {
    // Starts only a full batch now; smaller counts wait for the batch timer started below.
    kickStart(true);
    timerEngine.start();
    startBatchTimer();
    return;
  }
  timerEngine.stop();
  batchInProgress = false;
  // Only the auth kinds lose their stored events on Off; meta and anon events are kept.
  if (next == State::Off && (kind_ == PipelineKind::auth || kind_ == PipelineKind::auth_invalid)) {
    TELVOR_SLOG(warn, kModule, "Discard all events: reason=optout name=" << name_);
    discardAllEvents();
  }
}

void Pipeline::discardAllEvents() {
  queue.schedule<SerialQueue>(0, [this] {
    // Counted before the clear so the stats report how many were dropped.
    const uint64_t count = store_->size();
    store_->clear();
    stats(debug::Item::event, debug::Action::discarded, debug::Reason::opt_out, count);
  });
}

// Intake --------------------------------------------------------------------------------------

void Pipeline::submitEvent(const std::string& event, bool batch) {
  TELVOR_SLOG(debug, kModule, "Submit event: name=" << name_ << " batch=" << (batch ? 1 : 0) << " payload=" << event);
  if (event.empty()) {
    TELVOR_SLOG(warn, kModule, "Skip empty event: name=" << name_);
    return;
  }
  // Any state other than Off and On stores the event.
  if (state == State::Off) throw std::system_error(make_error_code(telvor_error::opt_out), "pipeline is in off state");
  if (state == State::On && !batch) {
    directPostAsync(event);
    return;
  }
  storeEvent(event);
}

void Pipeline::storeEvent(const std::string& event) {
  push(encryptIfEnabled(event));
  // A push that fills a batch starts the posting at once.
  kickStart(true);
}

std::string Pipeline::encryptIfEnabled(const std::string& event) {
  if (!encrypts() || !encryptionEnabled()) return event;
  std::string cipher = crypto::encrypt(encryptionKey, event);
  // An empty record would read back as an unreadable event: refuse rather than store it.
  if (cipher.empty()) throw std::system_error(make_error_code(telvor_error::unknown), "payload encryption failed");
  return cipher;
}

void Pipeline::push(const std::string& stored) {
  TELVOR_SLOG(debug, kModule, "Push: name=" << name_);
  store_->push(stored);
}

void Pipeline::kickStart(bool useBatchSize) {
  // Example: batch size 50 with 10 stored starts nothing on a push, but the timer's threshold of 1
  // posts those 10.
  const uint64_t threshold = useBatchSize ? configuredBatchSize() : 1;
  const uint64_t count = store_->size();
  // The plain load skips the exchange in the common case; the exchange lets exactly one caller
  // take the token. It is released again when doInitiateRequest leaves no request in flight.
  if (!batchInProgress && state == State::On && count >= threshold && !batchInProgress.exchange(true))
    enqueueTask([this] {
      if (!doInitiateRequest()) batchInProgress = false;
    });
  // Fires on every kickStart that finds the store empty, whatever the state, so listeners may hear
  // it repeatedly.
  if (count == 0 && onEmpty) onEmpty();
}

void Pipeline::startBatchTimer() {
  const uint64_t interval = config->read([](const Config& c) { return c.reserved.event.batchInterval; });
  // onBatchTimeout arms the next timer, so the interval repeats while the timer engine runs.
  timerEngine.schedule<Timer>(std::chrono::milliseconds(interval), [this] { onBatchTimeout(); });
}

void Pipeline::onBatchTimeout() {
  TELVOR_LOG_SCOPE(scope, trace, kModule);
  scope << "onBatchTimeout";
  scope.begin();
  kickStart(false);
  startBatchTimer();
}

// Batch posting -------------------------------------------------------------------------------

void Pipeline::bailOut() {
  doResetState();
  batchInProgress = false;
  TELVOR_LOG_FN(info, kModule, "operator()", "Bailing out");
}

void Pipeline::enqueueTask(std::function<void()> task) {
  queue.schedule<SerialQueue>(0, [this, task = std::move(task)] {
    // The state is checked when the task runs, not when it was queued, so a task queued before a
    // state change does nothing.
    if (flushPaused || state.load() != State::On) {
      bailOut();
      return;
    }
    try {
      task();
    } catch (const std::bad_alloc&) {
      lastError = utils::exceptionToString(kModule, TELVOR_EXCEPTION_CONTEXT("unknown"));
      batchInProgress = false;
    } catch (...) {
      lastError = utils::exceptionToString(kModule, TELVOR_EXCEPTION_CONTEXT("unknown"));
      // A failing clean-up must not leave the posting taken for ever.
      exceptionSafeWrapper([this] { doHandleError(); });
      batchInProgress = false;
    }
  });
}

bool Pipeline::doInitiateRequest() {
  TELVOR_SLOG(debug, kModule, "Start batch-task: name=" << name_);
  // The reset restores batchSize to the configured size, which the peek below uses.
  doResetState();
  if (store_->size() == 0) return false;
  std::vector<std::string> stored = store_->peek(batchSize);
  // Example: configured 100 with 30 stored gives batchSize 30, so the later pop removes exactly
  // the records peeked.
  batchSize = stored.size();
  std::vector<std::string> decrypted = doDecrypt(stored);
  // Takes the stored form too, so unreadable records are handed on as they were stored.
  std::vector<std::string> valid = doFilterInvalidEvents(stored, decrypted);
  std::vector<std::string> payloads = doBuildPayloads(std::move(valid));
  request = makeIngestRequest(doBatch(payloads));
  doPostBatch();
  // False when doPostBatch bailed out and left no request in flight.
  return requestHandle != nullptr;
}

std::vector<std::string> Pipeline::doDecrypt(std::vector<std::string> stored) {
  if (!encrypts() || !encryptionEnabled()) return stored;
  for (std::string& record : stored) {
    record = crypto::decrypt(encryptionKey, record);
    TELVOR_SLOG(debug, kModule, "Decrypted payload=" << record);
  }
  return stored;
}

std::vector<std::string> Pipeline::doFilterInvalidEvents(const std::vector<std::string>& stored,
                                                         const std::vector<std::string>& decrypted) {
  const uint64_t retentionMs = config->read([](const Config& c) { return c.reserved.filerotation.eventFileRetentionPeriod; });
  // Milliseconds to microseconds, clamped where multiplying by 1000 would overflow; 604800000 ms
  // becomes 604800000000 µs.
  const int64_t retentionMicros = retentionMs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000)
                                      ? std::numeric_limits<int64_t>::max()
                                      : static_cast<int64_t>(retentionMs) * 1000;
  const auto now = compat::clock().wallNow();
  const size_t n = decrypted.size();
  validEvents.clear();
  invalidEvents.clear();
  validEvents.reserve(n);
  invalidEvents.reserve(n);

  for (size_t i = 0; i < n; ++i) {
    json::Document doc;
    if (!json::isValidJson(decrypted[i], doc) || !doc.IsObject()) {
      invalidEvents.push_back(i < stored.size() ? stored[i] : decrypted[i]);
      continue;
    }
    const auto time = doc.FindMember("time");
    if (time == std::as_const(doc).MemberEnd() || !time->value.IsString()) continue;  // no usable time: dropped as expired
    const auto at = utils::parseIso8601(std::string(time->value.GetString(), time->value.GetStringLength()));
    const int64_t age = std::chrono::duration_cast<std::chrono::microseconds>(now - at).count();
    // A time in the future gives a negative age and the event is kept.
    if (age <= retentionMicros) validEvents.push_back(decrypted[i]);
  }

  const uint64_t invalid = invalidEvents.size();
  // Example: n=10, 7 valid and 1 unreadable gives 2 expired; expired counts go under
  // Reason::filesize and unreadable ones under Reason::decryption.
  const uint64_t expired = n - validEvents.size() - invalid;
  if (validEvents.size() < n) {
    stats(debug::Item::event, debug::Action::discarded, debug::Reason::filesize, expired);
    stats(debug::Item::event, debug::Action::discarded, debug::Reason::decryption, invalid);
    TELVOR_SLOG(warn, kModule, "Filter out events: invalid=" << invalid << " expired=" << expired << " name=" << name_);
  }
  // The member copies stay for the error callbacks after the post.
  return validEvents;
}

std::vector<std::string> Pipeline::doBuildPayloads(std::vector<std::string> events) {
  // The payload builder adds identity only for meta and auth events.
  const bool withIdentity = kind_ == PipelineKind::meta || kind_ == PipelineKind::auth;
  if (payloadBuilder)
    for (std::string& event : events) event = payloadBuilder(event, withIdentity);
  return events;
}

std::string Pipeline::doBatch(const std::vector<std::string>& payloads) {
  std::string body = makeBatchBody(payloads);
  TELVOR_SLOG(trace, kModule, "Batch: name=" << name_ << " payload=\n" << body);
  return body;
}

http::Request Pipeline::makeIngestRequest(std::string body) {
  const std::string apiKey = config->read([](const Config& c) { return c.setup.ingest.apiKey; });
  // compressBody also goes to makeIngestRequest, so the request matches the gzip body.
  if (compressBody) {
    std::string compressed;
    gzip(GzipParams{}, compressed, body.data(), body.size());
    body = std::move(compressed);
  }
  const Environment environment = config->read([](const Config& c) { return c.setup.ingest.environment; });
  const std::string url = service::ingest::ingestUrl(service::ingest::ingestBaseUrl(environment));
  // The key and environment are read for every request, so configuration changes reach the next
  // one.
  return service::ingest::addApiKeyHeader(service::ingest::makeIngestRequest(url, body, compressBody), apiKey);
}

void Pipeline::doPostBatch() {
  // Checked again because a retry timer calls this long after the batch began.
  if (flushPaused || state.load() != State::On) {
    doResetState();
    batchInProgress = false;
    TELVOR_SLOG(info, kModule, "Bailing out");
    return;
  }
  TELVOR_SLOG(info, kModule, "Http request: name=" << name_);
  transfer::ExecutorImpl executor(sessionAccess().getTransferEngine());
  requestHandle =
      transfer::performRequestWithBasicResponder(executor, request, [this](const http::Response&) { onNetworkResponse(); });
}

void Pipeline::doResetState() {
  // Dropping the retry handler makes the next failed batch start with a fresh retry count.
  lastError = std::error_code(0, std::system_category());
  validEvents.clear();
  invalidEvents.clear();
  request = http::Request();
  batchSize = configuredBatchSize();
  requestHandle.reset();
  retryHandler.reset();
  retryInProgress = false;
  TELVOR_SLOG(trace, kModule, "Reset state: name=" << name_ << " batchsize=" << batchSize);
}

void Pipeline::stats(debug::Item item, debug::Action action, debug::Reason reason, uint64_t count) {
  if (debugStats) debugStats(statsName_, kind_, item, action, reason, count);
}

// Responses and retry --------------------------------------------------------------------------

void Pipeline::onNetworkResponse() {
  TELVOR_LOG_SCOPE(scope, trace, kModule);
  scope << "Network response: name=" << name_;
  scope.begin();
  enqueueTask([this] { doHandleResponse(); });
}

void Pipeline::doHandleResponse() {
  // No handle means the batch was reset after this request went out, so the late response is
  // ignored.
  if (!requestHandle) return;
  const http::Response response = requestHandle->response;
  lastError = response.error;
  logHTTPResponse(response, name_);
  if (lastError.value() == 0) {
    stats(debug::Item::http, debug::Action::request, debug::Reason::success, 1);
    // The owner files the unreadable records; a failing callback must not hand the batch back
    // a second time through the wrapper's error path.
    if (errorCallback && !invalidEvents.empty())
      exceptionSafeWrapper([this] { errorCallback(std::error_code(0, std::system_category()), {}, invalidEvents); });
    // The whole peeked batch is removed, unreadable and expired records included; with batchSize
    // 10 and 2 unreadable, 8 are counted as sent.
    store_->pop(batchSize);
    stats(debug::Item::event, debug::Action::sent, debug::Reason::success,
          batchSize - std::min<uint64_t>(batchSize, invalidEvents.size()));
    doResetState();
  } else {
    stats(debug::Item::http, debug::Action::request, debug::Reason::error, 1);
    // The batch stays stored and keeps the posting until its retry.
    if (doRetry(response)) return;
    doHandleError();
  }
  // After success or a final failure the token is freed, and the next full batch starts at once.
  batchInProgress = false;
  kickStart(true);
}

void Pipeline::logHTTPResponse(const http::Response& response, const std::string& name) {
  const std::string requestId = response.getHeader("x-request-id");
  if (response.error.value() == 0) {
    TELVOR_SLOG(info, kModule,
                "Http response: name=" << name << " x-request-id=" << requestId
                                       << " status=" << static_cast<http::Status>(response.status));
    return;
  }
  TELVOR_SLOG(error, kModule,
              "Http response: name=" << name << " x-request-id=" << requestId
                                     << " status=" << static_cast<http::Status>(response.status)
                                     << " error=" << response.error.category().name() << ":" << response.error.value()
                                     << " body=" << response.body);
}

bool Pipeline::doRetry(const http::Response& response) {
  // Created on a batch's first failure, allowing as many retries as there are configured
  // intervals; retryInProgress tells flush to keep out.
  if (!retryHandler) {
    const size_t count = sessionAccess().retryIntervals().size();
    retryHandler = std::make_unique<http::RetryHandler>(
        static_cast<int>(std::min<size_t>(count, std::numeric_limits<int>::max())), 0,
        [this](std::chrono::milliseconds delay, unsigned attempt) { return armRetry(delay, attempt); });
    retryInProgress = true;
  }
  const std::error_code& error = response.error;
  // Every transfer failure may pass; of the HTTP statuses only the handler's own list does.
  if (!http::isErrorStatus(error)) {
    TELVOR_SLOG(info, kModule, "add retriable error=" << error.category().name() << ":" << error.value());
    retryHandler->addRetriableError(error.value(), error.category());
  }
  return retryHandler->shouldRetry(response);
}

bool Pipeline::armRetry(std::chrono::milliseconds delay, unsigned attempt) {
  const std::vector<uint64_t> intervals = sessionAccess().retryIntervals();
  // Without a schedule there is nothing to wait for: the failure ends the batch (never a
  // retry loop without a pause).
  if (intervals.empty()) {
    TELVOR_LOG_FN(warn, kModule, "operator()", "no retry interval configured; the batch is not retried");
    return false;
  }
  // Attempts past the end reuse the last interval: with {1000, 5000}, attempt 3 waits 5000 ms, or
  // longer if the handler asks for a longer delay.
  const uint64_t interval = intervals[std::min<size_t>(attempt, intervals.size() - 1)];
  const int64_t wait =
      std::max<int64_t>(delay.count(), static_cast<int64_t>(std::min<uint64_t>(interval, std::numeric_limits<int64_t>::max())));
  TELVOR_SLOG_FN(info, kModule, "operator()", "Will retry request after " << wait << " milliseconds");
  timerEngine.schedule<Timer>(std::chrono::milliseconds(wait), [this] { onRetryTimeout(); });
  return true;
}

void Pipeline::onRetryTimeout() {
  TELVOR_LOG_SCOPE(scope, trace, kModule);
  scope << "Time to retry";
  scope.begin();
  // The kept request goes out again as it was built; the store is not read again.
  enqueueTask([this] { doPostBatch(); });
}

void Pipeline::doHandleError() {
  TELVOR_SLOG(error, kModule, "name=" << name_ << " err=" << lastError.message());
  // The callback runs only for a real error; the failed batch is then popped, so it is reported
  // once and not posted again.
  if (lastError && errorCallback) exceptionSafeWrapper([&] { errorCallback(lastError, validEvents, invalidEvents); });
  if (batchSize != 0) store_->pop(batchSize);
}

// Flush ---------------------------------------------------------------------------------------

http::Response doPost(const http::Request& request, const std::string& name) {
  transfer::ExecutorImpl executor(sessionAccess().getTransferEngine());
  TELVOR_SLOG(trace, kModule, "Http request (sync): name=" << name);
  const std::shared_ptr<transfer::RequestHandle> handle =
      transfer::performRequestWithBasicResponder(executor, request, [](const http::Response&) {});
  // Blocks the calling thread until the response arrives.
  return handle->waitForResponse();
}

quillo::v1::future<std::error_code> Pipeline::flush() {
  const std::string description = "in-process batch (name=" + name_ + ")";
  // Takes the posting from a batch once it has ended; a batch waiting for its retry, or an
  // owner shutting down, is not waited for.
  waitForCondition(description, [this] {
    if (flushPaused || retryInProgress) return true;
    bool expected = false;
    return batchInProgress.compare_exchange_strong(expected, true);
  });
  // When the wait ended with the token already taken, this attempt fails and changes nothing.
  if (!flushPaused && !retryInProgress) {
    bool expected = false;
    batchInProgress.compare_exchange_strong(expected, true);
  }
  // Read now and passed on, so doFlush refuses a flush that began while a retry was pending.
  const bool retrying = retryInProgress;
  return queue.schedule<SerialQueue>(std::error_code(0, std::system_category()),
                                     [this, retrying] { return doFlush(retrying); });
}

std::error_code Pipeline::doFlush(bool retrying) {
  auto refuse = [](const char* text) {
    return std::system_error(make_error_code(telvor_error::precondition_failed), text);
  };
  // The posting belongs to the batch that waits for its retry: leave it alone.
  if (retrying) throw refuse("retry is in progress");
  // However the loop ends (refusals included), the posting is released.
  struct Release {
    std::atomic<bool>& flag;
    // Clears the token on every exit from doFlush, throws included.
    ~Release() { flag = false; }
  } release{batchInProgress};

  // Posts batch after batch until the store is empty or a post fails; a failed batch is not popped
  // and stays stored.
  do {
    TELVOR_SLOG(info, kModule, "flush iteration: name=" << name_);
    if (flushPaused) throw refuse("flush is paused");
    if (store_->size() == 0) {
      lastError = std::error_code(0, std::system_category());
      break;
    }
    // Checked only when there is something to post, so an empty store flushes successfully in any
    // state.
    if (state.load() != State::On) throw refuse("state is not on");
    doResetState();
    const std::vector<std::string> stored = store_->peek(batchSize);
    batchSize = stored.size();
    std::vector<std::string> valid = doFilterInvalidEvents(stored, doDecrypt(stored));
    request = makeIngestRequest(doBatch(doBuildPayloads(std::move(valid))));
    // Synchronous on the queue thread: other queued tasks wait for each post.
    const http::Response response = doPost(request, name_);
    lastError = response.error;
    logHTTPResponse(response, name_);
    if (lastError.value() == 0) {
      if (errorCallback && !invalidEvents.empty())
        exceptionSafeWrapper([this] { errorCallback(std::error_code(0, std::system_category()), {}, invalidEvents); });
      store_->pop(batchSize);
      stats(debug::Item::event, debug::Action::sent, debug::Reason::success,
            batchSize - std::min<uint64_t>(batchSize, invalidEvents.size()));
    }
  } while (lastError.value() == 0);

  if (lastError.value() == 0)
    TELVOR_SLOG(info, kModule, "flush succeeded for name=" << name_);
  else
    TELVOR_SLOG(error, kModule,
                "flush failed for name=" << name_ << "with code=" << lastError.value() << " error=" << lastError.message());
  // Zero after draining the store, otherwise the error of the post that failed.
  return lastError;
}

// Direct posts --------------------------------------------------------------------------------

void Pipeline::directPostAsync(const std::string& event) {
  // The event is copied into the task because the caller's string may be gone by the time it runs.
  queue.schedule<SerialQueue>(0, [this, event] { doDirectPost(event); });
}

void Pipeline::doDirectPost(const std::string& event) {
  // Direct posts skip encryption, filtering and the store; only the payload builder applies.
  const std::string body = doBatch(doBuildPayloads({event}));
  // A request of its own: the batch's `request` is not touched.
  const http::Request single = makeIngestRequest(body);
  // Numbers never repeat, so a completion always finds its own entry.
  const uint64_t number = ++directPostCount;
  TELVOR_SLOG(info, kModule, "Http request: name=" << name_);
  transfer::ExecutorImpl executor(sessionAccess().getTransferEngine());
  // The completion queues behind this task, so the entry below exists when it runs, even for
  // a transfer that failed at once.
  directPosts[number] = transfer::performRequestWithBasicResponder(
      executor, single, [this, number, event](const http::Response&) {
        queue.schedule<SerialQueue>(0, [this, number, event] { doDirectPostDone(number, event); });
      });
}

void Pipeline::doDirectPostDone(uint64_t number, const std::string& event) {
  const auto entry = directPosts.find(number);
  // An entry that is gone is ignored.
  if (entry == directPosts.end()) return;
  // Copied before the erase, which drops the handle holding the response.
  const http::Response response = entry->second->response;
  logHTTPResponse(response, name_);
  directPosts.erase(entry);
  if (response.error.value() == 0) {
    stats(debug::Item::http, debug::Action::request, debug::Reason::success, 1);
    stats(debug::Item::event, debug::Action::sent, debug::Reason::success, 1);
    return;
  }
  stats(debug::Item::http, debug::Action::request, debug::Reason::error, 1);
  // Stored for a later batch, never posted directly again; in Off this throws opt_out and the
  // event is lost.
  submitEvent(event, true);
  stats(debug::Item::event, debug::Action::saved, debug::Reason::success, 1);
}

void Pipeline::inspectOnQueue(const std::function<void()>& inspect) {
  // Blocks until inspect has run on the queue, so capturing it by reference stays valid.
  queue.schedule<SerialQueue>(false, [&inspect] {
        inspect();
        return true;
      })
      .get();
}

}  // namespace telvor
