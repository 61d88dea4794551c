// The one process-wide object behind the function interface. It owns what all ingest instances
// of a process share: the session's serial queue and GUID, the process-wide logger it installs,
// the session configuration and its refresh, the network monitor, the identity manager, the one
// transfer engine, the ingest configurations per configuration GUID and the registry of ingest
// instances. News for the instances (identity, network, errors) goes out through five
// broadcasts that run on the session's queue.
//
// Lock order: the registry lock before `mutex`; nothing takes the registry lock while holding
// `mutex`. The host's error callback runs on the session's queue with the registry lock held
// shared: it must not call the function interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "telvor/core/network/networkmonitor.h"
#include "telvor/core/task/serial_queue.h"
#include "telvor/core/types/sdk_version.h"
#include "telvor/ingest/event/meta_event.h"
#include "telvor/ingest/main/ingest_instance.h"
#include "telvor/ingest/service/config/ingest_config.h"
#include "telvor/ingest/service/config/session_config.h"
#include "telvor/ingest/session/session_access.h"
#include "telvor/ingest/session/session_config_provider.h"
#include "telvor/service/identity/identity_manager.h"

namespace telvor {

// What telvor_setIngestConfig hands over: the setup part of an ingest configuration.
using IngestSetup = service::config::ingest::Config::Setup::Ingest;

// The session configuration of the process: the built-in one with the override of the
// environment variable TELVOR_CONFIG_RESERVED_LOG_LEVEL applied (on every call; an applied
// override stays when the variable goes).
service::config::session::Config loadSessionConfig();

class Session final : public SessionAccess {
 public:
  // Makes the instance of one configuration GUID from its common data and the host's error
  // callback (may be null). Throws std::system_error on failure.
  using InstanceFactory = std::function<std::shared_ptr<IngestInstance>(
      const std::string& configGuid, const std::string& commonData, telvor_ingest_ErrorCallback errorCallback)>;

  // The process-wide session, created on first use.
  static Session& instance();
  // Stops the session if one was ever created; never creates one.
  static void stopInstance();
  // Replaces the maker of ingest instances from the next creation on; empty restores the
  // default. For tests and for the library that builds the instances.
  static void setInstanceFactory(InstanceFactory factory);

  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Marks the session online, starts the network monitor, sets the transfer engine online and
  // broadcasts a state update. Harmless to repeat.
  void online();
  // Stops the configuration refresh, the network monitor and the broadcasts, then empties the
  // registry. Never call it from a broadcast.
  void stop();

  // Registers the GUID (from the built-in ingest configuration) on first use and replaces its
  // setup.
  void setIngestConfig(const std::string& configGuid, const IngestSetup& setup);
  service::config::ingest::Config getIngestConfig(const std::string& configGuid) override;
  SessionConfigProvider& configProvider() { return *sessionConfigProvider; }
  // The provider's fetch: loadSessionConfig.
  service::config::session::Config onFetchConfig() const;

  // The instance registered for the GUID, or a new one registered under it; for a registered
  // GUID the common data and the callback are not used. Throws what the factory throws,
  // registering nothing then.
  telvor_ingest_handle getOrCreateIngestInstance(const std::string& configGuid, const std::string& commonData,
                                                 telvor_ingest_ErrorCallback errorCallback);
  // True when a registered instance has this address. The caller holds registryLock() shared.
  bool hasIngestInstance(const void* instance) const;
  // Held shared from a handle check until the instance operation has returned.
  std::shared_timed_mutex& registryLock() { return registryMutex; }

  // Services of the ingest instances.
  std::string getSessionGuid() override;
  AttributeMap getSessionAttributes() override;
  void setSharedCommonAttributes(AttributeMap attributes) override;
  AttributeMap getSharedCommonAttributes() override;
  AttributeMap makeCommonAttributes(const std::string& commonData) override;
  void setIdentityEnvironment(Environment environment) override;
  int authConsentState(Consent consent) override;
  State onlinePipelineState() override;
  State allowedPipelineState() override;
  // Made once, online when the session is; a failure leaves it to be made at the next call.
  std::shared_ptr<transfer::TransferEngine> getTransferEngine() override;
  std::vector<uint64_t> retryIntervals() override;

  // Broadcasts: each queues a task on the session's queue and returns. reportError and
  // logMetaEvent reach the earliest registered instance only; updateState and updateKeyrixData
  // reach every one; onTransferError polls the network again.
  void reportError(telvor_error code);
  void updateState();
  void updateKeyrixData(std::shared_ptr<service::keyrix::Profile> profile);
  void logMetaEvent(MetaEvent event);
  void onTransferError(std::error_code code, std::string message);

  // Callbacks of the session's parts.
  void onNetworkStateChange(NetworkState state);
  void onConfigUpdate();
  void onLogPurge(const std::string& reason, uint64_t count, uint64_t size);

  NetworkMonitor& networkMonitor() { return *networkMonitor_; }
  IdentityManager& identityManager() { return identityManager_; }

 private:
  Session();

  // Queues `body` on the session's queue, to run with the registry held shared.
  template <class Body>
  void broadcast(Body body);

  // Installs the session's logger when it is built and removes the process-wide logger when it
  // goes, after the parts that still log.
  struct LoggerHold {
    explicit LoggerHold(Session& session);
    ~LoggerHold();
  };

  SerialQueue queue;
  mutable std::shared_timed_mutex registryMutex;
  mutable std::mutex mutex;
  AttributeMap sharedCommonAttributes;
  std::string sessionGuid;
  AttributeMap sessionAttributes;  // nothing adds to it
  std::atomic<bool> isOnline{false};
  LoggerHold loggerHold;
  std::unique_ptr<SessionConfigProvider> sessionConfigProvider;
  std::mutex transferEngineOnce;  // held while the engine is made; a failure leaves it unmade
  std::shared_ptr<transfer::TransferEngine> transferEngine;
  std::unique_ptr<NetworkMonitor> networkMonitor_;
  IdentityManager identityManager_;
  // The registry in the order of registration: the first entry is the one reportError and
  // logMetaEvent reach.
  std::vector<std::pair<std::string, std::shared_ptr<IngestInstance>>> instances;
  std::unordered_map<std::string, service::config::ingest::Config> ingestConfigs;
};

namespace test {
// Destroys the process-wide session (the next Session::instance makes a new one) and forgets
// the override applied to the process-wide session configuration.
void resetSession();
}  // namespace test

}  // namespace telvor
