// The older event channel: one process-wide instance, made on first use by the factory
// registered in CollaboratorFactories.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class VODWrapper {
 public:
  virtual ~VODWrapper() = default;

  // The process-wide channel, created on first use.
  static VODWrapper* getInstance();
  // Deletes the channel; the next getInstance makes a new one.
  static void destroyInstance();

  // Offers a service event to the channel; nothing is sent (every event is refused by the
  // channel's allow-list), callers rely only on the call returning.
  virtual void sendServiceEvent(const std::string& /*eventType*/) {}
  // Offers the quit event and the download-retry event of the named status; as above.
  virtual void sendQuitEvent() {}
  virtual void sendDownloadRetryEvent(const std::string& /*name*/) {}
  // Hands the proxy credentials to the channel's transport.
  virtual void setProxyCredentials(const std::string& /*userName*/, const std::string& /*password*/) {}
  // Status code -> name of the installer's error codes (QIR_STATUS_...).
  virtual const std::map<int32_t, std::string>& statusNames() const;

  // Written at pre-initialisation: "Fresh", "Update", "RVT", "ESD-Update" or "ESD", and the
  // installed version.
  std::string workflowType = "Fresh";
  std::string installedVersion;
};
