/*
 * Implements the installer's client of the older XML event service around one process-wide
 * VODManager. The plain functions at the end are the entry points. initializeVOD creates the
 * manager, resolves the endpoint and starts an AsynchEventProcessor worker. createVODClient builds
 * a client descriptor and registers it under a GUID handle. terminateVOD and then destroyVOD shut
 * everything down. The worker and stop() share the processor's atomic state, and stop() waits for
 * the worker to finish before it destroys the wake-up event.
 */
#include "telemetry/vod_sender.h"

#include <cstdlib>

#include "compat/platform/clock.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/strings/string_utils.h"
#include "foundation/threads/events.h"
#include "foundation/xml/xml_document.h"

namespace telemetry::AnalyticsFramework {
namespace {

constexpr const char* kModule = "VODManager";
constexpr const char* kRestPath = "/ravireduzed/rest";

std::mutex managerMutex;
// Read without the lock on getInstance's fast path; it is only written while managerMutex is held.
std::atomic<VODManager*> manager{nullptr};

// An unset variable and an empty one both yield the fallback, so setting a host to "" cannot blank
// the endpoint.
std::string hostSetting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// Each step runs only if the one before it succeeded, so the first failure makes the whole result
// false.
bool buildDescriptor(const char* name, const char* version, const char* prefix, std::string& xml) {
  XmlDocument document;
  XmlNode root = nullptr;
  return document.loadString("<ClientAppDescriptor/>") && document.getRootNode(root) &&
         document.addChild("clientAppName", name, root) && document.addChild("clientAppVersion", version, root) &&
         document.addChild("vodPrefix", prefix, root) && document.toString(xml);
}

}  // namespace

// Worked case: index 3 gives the QA host with kRestPath plus "?env=qa2". Index 0 or 7 falls to the
// default host.
VODEndpoint endpointForServerIndex(int serverIndex) {
  switch (serverIndex) {
    case 1: return {hostSetting("QEV_VOD_HOST_DEV", "vod-dev.orvix.example"), kRestPath};
    case 2: return {hostSetting("QEV_VOD_HOST_QA", "vod-qa.orvix.example"), kRestPath};
    case 3: return {hostSetting("QEV_VOD_HOST_QA", "vod-qa.orvix.example"), std::string(kRestPath) + "?env=qa2"};
    case 4:
    case 6: return {hostSetting("QEV_VOD_HOST_STAGE", "vod-stage.orvix.example"), kRestPath};
    case 5:
      return {hostSetting("QEV_VOD_HOST_STAGE", "vod-stage.orvix.example"), std::string(kRestPath) + "?env=PR-Prod"};
    default: return {hostSetting("QEV_VOD_HOST_DEFAULT", "vod.orvix.example"), kRestPath};
  }
}

// ---- Event processor ----

AsynchEventProcessor::AsynchEventProcessor(zuvu::Logger* logger, VODManager* owner)
    : AsynchEventProcessor(logger, owner, CreateEvnt()) {}

AsynchEventProcessor::AsynchEventProcessor(zuvu::Logger* logger, VODManager* owner, ZUVU_Event_t* wakeUp)
    : logger_(logger), owner_(owner), wakeUp_(wakeUp) {}

AsynchEventProcessor::~AsynchEventProcessor() { stop(); }

// state_ is set before the thread exists, so the worker sees kRunning from its first read. If
// thread creation throws, nothing is joinable and stop() skips the wait.
bool AsynchEventProcessor::start() {
  state_ = kRunning;
  try {
    worker_ = std::thread([this] { MainThreadProc(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Runs on the worker thread. In a normal stop the queue is empty and the wait blocks. stop() then
// sets kStopRequested and signals, the wait returns, and the next pass sees the request with count
// 0 and breaks.
void AsynchEventProcessor::MainThreadProc() {
  for (;;) {
    size_t count = queueCount();
    // A stop request alone does not end the loop: it keeps going while the queue holds items.
    if (state_.load() == kStopRequested && count == 0) break;
    // Without a working wake-up event the worker could only spin: a failed wait ends it (nothing
    // is ever queued, so nothing is lost). A missing event is not handed to the wait, which
    // would log a second line of its own.
    if (count == 0 && (!wakeUp_ || WaitforEvent(wakeUp_, -1) != ZUVU_EVENT_SET)) {
      zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN, "failure in WaitforEvent");
      break;
    }
    // Sending is never exercised: nothing queues an event.
  }
  zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_INFO, "Async thread is completed. Now exiting from function.");
  // Reached on every exit path, including the failed wait, so stop()'s polling always ends once
  // the thread returns.
  state_ = kFinished;
}

void AsynchEventProcessor::stop() {
  // A second call after a full stop finds no event and no joinable thread, so the destructor after
  // an explicit stop does nothing.
  if (!wakeUp_ && !worker_.joinable()) return;
  zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_INFO, "Waiting for the async thread to get the task completed");
  // A worker that has already ended keeps its finished state.
  int running = kRunning;
  // Only kRunning is replaced; any other state, such as kFinished, is left as it is.
  state_.compare_exchange_strong(running, kStopRequested);
  if (wakeUp_) SetEvnt(wakeUp_);
  // A worker that never started sets no state: nothing to wait for then.
  if (worker_.joinable()) {
    while (state_.load() != kFinished) compat::sleepMs(10);
    worker_.join();
  }
  zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Cleaning up the event queue");
  // Destroyed only after the join, because the worker may still be waiting on it.
  if (wakeUp_) DestroyEvent(wakeUp_);
  wakeUp_ = nullptr;
  discardQueue();
}

size_t AsynchEventProcessor::queueCount() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_.size();
}

size_t AsynchEventProcessor::discardQueue() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  const size_t count = queue_.size();
  queue_.clear();
  return count;
}

// ---- Manager ----

VODManager* VODManager::getInstance() {
  // Fast path once the manager exists. The second check under the lock stops two first callers
  // from creating two managers.
  if (VODManager* existing = manager.load()) return existing;
  std::lock_guard<std::mutex> lock(managerMutex);
  if (!manager.load()) manager = new VODManager();
  return manager.load();
}

VODManager* VODManager::peekInstance() { return manager.load(); }

void VODManager::destroyInstance() {
  std::lock_guard<std::mutex> lock(managerMutex);
  // exchange clears the pointer before the delete, so peekInstance returns null from then on.
  delete manager.exchange(nullptr);
}

int VODManager::sendEvents(const std::vector<std::string>& /*events*/) { return kVODOk; }

// A null user or password keeps the earlier value.
void VODManager::initialize(zuvu::Logger* logger, int serverIndex, const char* user, const char* password) {
  logger_ = logger;
  const VODEndpoint endpoint = endpointForServerIndex(serverIndex);
  baseUrl_ = "https://" + endpoint.host;
  path_ = endpoint.path;
  {
    std::lock_guard<std::mutex> lock(credentialsMutex_);
    if (user) proxyUser_ = user;
    if (password) proxyPassword_ = password;
  }
  // The old worker is stopped and joined before its replacement starts, so calling initialize
  // again leaves a single worker.
  destroyProcessor();
  processor_ = std::make_unique<AsynchEventProcessor>(logger, this);
  processor_->start();
}

void VODManager::destroyProcessor() {
  if (processor_) processor_->stop();
  processor_.reset();
}

void VODManager::setProxyCredentials(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(credentialsMutex_);
  proxyUser_ = user;
  proxyPassword_ = password;
}

std::string VODManager::proxyUser() const {
  std::lock_guard<std::mutex> lock(credentialsMutex_);
  return proxyUser_;
}

const char* VODManager::addClient(const std::string& handle, Client client) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  registry_[handle] = std::move(client);
  // The returned pointer is the map key's own text. Map nodes do not move on insert, so it stays
  // valid while that entry remains in the registry.
  const auto found = registry_.find(handle);
  return found == registry_.end() ? nullptr : found->first.c_str();
}

std::map<std::string, VODManager::Client> VODManager::clients() const {
  std::lock_guard<std::mutex> lock(registryMutex_);
  return registry_;
}

// ---- Plain functions ----

int initializeVOD(zuvu::Logger* logger, int serverIndex, const char* proxyUser, const char* proxyPassword) {
  VODManager::getInstance()->initialize(logger, serverIndex, proxyUser, proxyPassword);
  return kVODOk;
}

int createVODClient(const char** handle, const char* clientAppName, const char* clientAppVersion,
                    const char* vodPrefix) {
  // Checked before getInstance, so a null argument does not create the manager.
  if (!handle || !clientAppName || !clientAppVersion || !vodPrefix) return kVODNullArgument;
  VODManager* vod = VODManager::getInstance();
  VODManager::Client client;
  if (!buildDescriptor(clientAppName, clientAppVersion, vodPrefix, client.descriptorXml)) {
    zuvu::utilLog(vod->logger(), kModule, zuvu::LOG_LEVEL_ERROR, "Error contructing CAD xml");
    return kVODDescriptorFailed;
  }
  // Worked case: prefix "oluc", name "oluc_client" and version "1.0" give "oluc.oluc_client.1.0".
  client.key = std::string(vodPrefix) + "." + clientAppName + "." + clientAppVersion;
  std::string guid;
  if (!StringUtils::createGUID(guid) || guid.empty()) return kVODHandleFailed;
  // The handle is the lower-case GUID text; assigning to an existing key would replace that entry.
  const char* stored = vod->addClient(StringUtils::toLower(guid), std::move(client));
  if (!stored) return kVODHandleFailed;
  *handle = stored;
  return kVODOk;
}

int setVODProxyCredentials(const char* proxyUser, const char* proxyPassword) {
  if (!proxyUser || !proxyPassword) return kVODNullArgument;
  VODManager::getInstance()->setProxyCredentials(proxyUser, proxyPassword);
  return kVODOk;
}

void terminateVOD(int maxSeconds) {
  VODManager* vod = VODManager::peekInstance();
  zuvu::Logger* logger = vod ? vod->logger() : nullptr;
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO,
                "Waiting for maximum %d seconds before discarding all queued up events.", maxSeconds);
  AsynchEventProcessor* processor = vod ? vod->processor() : nullptr;
  if (!processor) return;
  size_t left = processor->queueCount();
  // Makes maxSeconds times 100 polls of 10 ms each, so 20 means up to 2000 polls, about 20 s. A
  // zero or negative value skips the wait, and an empty queue ends it early.
  for (int i = 0; left != 0 && i < maxSeconds * 100; ++i) {
    compat::sleepMs(10);
    left = processor->queueCount();
  }
  if (left != 0) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO,
                  "Discarding all the queued up events. Total %d events will be discared", static_cast<int>(left));
    processor->discardQueue();
  }
}

int destroyVOD() {
  // Stopping first means the wait for the worker runs outside managerMutex; when destroyInstance
  // deletes the manager, the processor is already gone.
  if (VODManager* vod = VODManager::peekInstance()) vod->destroyProcessor();
  VODManager::destroyInstance();
  return kVODOk;
}

}  // namespace telemetry::AnalyticsFramework
