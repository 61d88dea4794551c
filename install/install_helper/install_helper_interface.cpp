#include "install/install_helper/install_helper_interface.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/qir/qir_interface.h"
#include "compat/platform/clock.h"
#include "compat/platform/termination.h"
#include "foundation/files/file_utils.h"
#include "foundation/ipc/comm_bridge.h"
#include "foundation/log/log_levels.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/string_utils.h"
#include "foundation/validation/md5_validator.h"
#include "foundation/validation/sha256_validator.h"
#include "foundation/xml/xml_document.h"
#include "install/helper_tool/helper_tool_protocol.h"
#include "install/signature/signed_library_copy.h"

namespace install {
namespace {

constexpr const char* kModule = "InstallHelperInterface";
constexpr int kConnectTimeoutMs = 120000;
constexpr int kSyncTimeoutMs = 3600000;
constexpr int kAuthRespTimeoutMs = 600000;
constexpr int kPollMs = 10;
constexpr const char* kDefaultLead = "OrvixVeskLead";
constexpr const char* kDefaultTrail = "OrvixVeskTrail";

#define IH_LOG(level, ...) qevLog(kModule, level, nullptr, __VA_ARGS__)

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

std::string xmlText(XmlDocument& doc) {
  std::string text;
  doc.toString(text);
  return text;
}

int sendMessage(CommBridge& bridge, const std::string& text) {
  CommBridgePacket packet{CB_PktID_InstallHelper, kCommBridgeReserved, static_cast<int32_t>(text.size() + 1), text};
  return bridge.writePacket(packet);
}

}  // namespace

InstallHelperInterface::InstallHelperInterface() : signerIdentity(kQirSignerIdentity) {}

std::string InstallHelperInterface::proofLead() { return setting("INSTALL_HELPER_PROOF_LEAD", kDefaultLead); }
std::string InstallHelperInterface::proofTrail() { return setting("INSTALL_HELPER_PROOF_TRAIL", kDefaultTrail); }

std::string InstallHelperInterface::helperPath() {
  std::string path;
  FileUtils::getFolderPath(folder_type::kRunningProgramParent, path);
  FileUtils::stripLastPathComponent(path);
  FileUtils::appendPathComponent(path, "ElevationManager");
  FileUtils::appendPathComponent(path, "Dizev Udororazu");
  if (FileUtils::fileExists(path)) return path;
  path.clear();
  FileUtils::getFolderPath(folder_type::kDidizIvorediRedira, path);
  FileUtils::appendPathComponent(path, "ElevationManager");
  FileUtils::appendPathComponent(path, "Dizev Udororazu");
  return path;
}

std::string InstallHelperInterface::utcTimeString(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02d%02d%04d:%02d:%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900,
                utc.tm_hour, utc.tm_min);
  return buffer;
}

void InstallHelperInterface::getUtcTimeString(std::string& text) {
  text = utcTimeString(std::chrono::system_clock::to_time_t(compat::clock().wallNow()));
}

void InstallHelperInterface::generateTokens(std::string& token, std::string& token2) {
  std::string time;
  getUtcTimeString(time);
  tokensForTime(time, token, token2);
}

void InstallHelperInterface::tokensForTime(const std::string& time, std::string& token, std::string& token2) {
  const std::string proof = proofLead() + time + proofTrail();
  token.clear();
  token2.clear();
  MD5Validator md5;
  if (!md5.getHash(proof.data(), static_cast<uint32_t>(proof.size()), token)) {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "getSignatureStringOfData failed! for Type 1 ");
    token.clear();
  }
  SHA256Validator sha;
  if (!sha.getHash(proof.data(), static_cast<uint32_t>(proof.size()), token2)) {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "getSignatureStringOfData failed! for Type 2 ");
    token2.clear();
  }
}

std::string InstallHelperInterface::buildAuthXml(const std::string& token, const std::string& pid,
                                                 const std::string& token2) {
  XmlDocument doc;
  doc.loadString("<msg/>");
  XmlNode root = nullptr;
  doc.getRootNode(root);
  doc.addChild("msgId", "AUTH", root);
  doc.addChild("token", token, root);
  doc.addChild("pid", pid, root);
  if (!token2.empty()) doc.addChild("token2", token2, root);
  return xmlText(doc);
}

bool InstallHelperInterface::sendAuthPacket(CommBridge& bridge) {
  std::string token, token2;
  generateTokens(token, token2);
  const int rc = sendMessage(bridge, buildAuthXml(token, std::to_string(::getpid()), token2));
  if (rc < 0) {
    IH_LOG(zuvu::LOG_LEVEL_ERROR, "LUM: error sending AUTH CBPacket : %d", rc);
    return false;
  }
  return true;
}

bool InstallHelperInterface::getMsgId(const std::string& payload) {
  XmlDocument doc;
  std::string id;
  return doc.loadString(payload) && doc.getValue("/msg/msgId", id) && id == "SYNC";
}

bool InstallHelperInterface::parseAuthResponse(const std::string& payload) {
  XmlDocument doc;
  std::string id, elevated, genuine;
  if (!doc.loadString(payload) || !doc.getValue("/msg/msgId", id) || id != "AUTH_RESP") return false;
  if (!doc.getValue("/msg/eStatus", elevated)) return false;
  if (elevated == "false") {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "Install Helper is not elevated");
    return false;
  }
  if (!doc.getValue("/msg/signStatus", genuine)) return false;
  if (genuine == "false") {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "Install Helper is not genuine");
    return false;
  }
  return true;
}

bool InstallHelperInterface::readPacketWithTimeout(CommBridge& bridge, std::string& payload, int timeoutMs) {
  for (int i = 0; i < timeoutMs / kPollMs; ++i) {
    CommBridgePacket packet;
    const int rc = bridge.readPacket(packet);
    if (rc == kCBOk) {
      payload = packet.payload;
      return true;
    }
    if (rc < 0) {
      IH_LOG(zuvu::LOG_LEVEL_WARN, "ReadPacket returned error : %d", rc);
      break;
    }
    // A run that a termination signal ends waits for the helper no longer.
    if (compat::termination::requested()) break;
    compat::sleepMs(kPollMs);
  }
  IH_LOG(zuvu::LOG_LEVEL_WARN, "time out in reading from pipe");
  return false;
}

bool InstallHelperInterface::sendReinit(CommBridge* bridge, const std::string& pipeName) {
  if (!bridge || pipeName.empty()) return false;
  XmlDocument doc;
  doc.loadString("<msg/>");
  XmlNode root = nullptr;
  doc.getRootNode(root);
  doc.addChild("msgId", "REINIT", root);
  doc.addChild("pipeName", pipeName, root);
  return sendMessage(*bridge, xmlText(doc)) == kCBOk;
}

bool InstallHelperInterface::performHandshake(std::unique_ptr<CommBridge>& bridge, const std::string& name) {
  if (!bridge) bridge = std::make_unique<CommBridge>();
  // The install helper runs as this process: a root installer's channel stays between root
  // processes, made as root and given to nobody.
  if (::geteuid() == 0) bridge->setPeerUid(0);
  if (bridge->initCommBridge(1, name, true, kConnectTimeoutMs, nullptr, nullptr) != kCBOk) {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "Problem initializing Communication Channel.");
    return false;
  }
  std::string payload;
  bool ok = true;
  if (!readPacketWithTimeout(*bridge, payload, kSyncTimeoutMs)) {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "Did not receive SYNC pkt.");
    ok = false;
  } else if (!getMsgId(payload)) {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "Validation of SYNC pkt failed!");
    ok = false;
  } else if (!sendAuthPacket(*bridge)) {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "Could not send AUTH pkt.");
    ok = false;
  } else if (!readPacketWithTimeout(*bridge, payload, kAuthRespTimeoutMs)) {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "Did not receive AUTH_RESP pkt");
    ok = false;
  } else if (!parseAuthResponse(payload)) {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "Validation of AUTH_RESP pkt failed");
    ok = false;
  }
  if (!ok) bridge->closeBridge();
  return ok;
}

bool InstallHelperInterface::launchInstallHelper(std::unique_ptr<CommBridge>& bridge, const std::string& pipeName) {
  const std::string path = helperPath();
  if (!FileUtils::fileExists(path)) {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "Install Helper does not exists at path '%s'", path.c_str());
    return false;
  }
  IH_LOG(zuvu::LOG_LEVEL_INFO, "Install Helper Path is %s", path.c_str());
  // The helper runs as root, so it must be the maker's own; and the helper beside the bundle
  // may lie in a folder of the user who asked for the elevation. What starts is a private copy
  // whose signature was checked, so nothing put at the path after the check ever runs.
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  const std::string checked =
      makeSignedPrivateCopy(path, ctx ? ctx->getTempExtractionPath() : std::string(), signerIdentity);
  if (checked.empty()) {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "Install Helper at '%s' does not carry the maker's signature; not starting it",
           path.c_str());
    return false;
  }
  // The helper's first channel is this process's alone; the one it is handed over to is the
  // parent's, whose user is the requester of an elevated child (else this process's own user).
  // It is named to the helper as the child itself was told, never left to what it inherits.
  uid_t handedTo = ::geteuid();
  if (ctx && ctx->childProcess) {
    const auto requester = helper_tool::requesterUid();
    if (!requester) {
      IH_LOG(zuvu::LOG_LEVEL_WARN, "Failed to execute the Install Helper process!");
      return false;
    }
    handedTo = *requester;
  }
  std::string guid;
  StringUtils::createGUID(guid);
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
  options.extraEnv = zuvu::proc::platformEnvironment();
  options.extraEnv.push_back(std::string(helper_tool::kRequesterUidEnv) + "=" + std::to_string(handedTo));
  // Until it has answered the handshake it ends with this thread: a run killed meanwhile leaves
  // no root helper waiting for it.
  options.endWithStarter = true;
  const pid_t pid = zuvu::proc::spawnWith({checked, "--pipename=" + guid}, options);
  if (pid < 0) {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "Failed to execute the Install Helper process!");
    return false;
  }
  if (!performHandshake(bridge, guid)) {
    IH_LOG(zuvu::LOG_LEVEL_WARN, "Handshake with VeskHelper failed");
    // The helper given up (a termination signal, say) is ended, not left waiting for this run,
    // and then nothing can make the channel's folder again.
    ::kill(pid, SIGKILL);
    zuvu::proc::waitExit(pid);
    if (bridge) bridge->removeChannelFiles();
    return false;
  }
  zuvu::proc::reapInBackground(pid);
  sendReinit(bridge.get(), pipeName);
  bridge->closeBridge();
  // The first channel is this process's alone and both ends are done with it.
  bridge->removeChannelFiles();
  return true;
}

}  // namespace install
