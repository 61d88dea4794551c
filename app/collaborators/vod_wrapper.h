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
  // The context is the event's context text; the application core passes none.
  virtual void sendServiceEvent(const std::string& /*context*/, const std::string& /*eventName*/) {}
  virtual void sendServiceEventWithParams(const std::string& /*context*/, const std::string& /*eventName*/,
                                          const std::map<std::string, std::string>& /*params*/) {}
  // The event that the network runs through a proxy.
  virtual void sendProxyModeEvent() {}
  // 1 for the start of the carousel load.
  virtual void sendCarouselLoadEvent(int /*stage*/) {}
  virtual void sendDataCollectionConsentEvent(const std::map<std::string, std::string>& /*entries*/,
                                              bool /*alreadyAccepted*/) {}
  // Offers the quit event and the download-retry event of the named status; as above.
  virtual void sendQuitEvent() {}
  virtual void sendDownloadRetryEvent(const std::string& /*name*/) {}
  // Hands the proxy credentials to the channel's transport.
  virtual void setProxyCredentials(const std::string& /*userName*/, const std::string& /*password*/) {}
  // Status code -> name of the installer's error codes (QIR_STATUS_...).
  virtual const std::map<int32_t, std::string>& statusNames() const;
  // The download and install milestones of the desktop application; as above.
  virtual void sendDownloadStartEvent() {}
  virtual void sendDownloadEndEvent() {}
  virtual void sendDownloadFatalErrorEvent(const std::string& /*name*/, const std::string& /*subName*/,
                                           bool /*cancelled*/) {}
  virtual void sendInstallStartEvent() {}
  virtual void sendInstallEndEvent() {}
  virtual void sendInstallFatalErrorEvent(const std::string& /*name*/) {}

  // The package-installation library's last result text after a failed install.
  std::string resultText;

  // Written at pre-initialisation: "Fresh", "Update", "RVT", "ESD-Update" or "ESD", and the
  // installed version.
  std::string workflowType = "Fresh";
  std::string installedVersion;

  // The signed-in user's GUID and country code, reported with later events.
  std::string userGuid;
  std::string countryCode;
};
