/*
 * Builds and runs one ingest engine. The constructor wires the config provider, five stored
 * pipelines, the multi-part processor, the orphan instance and the health check together through
 * lambdas that call back into this object, then starts them and logs a lifecycle init meta event.
 * Submitted events get their payload from the presets and go to the auth or anon pipeline, and
 * each outcome is counted in the debug statistics. State computations, error reactions, flushes
 * with a callback and purge meta events run as tasks on the serial queue. Failed batches come back
 * through the line callbacks and are resubmitted.
 */
#include "telvor/ingest/main/ingest_instance_impl.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "telvor/core/filesystem/storage_paths.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/logging/log_scope.h"
#include "telvor/core/task/timer.h"
#include "telvor/core/utils/exception_utils.h"
#include "telvor/core/utils/time_utils.h"
#include "telvor/core/utils/wait_for.h"
#include "telvor/ingest/event/health_check.h"
#include "telvor/ingest/main/ingest_config_provider.h"
#include "telvor/ingest/main/mp_event_processor.h"
#include "telvor/ingest/main/orphan_instance.h"
#include "telvor/ingest/main/pipeline.h"
#include "telvor/ingest/session/session_access.h"

namespace telvor {
namespace {

constexpr const char* kModule = "ingestinstance";
using Config = service::config::ingest::Config;

// Every loop over the pipelines walks this order, and each kind's enum value indexes pipelines[]
// and the five-entry count arrays. multi_part has no entry here; its folder goes to the multi-part
// processor.
constexpr PipelineKind kKinds[5] = {PipelineKind::meta, PipelineKind::auth_invalid, PipelineKind::auth,
                                    PipelineKind::anon_invalid, PipelineKind::anon};

// Matches on the category's name string, so any category named http_error counts. Its value is
// then read as the HTTP status, as reactToError does for 5xx and 403.
bool isHttpError(const std::error_code& ec) { return std::string(ec.category().name()) == "http_error"; }

// Turns the auth pipeline state into the code reported to the host after each state computation:
// Off gives auth_optout, On gives auth_optin, and any other state gives auth_unknown.
telvor_error authStateToError(State state) {
  switch (state) {
    case State::Off:
      return telvor_error::auth_optout;
    case State::On:
      return telvor_error::auth_optin;
    default:
      return telvor_error::auth_unknown;
  }
}

// Picks the reason a rejected event is counted under, and only telvor codes are told apart. For
// example, event_too_big counts as payloadsize, while a code of another category, or an unlisted
// telvor code, counts as a plain error.
debug::Reason rejectReason(const std::error_code& ec) {
  if (ec.category() != telvorErrorCategory()) return debug::Reason::error;
  switch (static_cast<telvor_error>(ec.value())) {
    case telvor_error::invalid_json:
    case telvor_error::invalid_event_format:
      return debug::Reason::validation;
    case telvor_error::opt_out:
      return debug::Reason::opt_out;
    case telvor_error::event_too_big:
      return debug::Reason::payloadsize;
    default:
      return debug::Reason::error;
  }
}

// Blocks the calling thread until the future is ready, passing name along to the wait, then
// returns the flush outcome.
std::error_code waitForResult(quillo::v1::future<std::error_code>& future, const char* name) {
  waitForCondition(name, [&future] { return future.is_ready(); });
  return future.get();
}

}  // namespace

std::shared_ptr<IngestInstance> IngestInstanceImpl::create(const std::string& configGuid,
                                                           const std::string& commonData,
                                                           telvor_ingest_ErrorCallback errorCallback) {
  return std::make_shared<IngestInstanceImpl>(configGuid, commonData, errorCallback);
}

// Member initialisers run in declaration order, so the instance folder is taken before the config
// provider is built. The provider's fetch lambda asks the session for this instance's config, and
// its change lambda queues a state update. sourceType is read once from that config.
IngestInstanceImpl::IngestInstanceImpl(std::string guid, std::string commonData,
                                       telvor_ingest_ErrorCallback errorCallback)
    : configGuid(std::move(guid)),
      workPath(StoragePaths::workPath(configGuid, true)),
      errorCallback(errorCallback),
      configProvider(std::make_unique<IngestConfigProvider>(
          configGuid, [this](const std::string& g) {
            TELVOR_LOG_FN(debug, kModule, "onFetchConfig", "Fetch config for configGuid=%s", g.c_str());
            return sessionAccess().getIngestConfig(configGuid);
          },
          [this] { updateState(); })),
      sourceType(configProvider->read([](const Config& c) { return c.setup.ingest.sourceType; })),
      commonAttributes(sessionAccess().makeCommonAttributes(commonData)),
      folderName(workPath->filename()) {
  // Statistics start at zero for all five kinds; the events already in the stores are added once
  // the pipelines exist.
  const uint64_t none[5] = {0, 0, 0, 0, 0};
  debugStats = std::make_unique<DebugStatistics>(folderName, none);
  presets = std::make_unique<EventPreset>(*configProvider);
  // One purge handler is shared by every pipeline and the multi-part store, so each purge emits a
  // disk warning and a discarded count.
  auto purge = [this](const std::string& name, const std::string& reason, uint64_t count, uint64_t size) {
    onQueuePurge(name, reason, count, size);
  };
  // Each pipeline gets its own subfolder of the locked work folder, named by kindFolderName, and
  // all of them read the same config provider.
  for (PipelineKind kind : kKinds)
    pipelines[static_cast<int>(kind)] =
        std::make_unique<Pipeline>(configProvider.get(), *workPath / kindFolderName(kind), purge, "main", kind);
  // The statistics start from the events that earlier runs left in the stores.
  for (PipelineKind kind : kKinds)
    debugStats->add(folderName, kind, debug::Item::event, debug::Action::saved, debug::Reason::success,
                    pipeline(kind).numEvents());
  multiPart = std::make_unique<MPEventProcessor>(*configProvider, *workPath / kindFolderName(PipelineKind::multi_part),
                                                 purge, "main");
  // These lambdas capture this and are handed to the pipelines, the orphan instance and the
  // multi-part processor, so those reach back into this object for identity data, line errors,
  // statistics and submission.
  auto identity = [this](std::string payload, bool withIdentity) { return addIdentityData(std::move(payload), withIdentity); };
  auto authLine = [this](std::error_code ec, std::vector<std::string> valid, std::vector<std::string> invalid) {
    onErrorFromAuthLine(ec, valid, invalid);
  };
  auto anonLine = [this](std::error_code ec, std::vector<std::string> valid, std::vector<std::string> invalid) {
    onErrorFromAnonLine(ec, valid, invalid);
  };
  auto stats = [this](const std::string& name, PipelineKind kind, debug::Item item, debug::Action action,
                      debug::Reason reason, uint64_t count) { recordDebugStat(name, kind, item, action, reason, count); };
  auto submit = [this](const char* json, bool batch, bool auth, int validate, const char* extra) {
    submitEvent(json, batch, auth, validate, extra);
  };
  // The orphan instance gets the same callbacks as the live pipelines, so events drained from
  // folders left by earlier processes are built, routed and counted like this instance's own.
  orphan = std::make_unique<OrphanInstance>(*configProvider, purge, identity, authLine, anonLine, stats, submit);
  healthCheck = std::make_unique<HealthCheck>(*configProvider, *debugStats);

  TELVOR_LOG_FN(always, kModule, "IngestInstanceImpl", "Initializing IngestInstanceImpl");
  // Refuses values that would need escaping (invalid_argument) before anything is shared.
  presets->setCommonAttributes(commonAttributes);
  presets->setSessionGuid(sessionAccess().getSessionGuid());
  presets->setZynData(sessionAccess().getSessionAttributes());

  // Only the three posting pipelines build payloads with identity data; the two invalid pipelines
  // get no payload builder. Every pipeline reports statistics.
  for (PipelineKind kind : kKinds) {
    Pipeline& p = pipeline(kind);
    if (kind == PipelineKind::meta || kind == PipelineKind::auth || kind == PipelineKind::anon)
      p.payloadBuilder = identity;
    p.debugStats = stats;
  }
  // Only auth and anon get a line error callback, so their failed batches come back to
  // onErrorFromLine for resubmission.
  pipeline(PipelineKind::auth).errorCallback = authLine;
  pipeline(PipelineKind::anon).errorCallback = anonLine;

  // Start order is the multi-part store, the health check, the config task engine and the config
  // refresh, then a state computation is queued before the init event is logged.
  multiPart->setSubmitCallback(submit);
  multiPart->start();
  healthCheck->setSink([this](MetaEvent event) { logMetaEvent(event.text); });
  healthCheck->start();
  configProvider->taskEngine().start();
  configProvider->scheduleNextUpdate();
  updateState();
  // snapshot counts the events that each pipeline's store holds at this moment, for the init
  // event.
  logMetaEvent(makeLifecycleInitEvent(sourceType, configGuid, *snapshot()));
  // Last: a start refused on the way leaves the session's common attributes as they were.
  if (sourceType == SourceType::host) sessionAccess().setSharedCommonAttributes(commonAttributes);
}

// flushPaused is set on the three posting pipelines for the length of queue.stop() and cleared
// before flushOnStop, so the stop-time flushes run with it off.
IngestInstanceImpl::~IngestInstanceImpl() {
  const PipelineKind posting[3] = {PipelineKind::meta, PipelineKind::auth, PipelineKind::anon};
  for (PipelineKind kind : posting) pipeline(kind).flushPaused = true;
  queue.stop();
  for (PipelineKind kind : posting) pipeline(kind).flushPaused = false;
  // flushOnStop passes no callback, so it flushes on this thread rather than on the stopped queue.
  flushOnStop();
  // The last heartbeat goes through the meta pipeline like any event, and may be refused
  // (validation, a failing disk): nothing thrown here may leave the destructor.
  exceptionSafeWrapper([this] { healthCheck->stop(); });
  exceptionSafeWrapper([this] { logMetaEvent(makeLifecycleExitEvent(sourceType, configGuid, *snapshot())); });
  // A second flush sends the last heartbeat and the exit event, both just put into the meta
  // pipeline, before the config task engine stops.
  flushOnStop();
  configProvider->taskEngine().stop();
}

// Precondition: kind is one of kKinds, since those are the only kinds given a pipeline.
Pipeline& IngestInstanceImpl::pipeline(PipelineKind kind) { return *pipelines[static_cast<int>(kind)]; }

// Builds a fresh statistics object whose counts are the events each pipeline holds now; it is used
// for the lifecycle init and exit events.
std::unique_ptr<DebugStatistics> IngestInstanceImpl::snapshot() {
  uint64_t counts[5];
  for (PipelineKind kind : kKinds) counts[static_cast<int>(kind)] = pipeline(kind).numEvents();
  return std::make_unique<DebugStatistics>(folderName, counts);
}

// Attributes and identity --------------------------------------------------------------------

void IngestInstanceImpl::addCommonAttribute(const char* key, const char* value) {
  // A null key or value is taken as an empty string, and the presets decide whether to accept it.
  const std::string k = key ? key : "";
  const std::string v = value ? value : "";
  TELVOR_SLOG_FN(info, kModule, "addCommonAttribute", "In addCommonAttribute key=" << k << " value=" << v);
  presets->addCommonAttribute(k, v);
}

void IngestInstanceImpl::removeCommonAttribute(const char* key) {
  const std::string k = key ? key : "";
  TELVOR_SLOG_FN(info, kModule, "removeCommonAttribute", "In removeCommonAttribute key=" << k);
  presets->removeCommonAttribute(k);
}

// A null profile clears the identity data; otherwise the profile is handed to the presets for the
// payloads they build.
void IngestInstanceImpl::updateKeyrixData(std::shared_ptr<service::keyrix::Profile> profile) {
  if (profile)
    presets->setKeyrixData(*profile);
  else
    presets->clearKeyrixData();
}

Consent IngestInstanceImpl::getConsent() const {
  return configProvider->read([](const Config& c) { return c.setup.ingest.consent; });
}

Environment IngestInstanceImpl::getEnvironment() const {
  return configProvider->read([](const Config& c) { return c.setup.ingest.environment; });
}

std::string IngestInstanceImpl::addIdentityData(std::string payload, bool withIdentity) const {
  return presets->addIdentityData(std::move(payload), withIdentity);
}

void IngestInstanceImpl::recordDebugStat(const std::string& name, PipelineKind kind, debug::Item item,
                                         debug::Action action, debug::Reason reason, uint64_t count) {
  debugStats->add(name, kind, item, action, reason, count);
}

// Events -------------------------------------------------------------------------------------

void IngestInstanceImpl::submitEvent(const char* json, bool batch, bool auth, int validate, const char* extra) {
  submitEventInPipeline(pipeline(auth ? PipelineKind::auth : PipelineKind::anon), json, batch, validate, extra);
}

// The payload is built and stored before success is counted. A throw from either step is therefore
// counted once as rejected, with its mapped reason, and rethrown. For example, an event_too_big
// from getEventPayload counts one payloadsize rejection.
void IngestInstanceImpl::submitEventInPipeline(Pipeline& target, const char* json, bool batch, int validate,
                                               const char* extra) {
  const PipelineKind kind = target.kind();
  // A null json becomes an empty string, and the presets decide whether to accept it.
  std::string data = json ? json : "";
  TELVOR_SLOG_FN(info, kModule, "submitEventInPipeline",
                 "submit batch=" << (batch ? 1 : 0) << " kind=" << pipelineKindToString(kind)
                                 << " validate=" << validate << " json=" << data);
  try {
    const std::string payload = presets->getEventPayload(data, validate, extra ? extra : "");
    target.submitEvent(payload, batch);
  } catch (const std::system_error& e) {
    recordDebugStat(folderName, kind, debug::Item::event, debug::Action::rejected, rejectReason(e.code()), 1);
    throw;
  }
  recordDebugStat(folderName, kind, debug::Item::event, debug::Action::saved, debug::Reason::success, 1);
}

// Meta events take the same submission path with batch on, validate -1 and an empty extra object,
// so they are counted under meta and can throw like any event.
void IngestInstanceImpl::logMetaEvent(const std::string& json) {
  if (!configProvider->read([](const Config& c) { return c.reserved.event.metaEventEnabled; })) return;
  submitEventInPipeline(pipeline(PipelineKind::meta), json.c_str(), true, -1, "{}");
}

// Multi-part events --------------------------------------------------------------------------

void IngestInstanceImpl::beginMultiPartEvent(utils::Guid& out) {
  // The base part is built from the fresh GUID and the current time before anything is stored.
  // begin comes before the first part so that the event is opened first. out is written last, so a
  // throw leaves the caller's GUID untouched.
  const utils::Guid guid = utils::Guid::generate();
  const std::string base = presets->buildData("{}", guid.toString(), utils::nowIso8601Millis());
  multiPart->begin(guid);
  multiPart->addPart(guid, "", base, true);
  out = guid;
}

void IngestInstanceImpl::endMultiPartEvent(const utils::Guid& guid) { multiPart->end(guid); }

void IngestInstanceImpl::setMultiPartSubmitParams(const utils::Guid& guid, bool batch, bool auth, TriBool validate) {
  multiPart->setSubmitParams(guid, batch, auth, validate);
}

void IngestInstanceImpl::addMultiPartEventPart(const utils::Guid& guid, const char* key, const char* json) {
  // A null key or json becomes empty; with an empty key, addPart requires json to be an object.
  multiPart->addPart(guid, key ? key : "", json ? json : "", false);
}

// Flush --------------------------------------------------------------------------------------

bool IngestInstanceImpl::stopped() const { return queue.state().stopped.load(); }

// All three flushes start before any wait, so they run together. The result prefers an auth error,
// then anon, then meta; for example, a failed anon flush and a clean auth flush return the anon
// error. The invalid pipelines are not flushed.
std::error_code IngestInstanceImpl::flushPipelines() {
  TELVOR_LOG_SCOPE(scope, info, kModule);
  scope << "flush task";
  scope.begin();
  auto meta = pipeline(PipelineKind::meta).flush();
  auto anon = pipeline(PipelineKind::anon).flush();
  auto auth = pipeline(PipelineKind::auth).flush();
  const std::error_code metaResult = waitForResult(meta, "meta-flush");
  const std::error_code anonResult = waitForResult(anon, "anon-flush");
  const std::error_code authResult = waitForResult(auth, "auth-flush");
  if (authResult) return authResult;
  if (anonResult) return anonResult;
  return metaResult;
}

// Without a callback, an error is thrown on the calling thread. With one, the flush is queued and
// its outcome is mapped to an int: 0 for success, the code's value for telvor errors, and 1 for
// any other category, such as an HTTP error.
void IngestInstanceImpl::flush(telvor_ingest_FlushCallback callback, void* context) {
  if (!callback) {
    const std::error_code ec = flushPipelines();
    if (ec) throw std::system_error(ec);
    return;
  }
  // Once the queue is stopped nothing is scheduled, and the callback is never called.
  if (stopped()) {
    TELVOR_SLOG_FN(trace, kModule, "flush", "engine stopped; skip schedule this=" << static_cast<const void*>(this));
    return;
  }
  queue.schedule<SerialQueue>(0, [this, callback, context] {
    const std::error_code ec = flushPipelines();
    const int code = !ec ? 0 : ec.category() == telvorErrorCategory() ? ec.value() : 1;
    TELVOR_LOG_SCOPE(scope, info, kModule);
    scope << "invoke flush completion callback";
    scope.begin();
    callback(toHandle(this), code, context);
  });
}

// Runs only when flushOnStopEnabled is set. The wrapper catches what the flush throws, because
// this runs from the destructor.
void IngestInstanceImpl::flushOnStop() {
  exceptionSafeWrapper([this] {
    if (configProvider->read([](const Config& c) { return c.reserved.event.flushOnStopEnabled; }))
      flush(nullptr, nullptr);
  });
}

// States and errors --------------------------------------------------------------------------

void IngestInstanceImpl::updateState() {
  // Queued so that state computations run one at a time with the other queued work, rather than on
  // the caller's thread.
  queue.schedule<SerialQueue>(0, [this] { computeStates(); });
}

void IngestInstanceImpl::computeStates() {
  // Consent and environment are taken from a single read of the config.
  const auto [consent, environment] = configProvider->read(
      [](const Config& c) { return std::make_pair(c.setup.ingest.consent, c.setup.ingest.environment); });
  SessionAccess& session = sessionAccess();
  session.setIdentityEnvironment(environment);
  // The auth state comes from the session's consent result and the anon state from its network
  // state. The auth code is reported to the host after every computation, even when it did not
  // change.
  const State authState = static_cast<State>(session.authConsentState(consent));
  const State anonState = session.onlinePipelineState();
  setPipelineStates(anonState, authState);
  reportError(authStateToError(authState));
}

// std::min works over State's order. anon is capped by what the session allows and auth is capped
// by anon, so auth never ranks above anon; with anon at SaveOnly, auth is at most SaveOnly
// whatever consent says. meta follows anon, and the orphan instance gets the same pair.
void IngestInstanceImpl::setPipelineStates(State anonState, State authState) {
  const State allowed = sessionAccess().allowedPipelineState();
  const State anon = std::min(allowed, anonState);
  const State auth = std::min(anon, authState);
  pipeline(PipelineKind::auth).changeState(auth);
  pipeline(PipelineKind::anon).changeState(anon);
  pipeline(PipelineKind::meta).changeState(anon);
  orphan->updateState(auth, anon);
}

// Logs every code, then passes it on as an int when the host registered a callback.
void IngestInstanceImpl::reportError(telvor_error code) {
  TELVOR_LOG_SCOPE(scope, info, kModule);
  scope << "reportError: e=" << static_cast<int>(code);
  scope.begin();
  if (errorCallback) errorCallback(static_cast<int>(code));
}

// onErrorFromLine calls this from a line's error callback; the reaction itself runs later on the
// queue.
void IngestInstanceImpl::handleError(std::error_code error) {
  queue.schedule<SerialQueue>(0, [this, error] { reactToError(error); });
}

void IngestInstanceImpl::reactToError(std::error_code error) {
  // Any status from 500 up puts the pipelines to SaveOnly and arms a timer for pauseInterval
  // milliseconds that queues a fresh state computation. For example, a pauseInterval of 30000
  // recomputes the states about 30 seconds later.
  if (isHttpError(error) && error.value() >= 500) {
    setPipelineStates(State::SaveOnly, State::SaveOnly);
    const uint64_t pause = configProvider->read([](const Config& c) { return c.reserved.event.pauseInterval; });
    pauseEngine.schedule<Timer>(std::chrono::milliseconds(pause), [this] { updateState(); });
  }
  // A 403 puts the pipelines to SaveOnly with no timer, and posting resumes only when updateState
  // is next called.
  if (isHttpError(error) && error.value() == 403) {
    TELVOR_LOG_FN(error, kModule, "operator()", "Invalid API key will stop the workers");
    setPipelineStates(State::SaveOnly, State::SaveOnly);
  }
}

void IngestInstanceImpl::onErrorFromAuthLine(std::error_code error, const std::vector<std::string>& valid,
                                             const std::vector<std::string>& invalid) {
  onErrorFromLine(true, error, valid, invalid);
}

void IngestInstanceImpl::onErrorFromAnonLine(std::error_code error, const std::vector<std::string>& valid,
                                             const std::vector<std::string>& invalid) {
  onErrorFromLine(false, error, valid, invalid);
}

// handleError is queued first so that the state reaction follows the failure. Valid events go back
// to the end of the same line with batch on and get no new count here.
void IngestInstanceImpl::onErrorFromLine(bool auth, std::error_code error, const std::vector<std::string>& valid,
                                         const std::vector<std::string>& invalid) {
  handleError(error);
  TELVOR_SLOG_FN(error, kModule, auth ? "onErrorFromAuthLine" : "onErrorFromAnonLine",
                 "Resubmitting " << valid.size() << " valid events and " << invalid.size()
                                 << " invalid events at the back of " << (auth ? "auth" : "anon")
                                 << "(_invalid) queues: error=" << error.message());
  Pipeline& line = pipeline(auth ? PipelineKind::auth : PipelineKind::anon);
  for (const std::string& event : valid) line.submitEvent(event, true);
  if (invalid.empty()) return;
  // Invalid events add a warn meta event carrying their number, go to the line's invalid pipeline,
  // and are counted as saved there.
  logMetaEvent(makeLifecycleEvent(sourceType, "warn", "decrypt", invalid.size()));
  const PipelineKind invalidKind = auth ? PipelineKind::auth_invalid : PipelineKind::anon_invalid;
  Pipeline& invalidLine = pipeline(invalidKind);
  for (const std::string& event : invalid) invalidLine.submitEvent(event, true);
  recordDebugStat(folderName, invalidKind, debug::Item::event, debug::Action::saved, debug::Reason::success,
                  invalid.size());
}

// The disk-warning meta event is queued rather than logged here, so it is submitted later on the
// queue and not on the thread that purged.
void IngestInstanceImpl::onQueuePurge(const std::string& name, const std::string& reason, uint64_t count,
                                      uint64_t size) {
  MetaEvent event = makeDiskWarningEvent(name, reason, count, size);
  queue.schedule<SerialQueue>(0, [this, event = std::move(event)] { logMetaEvent(event.text); });
  // The purged store's name is matched by substring against these folders in order, and the first
  // match gives the kind. A name matching none is counted under meta.
  static const std::pair<const char*, PipelineKind> kFolders[] = {
      {"meta_events", PipelineKind::meta},
      {"auth_invalid_events", PipelineKind::auth_invalid},
      {"auth_events", PipelineKind::auth},
      {"anon_invalid_events", PipelineKind::anon_invalid},
      {"anon_events", PipelineKind::anon}};
  PipelineKind kind = PipelineKind::meta;
  for (const auto& [folder, k] : kFolders)
    if (name.find(folder) != std::string::npos) {
      kind = k;
      break;
    }
  // The count is recorded as discarded with the filesize reason; the size appears only in the meta
  // event.
  recordDebugStat(folderName, kind, debug::Item::event, debug::Action::discarded, debug::Reason::filesize, count);
}

}  // namespace telvor
