// The installer's client of the older XML event service: plain functions over one process-wide
// manager (endpoint, proxy credentials, registered client applications) and a worker that
// serves a queue of pending events. Nothing ever queues an event (the channel's allow-list
// refuses them all), so the worker only waits and stops; no request is ever made.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ZUVU_Event_t;
namespace zuvu {
class Logger;
}

namespace telemetry::AnalyticsFramework {

// Results of the plain functions.
enum VODResult : int {
  kVODOk = 0,
  kVODHandleFailed = -2,     // no client handle could be made
  kVODNullArgument = -3,     // an argument was null
  kVODDescriptorFailed = -6,  // the client descriptor could not be built
};

// The endpoint of a server index: 1 development, 2 and 3 QA, 4 to 6 stage, any other the
// default. The hosts are settings (QEV_VOD_HOST_DEV, _QA, _STAGE, _DEFAULT) under ".example"
// by default: the channel sends nothing, but an address is never built in.
struct VODEndpoint {
  std::string host;
  std::string path;
};
VODEndpoint endpointForServerIndex(int serverIndex);

// One pending event.
struct AnalyticsData {
  std::string xml;
};

class AnalyticsManager {
 public:
  virtual ~AnalyticsManager() = default;
  virtual int sendEvents(const std::vector<std::string>& events) = 0;
};

class VODManager;

class AsynchEventProcessor {
 public:
  enum State : int { kStopRequested = 3, kRunning = 4, kFinished = 5 };

  AsynchEventProcessor(zuvu::Logger* logger, VODManager* owner);
  // Takes `wakeUp` (owned; null stands for one that could not be created).
  AsynchEventProcessor(zuvu::Logger* logger, VODManager* owner, ZUVU_Event_t* wakeUp);
  // Stops the worker when it still runs.
  ~AsynchEventProcessor();
  // Starts the worker; false when it cannot start (shutdown then waits for nothing).
  bool start();
  // Asks the worker to stop, wakes it, waits until it has finished and empties the queue.
  void stop();
  size_t queueCount() const;
  // Drops every queued event; the number dropped.
  size_t discardQueue();
  int state() const { return state_.load(); }
  bool workerStarted() const { return worker_.joinable(); }

 private:
  void MainThreadProc();

  std::atomic<int> state_{kRunning};
  zuvu::Logger* logger_;
  mutable std::mutex queueMutex_;
  std::deque<std::unique_ptr<AnalyticsData>> queue_;
  std::thread worker_;
  VODManager* owner_;
  ZUVU_Event_t* wakeUp_ = nullptr;
};

class VODManager : public AnalyticsManager {
 public:
  struct Client {
    std::string descriptorXml;
    std::string key;  // prefix "." name "." version
  };

  // The process-wide manager, created on first use.
  static VODManager* getInstance();
  // Deletes the manager under the manager lock; null afterwards until the next getInstance.
  static void destroyInstance();
  // The manager when one exists; never creates it.
  static VODManager* peekInstance();

  int sendEvents(const std::vector<std::string>& events) override;

  void initialize(zuvu::Logger* logger, int serverIndex, const char* user, const char* password);
  void setProxyCredentials(const std::string& user, const std::string& password);
  // Registers a client under a new lower-case GUID handle; the registry's own copy of the
  // handle text, or null when no handle could be made.
  const char* addClient(const std::string& handle, Client client);
  std::map<std::string, Client> clients() const;

  std::string baseUrl() const { return baseUrl_; }
  std::string path() const { return path_; }
  std::string proxyUser() const;
  zuvu::Logger* logger() const { return logger_; }
  AsynchEventProcessor* processor() { return processor_.get(); }
  // Stops the worker and deletes the processor.
  void destroyProcessor();

 private:
  std::string baseUrl_;
  std::string path_;
  mutable std::mutex credentialsMutex_;
  std::string proxyUser_;
  std::string proxyPassword_;
  zuvu::Logger* logger_ = nullptr;
  std::unique_ptr<AsynchEventProcessor> processor_;
  mutable std::mutex registryMutex_;
  std::map<std::string, Client> registry_;
  std::mutex pendingMutex_;
  std::map<std::string, std::unique_ptr<AnalyticsData>> pending_;  // stays empty
};

int initializeVOD(zuvu::Logger* logger, int serverIndex, const char* proxyUser, const char* proxyPassword);
int createVODClient(const char** handle, const char* clientAppName, const char* clientAppVersion,
                    const char* vodPrefix);
int setVODProxyCredentials(const char* proxyUser, const char* proxyPassword);
// Waits up to maxSeconds for the queue to drain, then discards what is left.
void terminateVOD(int maxSeconds);
// Stops the worker and deletes the manager; 0.
int destroyVOD();

}  // namespace telemetry::AnalyticsFramework
