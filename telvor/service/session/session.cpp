/*
 * Runs the process-wide session: a singleton created on first use that holds the configuration
 * provider, network monitor, identity manager, transfer engine and the registry of ingest
 * instances. The constructor wires the monitor, the identity manager's callbacks and configuration
 * updates back into the session. Those callbacks reach the instances through broadcast, which runs
 * each body on the serial queue under a shared registry lock. The session configuration is a
 * process-wide copy built from defaults, with the log level overridable from the environment.
 * stop() halts the engines and the queue and drops the instances, and the destructor calls it
 * before removing the session access.
 */
#include "telvor/service/session/session.h"

#include <chrono>
#include <utility>

#include "telvor/core/crypto/crypto.h"
#include "telvor/core/json/utils.h"
#include "telvor/core/logging/default_logger.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/task/timer.h"
#include "telvor/core/transfer/transfer_engine.h"
#include "telvor/core/utils/exception_utils.h"
#include "telvor/core/utils/guid.h"
#include "telvor/core/utils/string_utils.h"
#include "telvor/ingest/main/ingest_instance_impl.h"

namespace telvor {
namespace {

using SessionConfig = service::config::session::Config;
using IngestConfig = service::config::ingest::Config;

constexpr const char* kModule = "session";
constexpr const char* kLogLevelVariable = "TELVOR_CONFIG_RESERVED_LOG_LEVEL";
constexpr const char* kLogLevelKey = "reserved.log.level";

// The process-wide session configuration that loadSessionConfig keeps.
std::mutex gConfigMutex;
std::unique_ptr<SessionConfig> gConfig;

// The process-wide session: `gCurrent` is what stopInstance reads.
std::mutex gSessionMutex;
// This lets instance() return the session without taking gSessionMutex once it is published.
std::atomic<Session*> gCurrent{nullptr};
// Made on first use, so that it goes at process exit before the core's own globals.
std::unique_ptr<Session>& sessionSlot() {
  // The instances' teardown at exit still stores encrypted events: the cipher library must not
  // be cleaned up by an earlier exit handler.
  static const bool cipherLoaded = (crypto::initialize(), true);
  (void)cipherLoaded;
  static std::unique_ptr<Session> slot;
  return slot;
}

std::mutex gFactoryMutex;
// An empty factory means that makeInstance falls back to IngestInstanceImpl.
Session::InstanceFactory gFactory;

std::shared_ptr<IngestInstance> makeInstance(const std::string& configGuid, const std::string& commonData,
                                             telvor_ingest_ErrorCallback errorCallback) {
  Session::InstanceFactory factory;
  {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    // The factory is copied under the lock and called without it, so a factory that itself calls
    // setInstanceFactory does not deadlock.
    factory = gFactory;
  }
  if (factory) return factory(configGuid, commonData, errorCallback);
  return IngestInstanceImpl::create(configGuid, commonData, errorCallback);
}

}  // namespace

SessionConfig loadSessionConfig() {
  std::lock_guard<std::mutex> lock(gConfigMutex);
  // The defaults are loaded only once.
  if (!gConfig) gConfig = std::make_unique<SessionConfig>(service::config::session::defaultConfig());
  std::string value;
  // The environment override is applied on every load, so a changed variable takes effect at the
  // next load. The caller receives a copy.
  if (utils::getEnv(kLogLevelVariable, value)) gConfig->overwriteWith(json::makeNestedJson(kLogLevelKey, value));
  return *gConfig;
}

Session& Session::instance() {
  // The acquire load pairs with the release store below, so a caller that sees the pointer also
  // sees a fully constructed session.
  if (Session* session = gCurrent.load(std::memory_order_acquire)) return *session;
  std::lock_guard<std::mutex> lock(gSessionMutex);
  std::unique_ptr<Session>& slot = sessionSlot();
  // The second check under the lock makes sure that two first callers create only one session.
  if (!slot) {
    slot.reset(new Session());
    gCurrent.store(slot.get(), std::memory_order_release);
  }
  return *slot;
}

void Session::stopInstance() {
  // Before a session exists this does nothing and does not create one.
  if (Session* session = gCurrent.load(std::memory_order_acquire)) session->stop();
}

void Session::setInstanceFactory(InstanceFactory factory) {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  gFactory = std::move(factory);
}

Session::LoggerHold::LoggerHold(Session& session) {
  // The configuration is loaded here only to choose the log level. setLoggerIfUnset keeps any
  // logger that is already installed.
  const SessionConfig config = loadSessionConfig();
  std::unique_ptr<Logger> logger = DefaultLogger::create(
      static_cast<int>(config.reserved.log.level),
      [&session](const std::string& reason, uint64_t count, uint64_t size) { session.onLogPurge(reason, count, size); });
  setLoggerIfUnset(logger);
}

Session::LoggerHold::~LoggerHold() { resetLogger(); }

Session::Session()
    : sessionGuid(utils::Guid::generate().toString()),
      loggerHold(*this),
      sessionConfigProvider(std::make_unique<SessionConfigProvider>([this] { return onFetchConfig(); },
                                                                    [this] { onConfigUpdate(); })),
      networkMonitor_(NetworkMonitor::create()),
      identityManager_(*this) {
  TELVOR_LOG_FN(info, kModule, "Session", "initialize session: sdk-version=%s session-guid=%s", kSdkVersion,
                sessionGuid.c_str());
  startGlobalLogger();
  networkMonitor_->setCallback([this](NetworkState state) { onNetworkStateChange(state); });
  // The callbacks are set before configuration updates are scheduled and before the session is
  // made reachable through setSessionAccess.
  identityManager_.updateStateCallback = [this] { updateState(); };
  identityManager_.updateKeyrixDataCallback = [this](std::shared_ptr<service::keyrix::Profile> profile) {
    updateKeyrixData(std::move(profile));
  };
  identityManager_.logMetaEventCallback = [this](MetaEvent event) { logMetaEvent(std::move(event)); };
  sessionConfigProvider->scheduleNextUpdate();
  setSessionAccess(this);
}

Session::~Session() {
  // The instances go in stop(), and their last flush posts through this session's transfer
  // engine: the session stays installed until they are gone.
  stop();
  setSessionAccess(nullptr);
}

void Session::online() {
  // isOnline is set before the lock is taken, so getTransferEngine sees it either here or at its
  // own check under the lock.
  isOnline = true;
  networkMonitor_->start();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // An engine that does not exist yet is not touched; getTransferEngine applies the online state
    // when it creates one.
    if (transferEngine) transferEngine->setOnline();
  }
  updateState();
}

void Session::stop() {
  // Configuration updates, the network monitor and the queue stop first, so no broadcast runs
  // while the registry is emptied.
  sessionConfigProvider->taskEngine().stop();
  networkMonitor_->stop();
  queue.stop();
  std::vector<std::pair<std::string, std::shared_ptr<IngestInstance>>> dropped;
  std::unique_lock<std::shared_timed_mutex> lock(registryMutex);
  // The instances are swapped out under the exclusive lock and released when `dropped` goes out of
  // scope, after the lock has been dropped.
  dropped.swap(instances);
  lock.unlock();
  // The instances go here (unless a caller still holds one), outside the registry lock.
}

void Session::setIngestConfig(const std::string& configGuid, const IngestSetup& setup) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = ingestConfigs.find(configGuid);
  // An unknown guid starts from the default ingest configuration, and only setup.ingest is
  // replaced.
  if (it == ingestConfigs.end()) it = ingestConfigs.emplace(configGuid, service::config::ingest::defaultConfig()).first;
  it->second.setup.ingest = setup;
}

IngestConfig Session::getIngestConfig(const std::string& configGuid) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = ingestConfigs.find(configGuid);
    if (it != ingestConfigs.end()) return it->second;
  }
  // An unknown guid gets the defaults without an entry being stored.
  return service::config::ingest::defaultConfig();
}

SessionConfig Session::onFetchConfig() const {
  TELVOR_LOG_FN(debug, kModule, "onFetchConfig", "Fetch session config");
  return loadSessionConfig();
}

telvor_ingest_handle Session::getOrCreateIngestInstance(const std::string& configGuid, const std::string& commonData,
                                                        telvor_ingest_ErrorCallback errorCallback) {
  std::unique_lock<std::shared_timed_mutex> lock(registryMutex);
  for (const auto& [guid, registered] : instances)
    if (guid == configGuid) return toHandle(registered.get());
  // The factory runs under the exclusive registry lock.
  std::shared_ptr<IngestInstance> created = makeInstance(configGuid, commonData, errorCallback);
  instances.emplace_back(configGuid, created);
  return toHandle(created.get());
}

bool Session::hasIngestInstance(const void* instance) const {
  for (const auto& entry : instances)
    if (entry.second.get() == instance) return true;
  return false;
}

std::string Session::getSessionGuid() {
  std::lock_guard<std::mutex> lock(mutex);
  return sessionGuid;
}

AttributeMap Session::getSessionAttributes() {
  std::lock_guard<std::mutex> lock(mutex);
  return sessionAttributes;
}

void Session::setSharedCommonAttributes(AttributeMap attributes) {
  std::lock_guard<std::mutex> lock(mutex);
  sharedCommonAttributes = std::move(attributes);
}

AttributeMap Session::getSharedCommonAttributes() {
  std::lock_guard<std::mutex> lock(mutex);
  return sharedCommonAttributes;
}

AttributeMap Session::makeCommonAttributes(const std::string& commonData) {
  AttributeMap attributes;
  try {
    // Errors already in the telvor category are rethrown unchanged. Any other system_error becomes
    // invalid_json and keeps its message.
    attributes = json::toStringMap(commonData);
  } catch (const std::system_error& e) {
    // A parse failure is reported as the interface reports bad JSON.
    if (e.code().category() == telvorErrorCategory()) throw;
    throw std::system_error(make_error_code(telvor_error::invalid_json), e.what());
  }
  // emplace does not overwrite, so commonData wins. With commonData {"a":"1"} and shared
  // {"a":"2","b":"3"} the result is a=1, b=3.
  for (auto& [key, value] : getSharedCommonAttributes()) attributes.emplace(key, std::move(value));
  return attributes;
}

void Session::setIdentityEnvironment(Environment environment) { identityManager_.setEnvironment(environment); }

int Session::authConsentState(Consent consent) {
  constexpr int kOptOut = 0;
  constexpr int kUnknown = 1;
  constexpr int kOptIn = 2;
  // An explicit false opts out without asking the identity manager.
  if (consent == Consent::false_) return kOptOut;
  // Every early return inside the wrapper leaves the result as kUnknown.
  int result = kUnknown;
  exceptionSafeWrapper([&] {
    // No operation of the SDK gives the identity manager a token, so as the SDK stands the
    // decision stays open here.
    if (!identityManager_.isEnvironmentSet() || !identityManager_.hasAccessToken() || !isOnline) return;
    // Starts the fetches that are missing; a later evaluation finds them done.
    if (identityManager_.fetchInfo(consent == Consent::true_)) return;
    // With true, fetchInfo was asked to skip the tracking flag, so the cached profile alone
    // decides opt-in.
    if (consent == Consent::true_)
      result = kOptIn;
    else
      result = identityManager_.isTrackingAllowed() ? kOptIn : kOptOut;
  });
  return result;
}

State Session::onlinePipelineState() { return isOnline ? State::On : State::SaveOnly; }

State Session::allowedPipelineState() {
  // This follows the network monitor's state, whereas onlinePipelineState follows isOnline.
  return networkMonitor_->state() == NetworkState::online ? State::On : State::SaveOnly;
}

std::vector<uint64_t> Session::retryIntervals() {
  // Returns a copy of the configured interval list.
  return configProvider().read([](const SessionConfigProvider::Config& c) { return c.reserved.error.retryInterval; });
}

std::shared_ptr<transfer::TransferEngine> Session::getTransferEngine() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (transferEngine) return transferEngine;
  }
  // transferEngineOnce serializes creators while `mutex` stays free for readers, and the second
  // check stops a waiting creator from making another engine.
  std::lock_guard<std::mutex> once(transferEngineOnce);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (transferEngine) return transferEngine;
  }
  // The engine is created outside `mutex`.
  std::shared_ptr<transfer::TransferEngine> engine = transfer::TransferEngine::create();
  engine->setErrorListener([this](std::error_code code, const std::string& message) { onTransferError(code, message); });
  std::lock_guard<std::mutex> lock(mutex);
  // Decided under the lock that `online` takes, so an `online` racing the creation is not lost.
  if (isOnline)
    engine->setOnline();
  else
    engine->setOffline();
  transferEngine = engine;
  return engine;
}

template <class Body>
void Session::broadcast(Body body) {
  queue.schedule<SerialQueue>(0, [this, body = std::move(body)]() mutable {
    // Bodies only read `instances` under the shared lock, and after stop() the stopped queue runs
    // none of them.
    std::shared_lock<std::shared_timed_mutex> lock(registryMutex);
    body();
  });
}

void Session::reportError(telvor_error code) {
  broadcast([this, code] {
    // Only the front instance, the oldest registered, receives the error.
    if (!instances.empty()) instances.front().second->reportError(code);
  });
}

void Session::updateState() {
  broadcast([this] {
    for (const auto& entry : instances) entry.second->updateState();
  });
}

void Session::updateKeyrixData(std::shared_ptr<service::keyrix::Profile> profile) {
  broadcast([this, profile = std::move(profile)] {
    for (const auto& entry : instances) entry.second->updateKeyrixData(profile);
  });
}

void Session::logMetaEvent(MetaEvent event) {
  broadcast([this, event = std::move(event)] {
    // Only the event's text is passed on.
    if (!instances.empty()) instances.front().second->logMetaEvent(event.text);
  });
}

void Session::onTransferError(std::error_code code, std::string message) {
  TELVOR_SLOG(debug, kModule,
              "transfer error " << code.category().name() << ":" << code.value() << " " << message);
  // The error itself is only logged. Its effect is to start the network poller from the queue.
  queue.schedule<SerialQueue>(0, [this] { networkMonitor_->startPoller(); });
}

void Session::onNetworkStateChange(NetworkState state) {
  TELVOR_SLOG_FN(info, kModule, "onNetworkStateChange", "network is " << state);
  // The online flag is updated before the state broadcast, so the instances see the new state.
  setNetworkOnline(state == NetworkState::online);
  updateState();
}

void Session::onConfigUpdate() {
  const uint64_t interval = sessionConfigProvider->read([](const SessionConfig& c) { return c.reserved.network.pollInterval; });
  // The unsigned poll interval is cast to int64_t for the monitor.
  networkMonitor_->setPollInterval(static_cast<int64_t>(interval));
}

void Session::onLogPurge(const std::string& reason, uint64_t count, uint64_t size) {
  // A log purge reaches the front instance as a disk warning meta event.
  logMetaEvent(makeDiskWarningEvent("log", reason, count, size));
}

namespace test {

void resetSession() {
  std::unique_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(gSessionMutex);
    // gCurrent is cleared first, so the old session is no longer handed out once the slot is
    // emptied.
    gCurrent.store(nullptr, std::memory_order_release);
    session = std::move(sessionSlot());
  }
  // The session is destroyed outside gSessionMutex.
  session.reset();
  std::lock_guard<std::mutex> lock(gConfigMutex);
  // Clearing the configuration makes the next load start from the defaults again.
  gConfig.reset();
}

}  // namespace test
}  // namespace telvor
