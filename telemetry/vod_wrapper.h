// The installer's front for its older XML event channel: starts the channel's sender and
// registers the installer as a client on creation, shuts it down on destruction, and holds the
// package-installation library's status names. Its allow-list admits no event, so every event
// ends as one log line and nothing reaches the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "app/collaborators/vod_wrapper.h"

namespace telemetry {

class VODWrapper : public ::VODWrapper {
 public:
  VODWrapper();
  // Drains the sender for at most 20 s, then stops it.
  ~VODWrapper() override;

  void sendServiceEvent(const std::string& context, const std::string& eventType) override;
  void sendServiceEventWithParams(const std::string& context, const std::string& eventType,
                                  const std::map<std::string, std::string>& params) override;
  void sendProxyModeEvent() override;
  // stage 1 is the start of the carousel load; each of the two events goes out once.
  void sendCarouselLoadEvent(int stage) override;
  void sendDataCollectionConsentEvent(const std::map<std::string, std::string>& params,
                                      bool alreadyAccepted) override;
  void sendQuitEvent() override;
  void setProxyCredentials(const std::string& userName, const std::string& password) override;
  const std::map<int32_t, std::string>& statusNames() const override;

  // The phase events; those with a condition are dropped unless their phase started.
  void sendDownloadStartEvent() override;
  void sendDownloadEndEvent() override;
  void sendDownloadRetryEvent(const std::string& errorCode) override;
  void sendDownloadFatalErrorEvent(const std::string& errorCode, const std::string& subCode,
                                   bool cancelled) override;
  void sendInstallStartEvent() override;
  void sendInstallEndEvent() override;
  void sendInstallFatalErrorEvent(const std::string& errorCode) override;
  void sendEvent(const std::string& eventName);

  // The allow-list: refuses every name, with a log line.
  bool isAllowedVODEvent(const std::string& eventName);
  const char* clientHandle() const { return clientHandle_; }
  // Forgets that the proxy-mode event was tried, for tests that each start a fresh process state.
  static void resetProxyModeForTesting();

 private:
  std::atomic<bool> downloadStarted_{false};
  std::atomic<bool> installStarted_{false};
  std::atomic<bool> carouselStartSent_{false};
  std::atomic<bool> carouselEndSent_{false};
  const char* clientHandle_ = nullptr;
};

}  // namespace telemetry
