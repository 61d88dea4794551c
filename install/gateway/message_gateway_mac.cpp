/*
 * Starts the elevated child process for the gateway and blesses the privileged helper tool.
 * elevateAndLaunchProcessFallback gets rights first, builds the child's arguments (which also give
 * the gateway a fresh pipe name) and asks the helper tool to launch the executable; when that
 * fails while the rights are still held, it rebuilds the arguments and spawns the child as root
 * directly, waiting only until the prompt is answered. rightsHeld turns every authorization status
 * into a logged yes or no for both paths, and launchedThroughHelperTool judges success by the
 * tool's XML reply as well as by its status.
 */
#include "install/gateway/message_gateway_mac.h"

#include <unistd.h>

#include "app/collaborators/view_mediator_base.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "foundation/files/file_utils.h"
#include "foundation/log/log_levels.h"
#include "foundation/process/process_utils.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_document.h"
#include "install/gateway/message_gateway.h"
#include "install/helper_tool/helper_tool_communicator.h"
#include "install/helper_tool/helper_tool_protocol.h"

namespace install {
namespace {

constexpr const char* kModule = "MessageGatewayMac";
#define GM_LOG(level, ...) qevLog(kModule, level, nullptr, __VA_ARGS__)

// False (logged) unless status says the rights are held.
bool rightsHeld(int32_t status) {
  // Cancellation is tested before the general failure so the log tells a refusal apart from an
  // error; both give false.
  if (status == kAuthorizationCanceled) {
    GM_LOG(zuvu::LOG_LEVEL_ERROR, "Authorization cancelled by user");
    return false;
  }
  if (status != kAuthorizationSuccess) {
    GM_LOG(zuvu::LOG_LEVEL_ERROR, "Unable to create authorization (%d)", status);
    return false;
  }
  return true;
}

// Asks for rights; false (logged) unless they were granted.
bool authorize(AuthorizationRef& ref) { return rightsHeld(HelperToolCommunicator::getInstance().getAuthorizationRef(ref)); }

// Four steps, each ending the attempt with false when it fails: bless the helper tool, add the
// kQirFolder library to copy in ESD mode, launch through the tool, then read its XML reply.
bool launchedThroughHelperTool(const std::string& executable, const std::vector<std::string>& arguments,
                               AuthorizationRef& ref) {
  HelperToolCommunicator& tool = HelperToolCommunicator::getInstance();
  if (!tool.blessHelper(ref)) {
    GM_LOG(zuvu::LOG_LEVEL_ERROR, "Failed to bless helper tool.");
    return false;
  }
  PathPairs files;
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  // Only in ESD mode is a file handed over: the pair holds the source path next to the running
  // program's parent folder and the name kQirFolder.
  if (ctx && ctx->installerMode == kInstallerModeEsd) {
    std::string source;
    FileUtils::getFolderPath(folder_type::kRunningProgramParent, source);
    FileUtils::appendPathComponent(source, helper_tool::kQirFolder);
    FileUtils::appendPathComponent(source, helper_tool::kQirLibrary);
    files.emplace_back(source, helper_tool::kQirFolder);
    GM_LOG(zuvu::LOG_LEVEL_INFO, "ESD mode: passing QIR path to copy to resources %s", source.c_str());
  }
  std::string reply;
  const int32_t status = tool.launchProcessViaHelperTool(executable, arguments, false, reply, files, {});
  if (status != kHelperSuccess) {
    GM_LOG(zuvu::LOG_LEVEL_ERROR, "Failure returned by launchElevatedProcessViaHelperTool. Status: %d", status);
    return false;
  }
  XmlDocument doc;
  std::string result, retCode;
  // A kHelperSuccess status alone is not enough; the reply must also parse and carry
  // "/output/result".
  if (!doc.loadString(reply) || !doc.getValue("/output/result", result)) {
    GM_LOG(zuvu::LOG_LEVEL_ERROR, "Failed to initialize the XML returned by VURedidoRodo.");
    return false;
  }
  // The result is compared in lower case, so "Success" or "SUCCESS" also match; a success without
  // "/output/retCode" still counts as a failure.
  if (StringUtils::toLower(result) == "success" && doc.getValue("/output/retCode", retCode)) {
    GM_LOG(zuvu::LOG_LEVEL_INFO, "Launch process was successful with retCode %s", retCode.c_str());
    return true;
  }
  GM_LOG(zuvu::LOG_LEVEL_ERROR, "Invalid XML returned from VURedidoRodo.");
  return false;
}

}  // namespace

std::string MessageGatewayMac::executableOverride;

// Clearing lets the same vector be reused for the second attempt; each call mints a new GUID and
// overwrites the gateway's pipe name with it.
void MessageGatewayMac::buildChildArguments(MessageGateway& gateway, std::vector<std::string>& arguments) {
  arguments.clear();
  std::string guid;
  StringUtils::createGUID(guid);
  gateway.setPipeName(guid);
  arguments.push_back("--pipename=" + guid);
  arguments.push_back("--locale=" + ApplicationContext::getLocale());
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  std::string test;
  // "--test=" is added only when a context exists and the parent was given the option.
  if (ctx && ctx->commandLine.getArgumentValue("test", test)) arguments.push_back("--test=" + test);
}

bool MessageGatewayMac::elevateAndLaunchProcessFallback(MessageGateway& gateway) {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  // Done before authorize(), which may show the rights prompt.
  if (ctx && ctx->viewMediator) ctx->viewMediator->bringApplicationToFront();
  AuthorizationRef ref;
  if (!authorize(ref)) return false;

  std::vector<std::string> arguments;
  buildChildArguments(gateway, arguments);
  std::string executable = executableOverride;
  if (executable.empty()) ProcessUtils::getProcessExecutablePath(::getpid(), executable);
  if (launchedThroughHelperTool(executable, arguments, ref)) return true;
  // A prompt the user dismissed or refused while blessing ends the launch: no second prompt.
  if (!rightsHeld(ref.status)) return false;

  // Called again so the direct start gets a new GUID, and thus a new pipe name, instead of the one
  // given to the failed helper-tool attempt.
  buildChildArguments(gateway, arguments);
  GM_LOG(zuvu::LOG_LEVEL_INFO, "In elevateAndLaunchProcessFallback now");
  // The child's argv is the executable followed by the arguments, e.g. {executable,
  // "--pipename=...", "--locale=..."}.
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The elevating tool, or (in a root parent) the installer itself, which must then be root's.
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
  // The environment starts from the platform's and gains the requester uid, e.g. kRequesterUidEnv
  // "=501" for a user with uid 501.
  options.extraEnv = zuvu::proc::platformEnvironment();
  // The child trusts only the channel files of the user who asked (pkexec sets the same).
  options.extraEnv.push_back(std::string(helper_tool::kRequesterUidEnv) + "=" + std::to_string(::getuid()));
  zuvu::proc::SpawnFailure failure;
  // pid below 0 means the spawn itself failed; failure.error then holds the reason logged next.
  const pid_t pid = zuvu::proc::spawnWith(elevatedArgv(ref, argv), options, &failure);
  if (pid < 0) {
    GM_LOG(zuvu::LOG_LEVEL_ERROR, "AuthorizationExecuteWithPrivileges failed with status: %d", failure.error);
    return false;
  }
  // The answer to the prompt is known once pkexec hands over to the child or ends.
  bool ended = false;
  const int32_t status = waitPastPrompt(ref, pid, ended);
  if (status != kAuthorizationSuccess) {
    GM_LOG(zuvu::LOG_LEVEL_ERROR, "AuthorizationExecuteWithPrivileges failed with status: %d", status);
    return false;
  }
  // A child still running after the prompt is collected in the background rather than waited on
  // here, so the launch can return at once.
  if (!ended) zuvu::proc::reapInBackground(pid);
  GM_LOG(zuvu::LOG_LEVEL_INFO, "AuthorizationExecuteWithPrivileges succeeded.");
  return true;
}

// Used on its own, outside a launch: rights, then blessing, with each failure logged.
bool MessageGatewayMac::blessHelperTool() {
  AuthorizationRef ref;
  if (!authorize(ref)) return false;
  if (HelperToolCommunicator::getInstance().blessHelper(ref)) return true;
  GM_LOG(zuvu::LOG_LEVEL_ERROR, "Failed to bless helper tool.");
  return false;
}

}  // namespace install
