/*
 * Coordinates two installer runs over one named channel in a private folder under the user's home.
 * The first run (kRoleFirst) keeps reopening the channel for its listen time and, once a peer
 * joins, describes itself in an activeMsg. The second run (kRoleSecond) connects once and decides
 * from that message: for the same product it asks the first for focus and moves its own workflow
 * to TERMINATE_BOSK; for another product it raises kErrorOtherInstallerRunning. readerRunning_
 * marks the reader thread's session, and stopRequested_, set by a failed open or the destructor,
 * ends every loop. Failure events carry the names of running installer-like applications, gathered
 * on a detached thread.
 */
#include "install/other_installer/other_installer_handler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <system_error>

#include "app/collaborators/ingest.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_manager.h"
#include "app/workflow/workflow_state.h"
#include "compat/platform/clock.h"
#include "compat/platform/no_links.h"
#include "compat/platform/paths.h"
#include "foundation/log/log_levels.h"
#include "foundation/process/process_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_document.h"

namespace install {
namespace {

constexpr const char* kModule = "OtherInstallerHandler";
// Caps the configured wait: a setting of 900 seconds gives 900000 ms, cut to 600000.
constexpr int64_t kMaxListenMs = 600000;
// Each open attempt waits at most this long, so a stop is noticed within about a second.
constexpr int64_t kOpenStepMs = 1000;
constexpr int kPollMs = 100;
constexpr int32_t kActiveMessage = 1;
constexpr int32_t kFocusRequest = 2;
// Side numbers passed to initCommBridge; the first run opens as 1 and the second as 3.
constexpr int kFirstSide = 1;
constexpr int kSecondSide = 3;

#define OI_LOG(level, tag, ...) qevLog(kModule, level, tag, __VA_ARGS__)

ApplicationContext* context() { return ApplicationContext::peekInstance(); }

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(compat::clock().wallNow().time_since_epoch()).count();
}

std::string waitTimeText() {
  ApplicationContext* ctx = context();
  // With no context the wait text is "300", that is 300 seconds.
  return ctx ? ctx->configXml.getInstallerWaitTime() : "300";
}

// Does nothing without a context or a workflow manager; otherwise it records the description and a
// workflow error.
void raiseInstallerRunning() {
  ApplicationContext* ctx = context();
  if (!ctx || !ctx->workflowManager) return;
  ctx->workflowManager->setErrorDescription("BootsrapperLockAcquireFailed");
  ctx->workflowManager->setWorkflowError(kErrorOtherInstallerRunning, true);
}

}  // namespace

// The listen loop and the activeMsg's timeElapsed are both measured from construction, not from
// start().
OtherInstallerHandler::OtherInstallerHandler() : createdAtMs_(wallMs()) {
  runningApplications = [] {
    std::vector<RunningApplicationInfo> list;
    ProcessUtils::listRunningApplications(list);
    std::vector<std::string> names;
    for (const RunningApplicationInfo& app : list) names.push_back(app.bundleName);
    return names;
  };
}

// The names gathered, or the stop that made the wait give them up.
struct OtherInstallerHandler::ListWait {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  std::optional<std::vector<std::string>> names;
};

// The flags are set first so every loop ends, and a pending runningApplicationList wait is woken
// so it returns without names. The listen thread is then joined (it joins its own readers) before
// the last reader and the bridge are closed.
OtherInstallerHandler::~OtherInstallerHandler() {
  stopRequested_ = true;
  readerRunning_ = false;
  {
    std::lock_guard<std::mutex> lock(listWaitMutex_);
    if (listWait_) {
      std::lock_guard<std::mutex> waiting(listWait_->mutex);
      listWait_->stopped = true;
      listWait_->changed.notify_all();
    }
  }
  if (listenThread_.joinable()) listenThread_.join();
  waitForIpcChannelToTerminate();
  bridge_.closeBridge();
}

std::string OtherInstallerHandler::channelFolderPath() {
  return compat::paths::home("Library/Application Support/Orvix/Channels");
}

compat::nolinks::PrivateFolder OtherInstallerHandler::channelFolder() {
  // The parents through the one walker (no link followed below the home; in the console user's
  // home as that user); the channel folder is this process's own, checked where it stands.
  compat::nolinks::PrivateFolder folder;
  folder.open(channelFolderPath(), {.create = true, .makeParents = true, .parentMode = 0755, .peer = std::nullopt});
  return folder;
}

int64_t OtherInstallerHandler::getListenTimeMs() const {
  // The setting is in seconds, so for example "300" becomes 300000 ms.
  const int64_t seconds = static_cast<int64_t>(StringUtils::parseNumber(waitTimeText()));
  return std::min(seconds * 1000, kMaxListenMs);
}

// The second run only reads once; the first run's listen thread restarts readers. This returns
// true even when the reader could not start.
bool OtherInstallerHandler::start(int role) {
  role_ = role;
  if (role == kRoleSecond) {
    startIpcReaderThread();
  } else {
    listenTimeMs_ = getListenTimeMs();
    listenThread_ = std::thread([this] { listenThreadProc(); });
  }
  return true;
}

bool OtherInstallerHandler::startIpcReaderThread() {
  // Returns true without starting when a reader is already running or a stop was asked. Under
  // threadMutex_ an ended reader is joined before the next one is started.
  if (readerRunning_ || stopRequested_) return true;
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (readerThread_.joinable()) readerThread_.join();  // a reader that has ended
  readerRunning_ = true;
  try {
    readerThread_ = std::thread([this] { IPCCommunications(); });
  } catch (const std::system_error&) {
    // The flag is cleared again when the thread cannot be made, so a later call may retry.
    readerRunning_ = false;
    OI_LOG(zuvu::LOG_LEVEL_ERROR, nullptr, "Failed to start otherinstaller IpcReaderThread");
    return false;
  }
  return true;
}

bool OtherInstallerHandler::waitForIpcChannelToTerminate() {
  OI_LOG(zuvu::LOG_LEVEL_DEBUG, nullptr, "Waiting for IPC channel to terminate.");
  // The same mutex as startIpcReaderThread, so a join never races a start.
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (readerThread_.joinable()) readerThread_.join();
  if (bridge_.pipesOpen()) bridge_.closePipes();
  return true;
}

void OtherInstallerHandler::listenThreadProc() {
  int64_t elapsed = 0;
  // Each round gives the new reader what is left of the listen time as its open timeout. For
  // example, with 300000 ms to listen and a session that ends 120000 ms after construction, the
  // next reader may wait 180000 ms.
  while (!stopRequested_ && elapsed < listenTimeMs_) {
    remainingMs_ = listenTimeMs_ - elapsed;
    startIpcReaderThread();
    waitForIpcChannelToTerminate();
    elapsed = wallMs() - createdAtMs_;
  }
}

int OtherInstallerHandler::openChannel(int side, int64_t timeoutMs) {
  compat::nolinks::PrivateFolder folder = channelFolder();
  // The bridge is given the folder only when it opened; otherwise the caller sees kCBNotOpen.
  if (!folder.valid()) return kCBNotOpen;
  bridge_.setFolder(channelFolderPath(), std::move(folder));
  // Opened in short steps so that a stop is seen; the wait for the peer is one wait in the log.
  bridge_.setPolledOpen(true);
  const int64_t deadline = compat::steadyMs() + timeoutMs;
  // Retries only while the peer is missing, no stop was asked and the deadline is ahead. For a
  // 2500 ms timeout the attempts wait 1000, 1000 and then 500 ms.
  for (;;) {
    const int64_t left = deadline - compat::steadyMs();
    const int rc = bridge_.initCommBridge(side, kPipeName, true, static_cast<int>(std::min(left, kOpenStepMs)),
                                          nullptr, nullptr);
    if (rc != kCBPeerMissing || stopRequested_ || compat::steadyMs() >= deadline) {
      // Polled opening is turned off on every return, so later opens behave as before.
      bridge_.setPolledOpen(false);
      return rc;
    }
  }
}

void OtherInstallerHandler::IPCCommunications() {
  if (stopRequested_) {
    readerRunning_ = false;
    return;
  }
  const bool first = role_ == kRoleFirst;
  // The first run waits what its listen round has left; the second run waits
  // secondConnectTimeoutMs.
  const int rc = openChannel(first ? kFirstSide : kSecondSide, first ? remainingMs_.load() : secondConnectTimeoutMs);
  if (rc != kCBOk) {
    OI_LOG(zuvu::LOG_LEVEL_ERROR, nullptr, "Error initializing OtherInstaller IPC");
    if (!first) sendInstallerRunningEvent("commBridgeInitFailed", std::to_string(rc));
    // A failed open also ends the first run's listen loop, since it sets stopRequested_.
    stopRequested_ = true;
    readerRunning_ = false;
    return;
  }
  // Only the first run actually sends; the call returns at once for the second.
  sendActiveMessage();
  bool failed = false;
  // Ends when a handler clears readerRunning_, a read fails, or a packet asks to terminate. A read
  // that yields no packet just sleeps kPollMs.
  while (readerRunning_) {
    CommBridgePacket packet;
    const int read = bridge_.readPacket(packet);
    if (read < 0) {
      OI_LOG(zuvu::LOG_LEVEL_ERROR, "IPCCommunications", "Error reading packet : %d", read);
      failed = true;
      break;
    }
    if (read == kCBOk && !handlePacket(packet)) {
      failed = true;
      break;
    }
    compat::sleepMs(kPollMs);
  }
  // Only the second run reports a broken session; the first simply listens again.
  if (failed && !first) sendInstallerRunningEvent("commBridgeIPCFailed", "");
  if (bridge_.closeBridge() == 0)
    OI_LOG(zuvu::LOG_LEVEL_TRACE, nullptr, "Successfully closed otherInstaller IPC channel");
  readerRunning_ = false;
}

int OtherInstallerHandler::sendPacket(int32_t type, const std::string& payload) {
  // Returns -4 without writing when the pipes are closed. The length counts one byte more than the
  // payload.
  if (!bridge_.pipesOpen()) return -4;
  return bridge_.writePacket(CommBridgePacket{type, kCommBridgeReserved, static_cast<int32_t>(payload.size() + 1), payload});
}

void OtherInstallerHandler::sendActiveMessage() {
  if (role_ != kRoleFirst) return;
  ApplicationContext* ctx = context();
  XmlDocument doc;
  doc.loadString("<activeMsg/>");
  XmlNode root = nullptr;
  doc.getRootNode(root);
  const WorkflowManager* workflow = ctx ? ctx->workflowManager.get() : nullptr;
  // Missing context or workflow leaves empty text and a progress of "0"; timeElapsed is in whole
  // seconds.
  doc.addChild("sapCode", ctx ? ctx->configXml.getSapCode() : "", root);
  doc.addChild("pageName", workflow ? workflow->screenName(workflow->getWorkflowData().screen) : "", root);
  doc.addChild("progress", workflow ? std::to_string(workflow->getProgressData().overallProgress) : "0", root);
  doc.addChild("timeElapsed", std::to_string((wallMs() - createdAtMs_) / 1000), root);
  std::string text;
  doc.toString(text);
  sendPacket(kActiveMessage, text);
}

bool OtherInstallerHandler::handlePacket(const CommBridgePacket& packet) {
  // Returning false ends the reader loop; unknown types are logged and ignored.
  switch (packet.packetType) {
    case CB_PktID_Error:
    case CB_PktID_Terminate:
      OI_LOG(zuvu::LOG_LEVEL_INFO, nullptr, "Error CB_PktID_Terminate");
      return false;
    case kFocusRequest:
      handleFocusMessage();
      return true;
    case kActiveMessage:
      handleOtherInstallerActiveMessage(packet.payload);
      return true;
    default:
      OI_LOG(zuvu::LOG_LEVEL_INFO, nullptr, "Unhandled IPC message: %d", packet.packetType);
      return true;
  }
}

void OtherInstallerHandler::reportEvent(const std::string& value, const std::map<std::string, std::string>& extra) {
  if (Ingest* ingest = Ingest::getInstance())
    ingest->sendAnalyticsEvent("", "Boot Strap", "check", "installer-running", value, extra);
}

void OtherInstallerHandler::handleOtherInstallerActiveMessage(const std::string& payload) {
  OI_LOG(zuvu::LOG_LEVEL_INFO, nullptr, "Inside handleOtherInstallerActiveMessage");
  if (role_ != kRoleSecond) return;
  ApplicationContext* ctx = context();
  std::map<std::string, std::string> extra;
  std::string otherProduct;
  XmlDocument doc;
  if (doc.loadString(payload)) {
    std::string progress, page, elapsed;
    doc.getValue("/activeMsg/sapCode", otherProduct);
    doc.getValue("/activeMsg/progress", progress);
    doc.getValue("/activeMsg/pageName", page);
    doc.getValue("/activeMsg/timeElapsed", elapsed);
    extra["event.pagename"] = page;
    extra["event.count"] = progress;
    extra["trn.number"] = elapsed;
  } else {
    // A non-XML payload is compared as the product code.
    otherProduct = payload;  // an answer that is not XML is the product code itself
  }
  extra["trn.quantity"] = waitTimeText();
  const std::string ownProduct = ctx ? ctx->configXml.getSapCode() : "";
  // With no context the own code is empty, so an empty code from the peer counts as the same
  // product.
  if (otherProduct == ownProduct) {
    sendPacket(kFocusRequest, "");
    reportEvent("same-product", extra);
    if (ctx && ctx->workflowManager)
      ctx->workflowManager->updateWorkflowData([](WorkflowData& d) {
        d.state = TERMINATE_BOSK;
        d.uiAction = 0;
      });
  } else {
    OI_LOG(zuvu::LOG_LEVEL_INFO, nullptr, "Other Installer of different product is running");
    raiseInstallerRunning();
    extra["event.error_code"] = "81";
    extra["event.error_type"] = "qir";
    extra["event.error_desc"] = otherProduct;
    reportEvent("different-product", extra);
  }
  // One activeMsg decides the matter, so the session ends after it.
  readerRunning_ = false;
}

void OtherInstallerHandler::handleFocusMessage() {
  OI_LOG(zuvu::LOG_LEVEL_INFO, nullptr, "Inside handleFocusMessage");
  if (role_ != kRoleFirst) return;
  OI_LOG(zuvu::LOG_LEVEL_INFO, nullptr, "bringApplicationToFront");
  ApplicationContext* ctx = context();
  if (ctx && ctx->viewMediator) {
    ctx->viewMediator->sendMessageToView("showSameInstallerAlreadyRunningExperience", "");
    ctx->viewMediator->bringApplicationToFront();
  }
  // The first run ends its session after one focus request; its listen loop may open the channel
  // again.
  readerRunning_ = false;
}

std::string OtherInstallerHandler::runningApplicationList() {
  auto wait = std::make_shared<ListWait>();
  {
    std::lock_guard<std::mutex> lock(listWaitMutex_);
    // Returns nothing once stopped or with no gatherer, without starting a thread.
    if (stopRequested_ || !runningApplications) return {};
    // Registered so the destructor can wake this wait.
    listWait_ = wait;
  }
  // The gathering thread holds only what it shares with this wait, so it may outlive the handler.
  try {
    // The thread owns a copy of the gatherer and a share of the wait, so it may outlive the
    // handler.
    std::thread([wait, gather = runningApplications] {
      std::vector<std::string> names = gather();
      std::lock_guard<std::mutex> lock(wait->mutex);
      wait->names = std::move(names);
      wait->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  std::vector<std::string> names;
  {
    std::unique_lock<std::mutex> lock(wait->mutex);
    // Wakes on names or on a stop; after a stop the result is empty.
    wait->changed.wait(lock, [&wait] { return wait->names.has_value() || wait->stopped; });
    if (wait->names) names = std::move(*wait->names);
  }
  {
    std::lock_guard<std::mutex> lock(listWaitMutex_);
    listWait_.reset();
  }
  std::string list;
  for (const std::string& name : names) {
    const std::string lower = StringUtils::toLower(name);
    // Filters case-insensitively by substrings; for example "Foo Installer", "Notes" and "Bar
    // Set-Up" give "Foo Installer | Bar Set-Up".
    if (lower.find("installer") == std::string::npos && lower.find("set-up") == std::string::npos &&
        lower.find("orvix") == std::string::npos && lower.find("zedezi razivaziv") == std::string::npos)
      continue;
    if (!list.empty()) list += " | ";
    list += name;
  }
  return list;
}

void OtherInstallerHandler::sendInstallerRunningEvent(const std::string& description, const std::string& subCode) {
  // The error is raised before the list is gathered, so it stands even when the event is then
  // dropped.
  raiseInstallerRunning();
  const std::string running = runningApplicationList();
  // A quit that came meanwhile ends the run; the event goes with it.
  if (stopRequested_) return;
  reportEvent("no-response", {{"event.error_code", "81"},
                              {"event.error_type", "qir"},
                              {"event.error_desc", description},
                              {"lui.sub_error_code", subCode},
                              {"trn.quantity", waitTimeText()},
                              {"trn.product", running}});
}

}  // namespace install
