/*
 * Runs the log-collection workflow in the background. startLctWorkflow starts a worker that waits
 * for the earlier worker. prepareLctFolder then makes a fresh LCT folder, downloadLCT fetches the
 * tool and checks its signer chain, createLCTConfigFile writes the token file and lctConfig.xml,
 * and launchLCTBinary runs the tool while a poller records its process id.
 * performPostLCtWorkflowActions finds the uploaded archive by that id and sends one "Log
 * Collection" event with the target error code, the elapsed seconds and any failing outcome code.
 * mutex_ guards the shared texts, atomics carry the start time and flags across threads, and
 * workerMutex_ guards the single worker handle.
 */
#include "telemetry/lct_workflow_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "app/collaborators/asset_downloader.h"
#include "app/collaborators/collaborator_factories.h"
#include "app/collaborators/ingest.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/config/service_hosts.h"
#include "app/context/application_context.h"
#include "app/features/features_data.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "foundation/crypto/crypt_utils.h"
#include "foundation/files/file_utils.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/process/process_utils.h"
#include "foundation/system/unique_fd.h"
#include "foundation/xml/xml_document.h"

namespace telemetry {
namespace {

constexpr const char* kModule = "LctWorkflowHandler";
constexpr const char* kTokenFileName = "KeyrixToken.tmp";
constexpr const char* kConfigFileName = "lctConfig.xml";
constexpr const char* kArchiveMark = "OrvixLogs";
// 20 polls of 100 ms give the poller about two seconds to spot the launched tool before it gives
// up.
constexpr int kProcessIdPolls = 20;
constexpr int kProcessIdPollMs = 100;
// The collector, run as the user, gathers and packs the logs: minutes at most.
constexpr int64_t kLctRunWaitMs = 10 * 60 * 1000;

// Logs with no log object under this file's module name; level is a member of zuvu such as
// LOG_LEVEL_INFO.
#define LCT_LOG(level, ...) zuvu::utilLog(nullptr, kModule, zuvu::level, __VA_ARGS__)

// Every caller here checks the result for null before using the context or its members.
ApplicationContext* context() { return ApplicationContext::peekInstance(); }

// Whole seconds on the platform clock; startTime_ and the reported event.count are differences of
// these values.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(compat::clock().wallNow().time_since_epoch()).count();
}

// The token is the user's access token in clear, because the tool reads it: a new file only
// the user can read, never through a link.
bool writeTokenFile(const std::string& path, const std::string& token) {
  // O_EXCL fails when anything, even a leftover token file, already exists at the path, and
  // O_NOFOLLOW refuses a symlink as the last component.
  zuvu::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  size_t written = 0;
  // A write may take fewer bytes than asked, so the loop goes on from where the last write
  // stopped; an empty token writes nothing and returns true with an empty file.
  while (written < token.size()) {
    const ssize_t n = ::write(fd.get(), token.data() + written, token.size() - written);
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// One `log` element of lctConfig.xml.
struct LogEntry {
  const char* id;
  const char* rootPath;
  const char* extendedPath;  // null: no element
  const char* destination;
  const char* getFull;
  const char* restrictName;  // null: no restrictFiles element
};

// Each entry becomes one log element after the KEYRIX element; a null extendedPath or restrictName
// drops that element, so only the third entry gets a restrictFiles block naming "ZYN".
constexpr LogEntry kLogEntries[] = {
    {"Lumora", "userLogs", "Lumora/", "LogCollectorPath_userTemp", "TRUE", nullptr},
    {"Lumora", "LibraryLogs", "Lumora/", "LogCollectorPath_systemTemp", "TRUE", nullptr},
    {"ZynClient.log", "userLogs", nullptr, "LogCollectorPath_userTemp", "FALSE", "ZYN"},
    {"ZynClientFolder", "userLogs", "ZYN", "LogCollectorPath_userTemp/ZYN/", "TRUE", nullptr},
};

}  // namespace

LctWorkflowHandler::~LctWorkflowHandler() {
  // A start still waiting for an earlier worker no longer launches anything.
  ending_ = true;
  // finished_ is set only when the outcome was reported with the user still on the log screen, so
  // a tool may still be running otherwise; when no run ever made a folder, nothing is killed.
  if (!finished_.load()) {
    const std::string folder = lctFolder();
    // Only the tool this handler launched: its executable lies in this run's LCT folder.
    if (!folder.empty()) ProcessUtils::killProcessesByName(kLctToolName, folder + "/", false, nullptr);
  }
  // Joining after the kill lets a worker blocked on the tool return; the worker uses this object,
  // so the destructor must not finish first.
  joinWorker();
}

void LctWorkflowHandler::joinWorker() {
  // Each worker waits for the one before it, so joining the latest waits for them all.
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    // The handle is moved out under the lock and joined without it, so a concurrent start is not
    // blocked for the whole wait.
    worker = std::move(worker_);
  }
  // A worker already joined or never started is not joinable, so a second joinWorker call returns
  // at once.
  if (worker.joinable()) worker.join();
}

std::string LctWorkflowHandler::lctFolder() const {
  // A copy is returned under the lock because the worker writes lctFolder_ while other threads
  // read it.
  std::lock_guard<std::mutex> lock(mutex_);
  return lctFolder_;
}

std::string LctWorkflowHandler::processId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return processId_;
}

void LctWorkflowHandler::setProcessId(const std::string& pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  processId_ = pid;
}

void LctWorkflowHandler::startLctWorkflow(const std::string& errorCode) {
  LCT_LOG(LOG_LEVEL_INFO, "Inside startLctWorkflow, LCT workflow started.");
  ApplicationContext* ctx = context();
  WorkflowManager* wm = ctx ? ctx->workflowManager.get() : nullptr;
  // collectingLogs marks the log screen as open; performPostLCtWorkflowActions reads it to choose
  // between the complete-screen report and the screen-left report.
  if (wm) wm->collectingLogs = true;
  // An explicit code wins: "123" stays "123". An empty code takes the workflow manager's code, and
  // stays empty when there is no manager.
  const std::string target = !errorCode.empty() || !wm ? errorCode : wm->getLctErrorCode();
  // Asked here: the context makes its temporary folder on the first call, on the caller's thread.
  const std::string temp = ctx ? ctx->getTempExtractionPath() : std::string();
  // The caller may be the gateway's reader thread, which must go on reading the child's
  // messages: a second start waits for the earlier worker (it deletes that worker's folder) on
  // a thread of its own. The handler keeps one worker, which holds the one before it.
  std::lock_guard<std::mutex> lock(workerMutex_);
  // Shared, so that a thread that cannot be made leaves the earlier worker to this caller.
  auto earlier = std::make_shared<std::thread>(std::move(worker_));
  // target and temp are captured by value so they outlive the caller's arguments; this is captured
  // too, which is why the destructor joins the worker.
  auto run = [this, target, temp, earlier] {
    // The earlier run's folder is deleted by this run's prepareLctFolder, so that run must be over
    // first.
    if (earlier->joinable()) earlier->join();
    // ending_ is checked after the wait, so a destructor that began during it stops this run
    // before any download.
    if (!ending_.load() && prepareLctFolder(target, temp)) downloadLCTandCollectLogs();
  };
  try {
    // The store happens under workerMutex_, so two starts cannot both chain to the same earlier
    // worker.
    worker_ = std::thread(run);
  } catch (const std::system_error&) {
    LCT_LOG(LOG_LEVEL_WARN, "Inside startLctWorkflow, failed to create a new Lct thread.");
    // With no thread available, the whole run, including the join of the earlier worker, happens
    // on the caller's thread while it holds workerMutex_.
    run();
  }
}

bool LctWorkflowHandler::prepareLctFolder(const std::string& target, const std::string& temp) {
  ApplicationContext* ctx = context();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    targetErrorCode_ = target;
  }
  // Reset so that the destructor's kill applies again to this run's tool.
  finished_ = false;
  // Before any outcome: a folder failure reports its elapsed time from here too.
  startTime_ = nowSeconds();
  // A temp of "/tmp/x" gives "/tmp/x/LCT"; an empty temp (no context) leaves the folder empty and
  // takes the failure path below.
  const std::string folder = temp.empty() ? std::string() : temp + "/LCT";
  // The earlier run's folder, with its tool, token and configuration, is removed recursively so
  // createDirectory starts from nothing.
  if (!folder.empty() && FileUtils::fileExists(folder)) FileUtils::deleteDirectory(folder, true);
  // 0700: the checked tool cannot be swapped before it is launched, the token not read.
  if (folder.empty() || !FileUtils::createDirectory(folder, false) || ::chmod(folder.c_str(), 0700) != 0) {
    // The failure is reported here on the worker, and the caller then skips the download.
    performPostLCtWorkflowActions(kLctFolderFailed);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lctFolder_ = folder;
    // Cleared so an earlier run's process id cannot pick this run's archive.
    processId_.clear();
  }
  // The close button and progress screen appear only once the folder is ready.
  if (ctx && ctx->viewMediator) {
    ctx->viewMediator->setCloseButtonEnabled(true);
    ctx->viewMediator->showLCTProgress();
  }
  return true;
}

// Each step runs only after the one before returned kLctOk; the first failing code, or the tool's
// exit status, goes to the report.
void LctWorkflowHandler::downloadLCTandCollectLogs() {
  LCT_LOG(LOG_LEVEL_INFO, "Inside downloadLCTandCollectLogs.");
  std::string executable;
  int code = downloadLCT(executable);
  if (code == kLctOk) {
    LCT_LOG(LOG_LEVEL_INFO, "Inside downloadLCTandCollectLogs, LCT downloaded.");
    std::string configPath = lctFolder();
    // configPath goes in as the folder and comes back as the path of lctConfig.xml.
    code = createLCTConfigFile(configPath);
    if (code == kLctOk) code = launchLCTBinary(executable, configPath);
  }
  performPostLCtWorkflowActions(code);
}

// This overload drops the executable path and outcome code and sends no report.
void LctWorkflowHandler::downloadLCT() {
  std::string executable;
  downloadLCT(executable);
}

int LctWorkflowHandler::downloadLCT(std::string& executablePath) {
  LCT_LOG(LOG_LEVEL_INFO, "Inside downloadLCT, downloading LCT");
  ApplicationContext* ctx = context();
  const std::string folder = lctFolder();
  // Empty when there is no context or no features data, and then the download below fails.
  const std::string manifest = ctx && ctx->featuresData ? ctx->featuresData->lctManifestUrl : std::string();
  // Root runs the tool it fetches: only from the maker's service addresses it was configured with.
  if (compat::Settings::instance().isRoot() && !app::ServiceHosts::instance().isOverrideAllowed(manifest)) {
    LCT_LOG(LOG_LEVEL_ERROR, "Inside downloadLCT, %s is none of the service addresses; not fetching it as root",
            manifest.c_str());
    return kLctDownloadFailed;
  }
  auto downloader = app::create(&app::CollaboratorFactories::assetDownloader);
  // An empty folder means no run has prepared one yet, so nothing is fetched.
  if (folder.empty() || !downloader->downloadAsset(manifest, folder, false)) {
    LCT_LOG(LOG_LEVEL_ERROR, "Inside downloadLCT, LCT download fails");
    return kLctDownloadFailed;
  }
  // For a folder "/tmp/x/LCT" this gives "/tmp/x/LCT/" followed by kLctToolRelativePath.
  executablePath = folder + "/" + kLctToolRelativePath;
  bool isFolder = false;
  // A folder at that path counts as missing; the path is cleared so the caller has nothing to
  // launch.
  if (!FileUtils::fileExistsAtPath(executablePath, isFolder) || isFolder) {
    executablePath.clear();
    return kLctToolMissing;
  }
  std::string chain;
  if (CryptUtils::getCANameChain(executablePath, chain)) {
    LCT_LOG(LOG_LEVEL_ERROR, "Inside downloadLCT, could not get the CANameChain of the LCT %s", executablePath.c_str());
    return kLctNoCertificateChain;
  }
  // Only a chain that isCertificate check accepts as the maker's lets the tool be configured and
  // launched.
  if (!CryptUtils::isOrvixCertificateChain(chain)) {
    LCT_LOG(LOG_LEVEL_ERROR,
            "Inside downloadLCT, LCT validation failed, certificate didnt match to Orvix certificate! CANameChain: %s",
            chain.c_str());
    return kLctNotMaker;
  }
  LCT_LOG(LOG_LEVEL_INFO, "Inside downloadLCT, LCT validation successful");
  return kLctOk;
}

bool LctWorkflowHandler::getLCTConfigXml(const std::string& tokenPath, XmlDocument& document) {
  LCT_LOG(LOG_LEVEL_INFO, "Inside getLCTConfigXml.");
  // The document built here is logs, holding a KEYRIX log whose value is the token path, then one
  // log per kLogEntries entry with root_path, optional extended_path, destination_folder and
  // folder.
  if (!document.loadString("<logs></logs>")) {
    LCT_LOG(LOG_LEVEL_ERROR, "Inside getLCTConfigXml, could not make root node with initWithString");
    return false;
  }
  XmlNode root = nullptr;
  if (!document.getRootNode(root)) {
    LCT_LOG(LOG_LEVEL_ERROR, "Inside getLCTConfigXml, not able to retrieve rootnode");
    return false;
  }
  XmlNode log = nullptr;
  bool ok = document.addChildAndGetNode("log", "", root, log) && XmlDocument::addAttribute(log, "id", "KEYRIX") &&
            XmlDocument::addAttribute(log, "value", tokenPath);
  for (const LogEntry& entry : kLogEntries) {
    XmlNode node = nullptr;
    XmlNode folder = nullptr;
    // ok is chained with &&, so after the first failure no further nodes are added and false is
    // returned.
    ok = ok && document.addChildAndGetNode("log", "", root, node) && XmlDocument::addAttribute(node, "id", entry.id) &&
         document.addChild("root_path", entry.rootPath, node) &&
         (!entry.extendedPath || document.addChild("extended_path", entry.extendedPath, node)) &&
         document.addChild("destination_folder", entry.destination, node) &&
         document.addChildAndGetNode("folder", "", node, folder) && XmlDocument::addAttribute(folder, "value", "TRUE") &&
         XmlDocument::addAttribute(folder, "getfull", entry.getFull);
    if (ok && entry.restrictName) {
      XmlNode files = nullptr;
      XmlNode names = nullptr;
      XmlNode name = nullptr;
      // Assigned rather than chained, but this is reached only while ok is already true, so no
      // earlier failure is lost.
      ok = document.addChildAndGetNode("restrictFiles", "", node, files) &&
           XmlDocument::addAttribute(files, "value", "FALSE") &&
           document.addChildAndGetNode("restrictFileNames", "", files, names) &&
           document.addChildAndGetNode("restrictFileName", "", names, name) &&
           XmlDocument::addAttribute(name, "value", entry.restrictName);
    }
  }
  return ok;
}

int LctWorkflowHandler::createLCTConfigFile(std::string& folder) {
  const std::string tokenPath = folder + "/" + kTokenFileName;
  ApplicationContext* ctx = context();
  // With no user profile the token is empty and an empty token file is still written.
  const std::string token = ctx && ctx->userProfile ? ctx->userProfile->accessToken() : std::string();
  if (!writeTokenFile(tokenPath, token)) {
    LCT_LOG(LOG_LEVEL_ERROR, "Inside createLCTConfigFile, could not make KeyrixToken file");
    return kLctTokenFileFailed;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored so that launchLCTBinary deletes the token file after the tool has run.
    tokenPath_ = tokenPath;
  }
  LCT_LOG(LOG_LEVEL_INFO, "Inside createLCTConfigFile, token file created");
  XmlDocument document;
  if (!getLCTConfigXml(tokenPath, document)) return kLctConfigFailed;
  folder += "/";
  folder += kConfigFileName;
  // A symlink at the config path is removed so the save writes a regular file and not through the
  // link; when it cannot be removed, nothing is written.
  if (FileUtils::isSymlink(folder) && !FileUtils::deleteFile(folder)) {
    LCT_LOG(LOG_LEVEL_ERROR, "Inside createLCTConfigFile, could not delete symlink xml at path = %s", folder.c_str());
    return kLctConfigFailed;
  }
  if (!document.saveToFile(folder, false)) {
    LCT_LOG(LOG_LEVEL_WARN, "Inside createLCTConfigFile, could not write xml at path = %s ", folder.c_str());
    return kLctConfigFailed;
  }
  LCT_LOG(LOG_LEVEL_INFO, "Inside createLCTConfigFile, configXml file created");
  return kLctOk;
}

int LctWorkflowHandler::launchLCTBinary(const std::string& executablePath, const std::string& configPath) {
  LCT_LOG(LOG_LEVEL_INFO, "Inside launchLCTBinary.");
  if (executablePath.empty()) {
    LCT_LOG(LOG_LEVEL_ERROR, "Inside launchLCTBinary, LctBinary path invalid");
    return kLctToolMissing;
  }
  if (configPath.empty()) {
    LCT_LOG(LOG_LEVEL_ERROR, "Inside launchLCTBinary, lctConfigXml  path invalid");
    return kLctConfigFailed;
  }
  const std::vector<std::string> arguments = {"sourceApp=RIR", "hostName=LUDI", "configFile=" + configPath};
  // Reset before the poller starts, so an earlier run's true value does not end this one at once.
  stopPolling_ = false;
  std::thread poller;
  try {
    // The poller stops at the first match, after kProcessIdPolls tries, or once the launch call
    // returns.
    poller = std::thread([this] {
      for (int i = 0; i < kProcessIdPolls && !stopPolling_.load(); ++i) {
        if (getLCTProcessID()) return;
        compat::sleepMs(kProcessIdPollMs);
      }
    });
  } catch (const std::system_error&) {
    LCT_LOG(LOG_LEVEL_WARN, "Inside launchLCTBinary, failed to create lctProcessIDThread.");
  }
  ApplicationContext* ctx = context();
  int64_t errorCode = 0;
  int64_t exitStatus = 0;
  // With testWorkflow set, the tool starts through launchProcessDeElevated with a UserProgramWait
  // of kLctRunWaitMs and ApplicationContext::runEnding; otherwise it starts through LaunchProcess.
  const bool launched =
      ctx && ctx->testWorkflow
          ? ProcessUtils::launchProcessDeElevated(executablePath, arguments, errorCode, true, exitStatus, false,
                                                  nullptr, UserProgramWait{kLctRunWaitMs, &ApplicationContext::runEnding})
          : ProcessUtils::LaunchProcess(executablePath, arguments, errorCode, true, exitStatus);
  stopPolling_ = true;
  // The poller is stopped and joined before the token is removed, so no thread outlives this call.
  if (poller.joinable()) poller.join();
  // The tool has read its token; it does not stay on disk.
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token = tokenPath_;
  }
  // The token file is deleted whether or not the launch succeeded.
  if (!token.empty()) FileUtils::deleteFile(token);
  if (!launched) {
    LCT_LOG(LOG_LEVEL_ERROR, "Inside launchLCTBinary, launch failed %d", static_cast<int>(errorCode));
    return kLctLaunchFailed;
  }
  LCT_LOG(LOG_LEVEL_INFO, "Inside launchLCTBinary, LCT launched successfully");
  // Exit status 0 equals kLctOk; any other status is reported as the sub error code.
  return static_cast<int>(exitStatus);
}

bool LctWorkflowHandler::getLCTProcessID() {
  std::vector<RunningApplicationInfo> running;
  ProcessUtils::listRunningApplications(running);
  // Only the tool this handler launched (its executable lies in this run's LCT folder): another
  // run's collector, of this user or another, must not name the archive.
  const std::string folder = lctFolder();
  if (folder.empty()) return false;
  for (const RunningApplicationInfo& application : running) {
    if (application.executableName != kLctToolName) continue;
    // The trailing slash is part of the compared prefix, so "/tmp/x/LCT" matches "/tmp/x/LCT/tool"
    // but not "/tmp/x/LCT2/tool".
    if (application.executablePath.compare(0, folder.size() + 1, folder + "/") != 0) continue;
    setProcessId(std::to_string(application.pid));
    LCT_LOG(LOG_LEVEL_INFO, "Inside getLCTProcessID, LCT process ID received.");
    return true;
  }
  return false;
}

bool LctWorkflowHandler::getLctLogsFolder(std::string& path) {
  std::string logs;
  // False when the user-logs folder is unknown or empty; otherwise the path is that folder plus
  // "/LCT".
  if (!FileUtils::getFolderPath(folder_type::kUserLogs, logs) || logs.empty()) return false;
  path = logs + "/LCT";
  return true;
}

int LctWorkflowHandler::getUploadedLogFileName(std::string& archiveName) {
  LCT_LOG(LOG_LEVEL_INFO, "Inside getUploadedLogFileName.");
  std::string folder;
  bool isFolder = false;
  if (!getLctLogsFolder(folder) || !FileUtils::fileExistsAtPath(folder, isFolder) || !isFolder) {
    LCT_LOG(LOG_LEVEL_ERROR, "Inside getUploadedLogFileName, not able to get Logs file Dir");
    return kLctNoArchive;
  }
  std::vector<std::string> entries;
  FileUtils::listDirectory(folder, entries, false);
  if (entries.empty()) {
    LCT_LOG(LOG_LEVEL_ERROR, "Inside getUploadedLogFileName, no Logs file preset in Dir %s", folder.c_str());
    return kLctNoArchive;
  }
  const std::string pid = processId();
  if (pid.empty()) {
    // With no process id, only a single entry can be taken as this run's archive.
    if (entries.size() > 1) {
      LCT_LOG(LOG_LEVEL_ERROR, "Inside getUploadedLogFileName, process ID unknown and Multiple Logs file present ");
      return kLctNoArchive;
    }
    std::string name;
    FileUtils::getLastPathComponent(entries[0], name);
    const size_t mark = name.find(kArchiveMark);
    if (mark == std::string::npos) return kLctNoArchive;
    // The name is kept from the mark on, so "42_OrvixLogs_a.zip" becomes "OrvixLogs_a.zip".
    archiveName = name.substr(mark);
    return kLctOk;
  }
  for (const std::string& entry : entries) {
    std::string name;
    if (!FileUtils::getLastPathComponent(entry, name)) {
      LCT_LOG(LOG_LEVEL_WARN, "Inside getUploadedLogFileName, not able to get Logs file name");
      continue;
    }
    // The first listed entry whose name contains the id text and the mark wins.
    if (name.find(pid) == std::string::npos) continue;
    const size_t mark = name.find(kArchiveMark);
    if (mark == std::string::npos) {
      LCT_LOG(LOG_LEVEL_WARN, "Inside getUploadedLogFileName, OrvixLogs prefix not present in log file name %s",
              name.c_str());
      continue;
    }
    archiveName = name.substr(mark);
    return kLctOk;
  }
  return kLctNoArchive;
}

// Reports success, so the archive lookup runs if the log screen is still open.
void LctWorkflowHandler::performPostLCtWorkflowActions() { performPostLCtWorkflowActions(kLctOk); }

void LctWorkflowHandler::performPostLCtWorkflowActions(int code) {
  LCT_LOG(LOG_LEVEL_INFO, "Inside performPostLCtWorkflowActions.");
  std::map<std::string, std::string> extra;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    extra["event.error_code"] = targetErrorCode_;
  }
  // For a startTime_ of 1000 and a current time of 1125, event.count is "125".
  extra["event.count"] = std::to_string(nowSeconds() - startTime_.load());
  ApplicationContext* ctx = context();
  WorkflowManager* wm = ctx ? ctx->workflowManager.get() : nullptr;
  std::string archive;
  bool error = false;
  // collectingLogs still set means the user is still on the log-collection screen.
  if (wm && wm->collectingLogs.load()) {
    // Marking the run finished stops the destructor from killing the tool.
    finished_ = true;
    if (ctx->viewMediator) ctx->viewMediator->showLCTComplete();
    // On success the archive lookup's code takes over; archive stays empty unless a name was
    // found.
    if (code == kLctOk) code = getUploadedLogFileName(archive);
    if (code != kLctOk) {
      extra["lui.sub_error_code"] = std::to_string(code);
      error = true;
    }
  } else {
    // The user left the log-collection screen before the end.
    extra["lui.sub_error_code"] = std::to_string(kLctScreenLeft);
    // Leaving the screen always adds sub error code 11, but the event type is "error" only when a
    // step failed.
    error = code != kLctOk;
  }
  // The event is sent only when an Ingest instance is registered; its value is the archive name.
  if (::Ingest* ingest = ::Ingest::getInstance())
    ingest->sendAnalyticsEvent("", "Log Collection", error ? "error" : "success", "log", archive, extra);
}

}  // namespace telemetry
