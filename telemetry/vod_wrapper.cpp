/*
 * Adapts the installer's event interface to the XML event sender. The constructor initializes the
 * sender with the default endpoint and no proxy credentials, then registers the installer as a
 * client; the destructor drains the sender and destroys it. Every send path ends in
 * isAllowedVODEvent, which logs the name and returns false, and no caller uses that result.
 * Per-instance flags (phases, carousel) and a process-wide flag (proxy mode) decide which calls
 * get as far as that log line.
 */
#include "telemetry/vod_wrapper.h"

#include "app/context/application_context.h"
#include "app/workflow/installer_error_code.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "telemetry/vod_sender.h"

namespace telemetry {
namespace {

constexpr const char* kServiceEvent = "OLUC_SERVICE";
// Outside 1 to 6: the default endpoint.
constexpr int kServerIndex = 7;
constexpr int kTerminateSeconds = 20;

// Process-wide, unlike the carousel flags, so the proxy-mode event is tried once across all
// wrapper instances until it is reset.
std::atomic<bool> proxyModeTried{false};

zuvu::Logger* contextLogger() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  // Null when no application context exists; the log calls then receive a null logger.
  return ctx ? ctx->logger.get() : nullptr;
}

}  // namespace

VODWrapper::VODWrapper() {
  AnalyticsFramework::initializeVOD(contextLogger(), kServerIndex, nullptr, nullptr);
  // createVODClient writes the handle only on success, so clientHandle_ stays null if registration
  // fails.
  AnalyticsFramework::createVODClient(&clientHandle_, "oluc_client", kInstallerVersion, "oluc");
}

VODWrapper::~VODWrapper() {
  // Waiting comes first, so queued events get up to kTerminateSeconds before destroyVOD stops the
  // worker and deletes the manager.
  AnalyticsFramework::terminateVOD(kTerminateSeconds);
  AnalyticsFramework::destroyVOD();
}

const std::map<int32_t, std::string>& VODWrapper::statusNames() const {
  // The installer's error table, except that this channel has always named status 4 so.
  static const std::map<int32_t, std::string> names = [] {
    // table is a new map, so overriding one entry leaves the source table unchanged. The lambda
    // runs only once, on the first call.
    std::map<int32_t, std::string> table = installerStatusNames();
    table[kErrorPackageAuthenticity] = "QIR_STATUS_PACKAGE_NOT_GENUINE";
    return table;
  }();
  return names;
}

bool VODWrapper::isAllowedVODEvent(const std::string& eventName) {
  zuvu::utilLog(contextLogger(), "", zuvu::LOG_LEVEL_INFO, "Inside VODWrapper::isAllowedVODEvent | VOD Event not allowed %s",
                eventName.c_str());
  // The name is only logged; every caller in this file drops the result.
  return false;
}

void VODWrapper::sendEvent(const std::string& eventName) { isAllowedVODEvent(eventName); }

void VODWrapper::sendServiceEvent(const std::string& /*context*/, const std::string& /*eventType*/) {
  isAllowedVODEvent(kServiceEvent);
}

void VODWrapper::sendServiceEventWithParams(const std::string& context, const std::string& eventType,
                                            const std::map<std::string, std::string>& /*params*/) {
  sendServiceEvent(context, eventType);
}

void VODWrapper::sendProxyModeEvent() {
  // exchange returns the previous value, so only the first call gets past this line.
  if (proxyModeTried.exchange(true)) return;
  zuvu::utilLog(contextLogger(), "VODWrapper", zuvu::LOG_LEVEL_TRACE,
                "Sending proxy VOD event : eventType : bosk-proxy-mode");
  sendServiceEvent("", "bosk-proxy-mode");
}

void VODWrapper::resetProxyModeForTesting() { proxyModeTried = false; }

void VODWrapper::sendCarouselLoadEvent(int stage) {
  // Any stage other than 1 counts as the end, so stage 2 selects the end event and its own flag.
  const bool start = stage == 1;
  std::atomic<bool>& sent = start ? carouselStartSent_ : carouselEndSent_;
  // exchange makes each of the two events go through once per wrapper.
  if (sent.exchange(true)) return;
  sendServiceEvent("", start ? "bosk-carousel-load-start" : "bosk-carousel-load-end");
}

void VODWrapper::sendDataCollectionConsentEvent(const std::map<std::string, std::string>& params,
                                                bool alreadyAccepted) {
  sendServiceEventWithParams("", alreadyAccepted ? "bosk-pii-already-accepted" : "bosk-pii-notice-continue", params);
  // Both a service event and a named event are tried, and each ends in the allow-list's log line.
  sendEvent(alreadyAccepted ? "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED" : "DATA_COLLECTION_CONSENT_ACCEPTED ");
}

void VODWrapper::sendQuitEvent() { sendServiceEvent("", "bosk-quit-clicked"); }

void VODWrapper::setProxyCredentials(const std::string& userName, const std::string& password) {
  AnalyticsFramework::setVODProxyCredentials(userName.c_str(), password.c_str());
}

void VODWrapper::sendDownloadStartEvent() {
  downloadStarted_ = true;
  sendEvent("OLUC_BOOTSTRAP_DL_START");
}

void VODWrapper::sendDownloadEndEvent() {
  // Dropped unless sendDownloadStartEvent ran earlier on this wrapper.
  if (downloadStarted_) sendEvent("OLUC_BOOTSTRAP_DL_END");
}

void VODWrapper::sendDownloadRetryEvent(const std::string& /*errorCode*/) {
  // Also dropped once the install phase has started.
  if (downloadStarted_ && !installStarted_) sendEvent("OLUC_BOOTSTRAP_DL_RETRY");
}

void VODWrapper::sendDownloadFatalErrorEvent(const std::string& /*errorCode*/, const std::string& /*subCode*/,
                                             bool /*cancelled*/) {
  // Gated on the download phase having started, like the end event.
  if (downloadStarted_) sendEvent("OLUC_BOOTSTRAP_DL_FATAL_ERROR");
}

void VODWrapper::sendInstallStartEvent() {
  installStarted_ = true;
  sendEvent("OLUC_BOOTSTRAP_INSTALL_START");
}

void VODWrapper::sendInstallEndEvent() {
  // Dropped unless sendInstallStartEvent ran earlier on this wrapper.
  if (installStarted_) sendEvent("OLUC_BOOTSTRAP_INSTALL_END");
}

void VODWrapper::sendInstallFatalErrorEvent(const std::string& /*errorCode*/) {
  // Gated on the install phase having started, like the end event.
  if (installStarted_) sendEvent("OLUC_BOOTSTRAP_INSTALL_FATAL_ERROR");
}

}  // namespace telemetry
