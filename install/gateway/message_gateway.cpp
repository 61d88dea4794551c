/*
 * Sets up and runs the link between the unelevated installer and its elevated child process.
 * InitMessageGateway picks one of four cases from the context's admin and child flags: an admin
 * parent needs no link, a non-admin child fails, a non-admin parent launches the elevated child
 * through launchChild, and the elevated child first checks who asked for it. Both linked sides
 * then run IPCCommunications on a worker thread, which opens the bridge, sends the init message
 * from the parent, and reads packets into handlePacket until shutdown, termination or an error.
 * The send methods build XML or raw payloads for sendPacket. connectionState_ is 1 while
 * connecting, 2 once the bridge is up and 0 after a failure, and errorText_ carries the reason.
 */
#include "install/gateway/message_gateway.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "app/collaborators/ingest.h"
#include "app/collaborators/lct_workflow_handler.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/context/termination_request.h"
#include "app/features/features_data.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/clock.h"
#include "foundation/log/log_levels.h"
#include "foundation/system/qev_utils.h"
#include "foundation/xml/xml_document.h"
#include "install/gateway/message_gateway_mac.h"
#include "install/helper_tool/helper_tool_protocol.h"

namespace install {
namespace {

constexpr const char* kModule = "MessageGateway";
constexpr const char* kInitTag = "InitMessageGateway";
constexpr const char* kIpcTag = "IPCCommunications";
// Side numbers passed to initCommBridge: the parent opens side 1 and the elevated child side 3, so
// the two processes take opposite ends of the same named channel.
constexpr int kParentSide = 1;
constexpr int kChildSide = 3;
// sendPacket waits at most kPipeChecks × kPollMs = 10 × 100 ms, about one second, for the pipes to
// open; the read loop also pauses 100 ms after each read.
constexpr int kPollMs = 100;
constexpr int kPipeChecks = 10;

#define GW_LOG(level, tag, ...) qevLog(kModule, level, tag, __VA_ARGS__)

// peekInstance can return null, so every caller checks the result before using the context.
ApplicationContext* context() { return ApplicationContext::peekInstance(); }

// One opening event: the service event and the analytics event of the same name.
void openingEvent(const char* name, const char* type, const char* subtype, const char* value) {
  // Either singleton may be missing; that half of the event is then skipped and the other is still
  // sent.
  if (VODWrapper* vod = VODWrapper::getInstance()) vod->sendServiceEvent("", name);
  if (Ingest* ingest = Ingest::getInstance())
    ingest->sendAnalyticsEvent(name, "Elevation+SSO", type, subtype, value, {});
}

void initFailureEvent(const char* subcategory, const char* description) {
  if (VODWrapper* vod = VODWrapper::getInstance()) vod->sendServiceEvent("", "bosk-init-failure");
  if (Ingest* ingest = Ingest::getInstance())
    ingest->sendErrorEvent("bosk-init-failure", subcategory, "binary", 1, "qir", description, 0, {});
}

// The return value of getValue is ignored, so the result is whatever getValue leaves in an
// initially empty string.
std::string valueOf(const XmlDocument& doc, const std::string& xpath) {
  std::string value;
  doc.getValue(xpath, value);
  return value;
}

// The element's value into a shared text of the context; a missing element keeps what
// getValue keeps.
void readInto(const XmlDocument& doc, const std::string& xpath, LockedText& text) {
  std::string value = text.get();
  doc.getValue(xpath, value);
  text = std::move(value);
}

std::string xmlText(XmlDocument& doc) {
  std::string text;
  doc.toString(text);
  return text;
}

}  // namespace

// launchChild is a replaceable member; InitMessageGateway treats an empty one the same as a failed
// launch.
MessageGateway::MessageGateway() : launchChild(&MessageGatewayMac::elevateAndLaunchProcessFallback) {}

// stopping_ is set before the join so the read loop leaves at its next pass; the pipes and bridge
// are closed only after the thread has ended, so the thread never uses them once they are closed.
MessageGateway::~MessageGateway() {
  stopping_ = true;
  if (ipcThread_.joinable()) ipcThread_.join();
  if (bridge_.pipesOpen()) bridge_.closePipes();
  bridge_.closeBridge();
}

// textMutex_ guards errorText_ and pipeName_, which the worker thread and callers reach at the
// same time; the getters return copies taken under the lock.
std::string MessageGateway::lastErrorText() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return errorText_;
}

void MessageGateway::setErrorText(const std::string& text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  errorText_ = text;
}

std::string MessageGateway::pipeName() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return pipeName_;
}

void MessageGateway::setPipeName(const std::string& name) {
  std::lock_guard<std::mutex> lock(textMutex_);
  pipeName_ = name;
}

void MessageGateway::blessHelperTool() { MessageGatewayMac::blessHelperTool(); }

bool MessageGateway::InitMessageGateway(const CommandLineParser& commandLine) {
  // A repeated call after a successful start returns true without doing anything.
  if (initialized_) {
    GW_LOG(zuvu::LOG_LEVEL_WARN, kInitTag, "Already initialized MessageGateway.");
    return true;
  }
  ApplicationContext* ctx = context();
  const bool admin = ctx && ctx->isAdmin;
  const bool child = ctx && ctx->childProcess;
  // Only a non-admin parent takes the launching_ flag, so a concurrent second call returns true
  // while the first is still launching; every exit from that branch clears the flag again.
  if (!admin && !child && launching_.exchange(true)) {
    GW_LOG(zuvu::LOG_LEVEL_WARN, kInitTag, "Already launching Child Process.");
    return true;
  }
  std::string name;
  // The pipe name is stored before the cases split, because the worker thread later reads it
  // through pipeName().
  if (commandLine.getArgumentValue("pipename", name)) setPipeName(name);

  if (child && !admin) {
    GW_LOG(zuvu::LOG_LEVEL_ERROR, kInitTag, "Not admin and child process. Error case.");
    initFailureEvent("Elevation+SSO", "not-admin-and-child");
    return false;
  }
  // An admin parent already has the rights it needs and opens no channel. It registers the helper
  // tool unless this is a silent update.
  if (admin && !child) {
    if (!ctx->silentUpdate) MessageGatewayMac::blessHelperTool();
    openingEvent("bosk-security-prompt-skipped", "check", "elevated-security", "skipped");
    GW_LOG(zuvu::LOG_LEVEL_INFO, nullptr, "Admin and not child process. No need for IPC");
    return true;
  }
  if (!admin) {
    openingEvent("bosk-security-prompt", "check", "elevated-security", "required");
    // Any launch failure is reported as the user cancelling the prompt, and the error text is set
    // to "-processLaunchFailed".
    if (!launchChild || !launchChild(*this)) {
      GW_LOG(zuvu::LOG_LEVEL_ERROR, kInitTag, "User cancelled on the elevation prompt.");
      openingEvent("bosk-security-prompt-no", "input", "credentials", "no");
      setErrorText("-processLaunchFailed");
      launching_ = false;
      return false;
    }
    GW_LOG(zuvu::LOG_LEVEL_INFO, nullptr, "User provided credentials on the elevation prompt.");
    openingEvent("bosk-security-prompt-yes", "input", "credentials", "yes");
    // Set before the thread runs: a channel that fails at once must leave 0, not a 1 written
    // after the thread has ended.
    connectionState_ = 1;
    if (!startWorkerThread()) {
      connectionState_ = 0;
      GW_LOG(zuvu::LOG_LEVEL_ERROR, kInitTag, "Failed to start listening to IPC Packets.");
      initFailureEvent("Boot Strap", "listen-ipc-failed");
      setErrorText("-listenIPCThreadFailed");
      launching_ = false;
      return false;
    }
    launching_ = false;
    initialized_ = true;
    GW_LOG(zuvu::LOG_LEVEL_DEBUG, nullptr, "Successfully initialized MessageGateway.");
    return true;
  }
  // The elevated child.
  GW_LOG(zuvu::LOG_LEVEL_TRACE, nullptr, "Validating parent process");
  // The child starts its worker thread only after the requesting user is known, so the bridge
  // already has its peer uid when it opens.
  if (!validateParent() || !startWorkerThread()) {
    GW_LOG(zuvu::LOG_LEVEL_ERROR, kInitTag, "Failed to start listening to IPC Packets.");
    initFailureEvent("Boot Strap", "listen-ipc-failed");
    return false;
  }
  launching_ = false;
  initialized_ = true;
  GW_LOG(zuvu::LOG_LEVEL_DEBUG, nullptr, "Successfully initialized MessageGateway.");
  return true;
}

// The child serves only the user who asked for it: whoever made the request is named by the
// helper tool (from the kernel's peer credentials) or by pkexec, and only channel files of
// that user (or root) are accepted.
bool MessageGateway::validateParent() {
  // requesterUid returns an empty optional when the requester cannot be found, and the child then
  // refuses to start.
  const auto requester = helper_tool::requesterUid();
  if (!requester) {
    GW_LOG(zuvu::LOG_LEVEL_ERROR, kInitTag, "Parent process validation failed: the requesting user is unknown");
    return false;
  }
  bridge_.setPeerUid(*requester);
  return true;
}

// std::thread throws system_error when the thread cannot be created. workerStarted is called after
// creation, so the thread may already be running when it is called.
bool MessageGateway::startWorkerThread() {
  try {
    ipcThread_ = std::thread([this] { IPCCommunications(); });
  } catch (const std::system_error&) {
    GW_LOG(zuvu::LOG_LEVEL_ERROR, kInitTag, "Failed to start the worker Thread");
    return false;
  }
  if (workerStarted) workerStarted();
  return true;
}

// Sets no stop flag, so this blocks until the loop ends by itself through shutdown, a termination
// signal, a terminate packet or a read error.
void MessageGateway::waitForIpcChannelToTerminate() {
  GW_LOG(zuvu::LOG_LEVEL_DEBUG, nullptr, "Waiting for IPC channel to terminate.");
  if (ipcThread_.joinable()) ipcThread_.join();
}

void MessageGateway::IPCCommunications() {
  // This covers the child path, which does not set the state to 1 before the thread starts.
  connectionState_ = 1;
  ApplicationContext* ctx = context();
  const bool child = ctx && ctx->childProcess;
  const int rc =
      bridge_.initCommBridge(child ? kChildSide : kParentSide, pipeName(), true, connectTimeoutMs, nullptr, nullptr);
  if (rc != 0) {
    GW_LOG(zuvu::LOG_LEVEL_ERROR, kIpcTag, "Error initializing IPC");
    // For example, rc 5 gives "-commBridgeInitFailed-5". When the permission of the private temp
    // directory can be read, "-" and that text are appended.
    std::string text = "-commBridgeInitFailed-" + std::to_string(rc);
    std::string permission;
    if (QevUtils::getPrivateTmpDirectoryPermission(permission)) text += "-" + permission;
    setErrorText(text);
    connectionState_ = 0;
    return;
  }
  // The init message is sent only after the bridge is up; sendInitMessage itself does nothing in
  // the child.
  connectionState_ = 2;
  sendInitMessage();
  for (;;) {
    ctx = context();
    if (stopping_ || !ctx || ctx->shuttingDown) break;
    // The elevated child ends at a termination signal, whatever its parent still holds open or
    // keeps sending: root's end is the administrator's to ask for, not the parent's.
    if (child && app::TerminationRequest::signal() != 0) {
      GW_LOG(zuvu::LOG_LEVEL_INFO, kIpcTag, "Closing the channel: a termination signal came");
      break;
    }
    CommBridgePacket packet;
    // A negative result ends the link with an error. Only kCBOk dispatches a packet; any other
    // non-negative result just waits and reads again.
    const int read = bridge_.readPacket(packet);
    if (read < 0) {
      GW_LOG(zuvu::LOG_LEVEL_ERROR, kIpcTag, "Error reading packet : %d", read);
      setErrorText("-commBridgeIPCFailed-" + std::to_string(read));
      connectionState_ = 0;
      break;
    }
    // handlePacket returns false only for error and terminate packets, which end the loop.
    if (read == kCBOk && !handlePacket(packet)) break;
    compat::sleepMs(kPollMs);
  }
  // The bridge is closed on every exit from the loop; only a successful close is logged.
  if (bridge_.closeBridge() == 0) GW_LOG(zuvu::LOG_LEVEL_TRACE, nullptr, "Successfully closed IPC channel");
}

// Returns -4 before initialization, or when the pipes are still closed after about one second;
// otherwise it returns writePacket's result.
int32_t MessageGateway::sendPacket(int32_t packetType, const std::string& payload) {
  if (!initialized_) return -4;
  for (int i = 0; !bridge_.pipesOpen(); ++i) {
    if (i >= kPipeChecks) return -4;
    compat::sleepMs(kPollMs);
  }
  // The length counts a terminating byte after the payload: "1.2" is sent with length 4.
  CommBridgePacket packet{packetType, kCommBridgeReserved, static_cast<int32_t>(payload.size() + 1), payload};
  return bridge_.writePacket(packet);
}

// The element names here must match the xpaths that handleInitMessage reads. Without a context the
// result is just the empty init element.
std::string MessageGateway::buildInitMessage() {
  ApplicationContext* ctx = context();
  XmlDocument doc;
  doc.loadString("<init/>");
  XmlNode root = nullptr;
  doc.getRootNode(root);
  if (!ctx) return xmlText(doc);
  UserProfile* user = ctx->userProfile.get();
  FeaturesData* features = ctx->featuresData.get();
  std::string created;
  // getContextGuid returns the GUID and writes its creation value into created, which is sent as
  // contextInit.
  const std::string contextGuid = ctx->configXml.getContextGuid(created);
  doc.addChild("tempLocation", ctx->getTempExtractionPath(), root);
  doc.addChild("installHelperPipeName", ctx->installHelperPipeName, root);
  doc.addChild("sessionId", ctx->sessionId, root);
  doc.addChild("isKWZWorkflow", ctx->kwzWorkflow, root);
  const std::string selfUpdateVersion = ctx->selfUpdateVersion;
  // oluVersion is sent only when it is set, and the child keeps its own value when the element is
  // absent.
  if (!selfUpdateVersion.empty()) doc.addChild("oluVersion", selfUpdateVersion, root);
  doc.addChild("userGuid", user ? user->userId() : "", root);
  doc.addChild("userServiceLevel", user ? user->serviceLevel() : "", root);
  doc.addChild("userServiceCode", user ? user->serviceCode() : "", root);
  doc.addChild("countryCode", user ? user->countryCode() : "", root);
  doc.addChild("contextGUID", contextGuid, root);
  doc.addChild("contextInit", created, root);
  doc.addChild("enableLCT", features && features->enableLct ? "true" : "false", root);
  doc.addChild("precheckLctConsent", features && features->precheckLctConsent ? "true" : "false", root);
  doc.addChild("lctErrorCodeList", features ? features->lctErrorCodeList : "", root);
  doc.addChild("vcRedistHandlingDisable", features && features->vcRedistHandlingDisable ? "true" : "false", root);
  return xmlText(doc);
}

void MessageGateway::sendInitMessage() {
  ApplicationContext* ctx = context();
  // Only the parent sends init; the child receives its values from the parent.
  if (!ctx || ctx->childProcess) return;
  sendPacket(CB_PktID_GatewayInit, buildInitMessage());
}

void MessageGateway::handleInitMessage(const std::string& payload) {
  ApplicationContext* ctx = context();
  // Applied only in the child. readInto keeps existing values for missing elements, while the
  // feature flags become true only for the exact text "true".
  if (!ctx || !ctx->childProcess) return;
  XmlDocument doc;
  doc.loadString(payload);  // what does not parse reads as a message without elements
  readInto(doc, "/init/installHelperPipeName", ctx->installHelperPipeName);
  readInto(doc, "/init/sessionId", ctx->sessionId);
  readInto(doc, "/init/isKWZWorkflow", ctx->kwzWorkflow);
  const std::string oluVersion = valueOf(doc, "/init/oluVersion");
  if (!oluVersion.empty()) ctx->selfUpdateVersion = oluVersion;
  const std::string userGuid = valueOf(doc, "/init/userGuid");
  const std::string countryCode = valueOf(doc, "/init/countryCode");
  if (VODWrapper* vod = VODWrapper::getInstance()) {
    vod->userGuid = userGuid;
    vod->countryCode = countryCode;
  }
  if (Ingest* ingest = Ingest::getInstance()) {
    ingest->setUserGuid(userGuid);
    ingest->setServiceLevel(valueOf(doc, "/init/userServiceLevel"));
    ingest->setServiceCode(valueOf(doc, "/init/userServiceCode"));
    ingest->setCountryCode(countryCode);
  }
  ctx->configXml.setContextGuid(valueOf(doc, "/init/contextGUID"), valueOf(doc, "/init/contextInit"));
  if (FeaturesData* features = ctx->featuresData.get()) {
    features->enableLct = valueOf(doc, "/init/enableLCT") == "true";
    features->precheckLctConsent = valueOf(doc, "/init/precheckLctConsent") == "true";
    features->lctErrorCodeList = valueOf(doc, "/init/lctErrorCodeList");
    features->vcRedistHandlingDisable = valueOf(doc, "/init/vcRedistHandlingDisable") == "true";
  }
}

// The fromView flag is decided by the packet type: a MediatorToChild packet is delivered through
// handleMessageFromView, and any other is delivered through sendMessageToView.
void MessageGateway::handleViewMediatorMessage(const std::string& payload, bool fromView) {
  XmlDocument doc;
  doc.loadString(payload);
  const std::string name = valueOf(doc, "/msg/message");
  const std::string data = valueOf(doc, "/msg/data");
  GW_LOG(zuvu::LOG_LEVEL_INFO, nullptr, "Message received from other viewMediator: '%s' fromView:%d", name.c_str(),
         fromView ? 1 : 0);
  ApplicationContext* ctx = context();
  ViewMediatorBase* mediator = ctx ? ctx->viewMediator.get() : nullptr;
  if (!mediator) return;
  if (fromView)
    mediator->handleMessageFromView(name, data);
  else
    mediator->sendMessageToView(name, data);
}

// Runs on the worker thread, so every handler writes shared context fields from that thread.
bool MessageGateway::handlePacket(const CommBridgePacket& packet) {
  ApplicationContext* ctx = context();
  switch (packet.packetType) {
    case CB_PktID_GatewayInit:
      handleInitMessage(packet.payload);
      return true;
    case CB_PktID_MediatorToChild:
    case CB_PktID_MediatorToParent:
      handleViewMediatorMessage(packet.payload, packet.packetType == CB_PktID_MediatorToChild);
      return true;
    case CB_PktID_Error:
    case CB_PktID_Terminate:
      // Both error and terminate packets close the pipes, set the state to 0 and end the read
      // loop.
      bridge_.closePipes();
      GW_LOG(zuvu::LOG_LEVEL_INFO, nullptr, "Error CB_PktID_Terminate");
      setErrorText("-commBridgeIPCFailed");
      connectionState_ = 0;
      return false;
    case CB_PktID_WorkflowData:
      if (ctx && ctx->workflowManager) ctx->workflowManager->applyWorkflowDataFromOtherProcess(packet.payload);
      return true;
    case CB_PktID_ProxyCredentials: {
      if (!ctx) return true;
      XmlDocument doc;
      doc.loadString(packet.payload);
      // Absent elements keep the previous credentials; the values are then copied once and passed
      // to the view mediator, Ingest and VOD.
      readInto(doc, "//username", ctx->proxyUserName);
      readInto(doc, "//password", ctx->proxyPassword);
      ctx->rememberProxyCredentials = valueOf(doc, "//remember") == "true";
      const std::string user = ctx->proxyUserName, password = ctx->proxyPassword;
      if (ctx->viewMediator) ctx->viewMediator->setProxyCredentials(user, password);
      if (Ingest* ingest = Ingest::getInstance()) ingest->setProxyCredentials(user, password);
      if (VODWrapper* vod = VODWrapper::getInstance()) vod->setProxyCredentials(user, password);
      return true;
    }
    case CB_PktID_WorkflowProgress:
      if (ctx && ctx->workflowManager) ctx->workflowManager->applyProgressDataFromOtherProcess(packet.payload);
      return true;
    case CB_PktID_SelfUpdateVersion:
      // The payload is stored as it is, even when it is empty.
      if (ctx) ctx->selfUpdateVersion = packet.payload;
      return true;
    case CB_PktID_LogCollectorManifest:
    case CB_PktID_LogCollectorStart:
      // The log collector is the parent's: the elevated child, root, fetches only from the
      // addresses it was configured with and starts no collector the parent asks for.
      if (!ctx || ctx->childProcess) {
        GW_LOG(zuvu::LOG_LEVEL_WARN, nullptr, "Ignoring the log collector's packet %d in the elevated process",
               packet.packetType);
      } else if (packet.packetType == CB_PktID_LogCollectorStart) {
        if (LctWorkflowHandler* lct = ctx->getLctWorkflowHandler()) lct->startLctWorkflow(packet.payload);
      } else if (ctx->featuresData && !packet.payload.empty()) {
        ctx->featuresData->lctManifestUrl = packet.payload;
      }
      return true;
    default:
      // Unknown packet types are only logged and keep the link open.
      GW_LOG(zuvu::LOG_LEVEL_INFO, nullptr, "Unhandled IPC message: %d", packet.packetType);
      return true;
  }
}

void MessageGateway::sendMessageToOtherViewMediator(const std::string& name, const std::string& data, bool fromView) {
  GW_LOG(zuvu::LOG_LEVEL_INFO, nullptr, "Sending message to other viewMediator: '%s' fromView:%d", name.c_str(),
         fromView ? 1 : 0);
  XmlDocument doc;
  doc.loadString("<msg/>");
  XmlNode root = nullptr;
  doc.getRootNode(root);
  doc.addChild("message", name, root);
  doc.addChild("data", data, root);
  // fromView true sends MediatorToChild, which the receiver treats as coming from a view; false
  // sends MediatorToParent.
  sendPacket(fromView ? CB_PktID_MediatorToChild : CB_PktID_MediatorToParent, xmlText(doc));
}

void MessageGateway::sendProxyData() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  XmlDocument doc;
  doc.loadString("<proxydata/>");
  XmlNode root = nullptr;
  doc.getRootNode(root);
  // These element names match the //username, //password and //remember paths that handlePacket
  // reads.
  doc.addChild("username", ctx->proxyUserName, root);
  doc.addChild("password", ctx->proxyPassword, root);
  doc.addChild("remember", ctx->rememberProxyCredentials ? "true" : "false", root);
  sendPacket(CB_PktID_ProxyCredentials, xmlText(doc));
}

int32_t MessageGateway::sendSelfUpdateVersion(const std::string& version) {
  // The version is stored locally even when the send fails; the caller gets sendPacket's result,
  // for example -4.
  if (ApplicationContext* ctx = context()) ctx->selfUpdateVersion = version;
  return sendPacket(CB_PktID_SelfUpdateVersion, version);
}

void MessageGateway::sendLctManifestUrl(const std::string& url) {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  // Only the child forwards the URL to the parent; both sides store it locally.
  if (ctx->childProcess) sendPacket(CB_PktID_LogCollectorManifest, url);
  if (ctx->featuresData) ctx->featuresData->lctManifestUrl = url;
}

void MessageGateway::sendStartLct() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  // The child asks the parent to start the log collector, and the parent starts it directly with
  // an empty payload.
  if (ctx->childProcess) {
    sendPacket(CB_PktID_LogCollectorStart, "");
  } else if (LctWorkflowHandler* lct = ctx->getLctWorkflowHandler()) {
    lct->startLctWorkflow("");
  }
}

}  // namespace install
