/*
 * Runs the setup program that ships in the installer's bundle, one request per call. Each call
 * makes a request folder with two fresh file paths, writes an input XML and creates an empty
 * output file. A detached launch thread then starts the program as the console user, while the
 * caller waits on the request's own event for at most 10 s. The request is held through shared
 * pointers split between the waiter and the thread, so either side may finish first, and the
 * thread writes any failure text before it signals. getAppStatus then parses the output XML and
 * keeps the installed bundle id, which a later launchApp sends back as bundleInfo; the request's
 * files are deleted on every return.
 */
#include "install/brakt/brakt_exec_interface.h"

#include <atomic>
#include <vector>

#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/preinit/main_bundle.h"
#include "app/products/products_data.h"
#include "compat/platform/identity.h"
#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"
#include "compat/platform/settings.h"
#include "foundation/files/file_utils.h"
#include "foundation/process/process_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/threads/events.h"
#include "foundation/threads/thread.h"
#include "foundation/xml/xml_document.h"

namespace install {

namespace {

// Module name passed with every BRAKT_LOG line.
constexpr const char* kModule = "BraktExecInterface";
// Appended to the main bundle path in the constructor to form exePath.
constexpr const char* kSetupProgram = "/Contents/Library/Brakt/Setup";
// Subfolder made in the run's temporary extraction folder when no console identity is in use.
constexpr const char* kRequestFolder = "Brakt";
// Where a root process puts the request of a setup program it starts as another console user,
// below that user's home.
constexpr const char* kUserRequestFolder = "Library/Application Support/Orvix/Brakt";
// The most of a response read whole: it is the user's program's file.
constexpr size_t kMaxResponseBytes = 1 << 20;
// How long launchExeWithTimeOut waits on a run's completion event: 10000 ms, i.e. 10 s. After that
// the run is given up, but its thread goes on until the program ends.
constexpr int kRunTimeoutMs = 10000;
// The launch thread's own bound on the program, should the caller's word never come.
constexpr int64_t kProgramWaitMs = 10 * 60 * 1000;
// Sent as the request's workflow element in both launch modes.
constexpr const char* kWorkflow = "upsell";
// The only appStatus that counts as installed; any other non-empty status makes getAppStatus
// return false without setting an error type.
constexpr const char* kInstalled = "installed";

// Keys of the caller's event fields: the failing step's name, the launch failure's detail, and the
// installed build description.
constexpr const char* kFieldErrorType = "event.error_type";
constexpr const char* kFieldErrorDesc = "event.error_desc";
constexpr const char* kFieldBuild = "event.build";

// Paths read from the response. Only appStatus must be present; the others read as empty when
// absent, and an absent isLaunchable then fails the exact "true" test.
constexpr const char* kPathAppStatus = "/response/status/appStatus";
constexpr const char* kPathLaunchable = "/response/status/installedData/isLaunchable";
constexpr const char* kPathBundleId = "/response/bundleID";
constexpr const char* kPathAppType = "/response/status/installedData/appType";
constexpr const char* kPathAppTrack = "/response/status/installedData/appTrack";

// Logs under kModule with no extra context argument.
#define BRAKT_LOG(level, ...) qevLog(kModule, level, nullptr, __VA_ARGS__)

// Counts launch threads from just before their creation until just after they drop their share of
// the request; a failed creation takes its count back.
std::atomic<int> gRunningLaunchThreads{0};

// Records a failure of an operation: its event error type and its log line.
bool failWith(EventFields& fields, const char* errorType, const char* message) {
  // Returns false so that each step of getAppStatus and launchAppOf can end with one return. A
  // later call overwrites an earlier error type.
  fields[kFieldErrorType] = errorType;
  BRAKT_LOG(zuvu::LOG_LEVEL_ERROR, "%s", message);
  return false;
}

// The product's latest version and that version's applicable platform.
void latestVersionAndPlatform(std::string& version, std::string& platform) {
  // Without a context or products data, both outputs stay as the caller passed them (empty in
  // every caller here); getAppStatusOf only warns about that.
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  if (!ctx || !ctx->productsData) return;
  version = ctx->productsData->getLatestVersion();
  platform = ctx->productsData->getApplicablePlatform(version);
}

// The folder of a request's two files. The setup program runs as the console user; a root
// process's own extraction folder is closed to another user, so there the request goes to a
// folder of that user's, made, written, read and emptied through the no-links layer as that user.
std::string requestFolder() {
  // In this branch the folder is made below the console user's home with mode 0700 through the
  // no-links layer. The descriptor only shows that the folder exists and is closed when made goes
  // out of scope.
  if (compat::nolinks::consoleIdentity()) {
    const std::string home = compat::Settings::instance().consoleUser()->home;
    const compat::OwnedFd made(compat::nolinks::openFolderBelow(home, kUserRequestFolder, true, 0700));
    return made.valid() ? home + "/" + kUserRequestFolder : std::string();
  }
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  // A missing context, an empty extraction path, or a failed append or create each end in an empty
  // string, which getInputOutputTempPath turns into two empty paths.
  std::string folder = ctx ? ctx->getTempExtractionPath() : std::string();
  if (folder.empty() || !FileUtils::appendPathComponent(folder, kRequestFolder) ||
      !FileUtils::createDirectory(folder, false))
    return {};
  return folder;
}

// Removes a request's files once its run is over (a run given up on may still write its own).
struct RequestFiles {
  // References, not copies: the guard must be declared after the strings it names, so it is
  // destroyed first and sees the paths as getInputOutputTempPath filled them. Empty paths, left
  // when no folder could be made, are skipped.
  const std::string& input;
  const std::string& output;
  ~RequestFiles() {
    if (!input.empty()) FileUtils::deleteFile(input);
    if (!output.empty()) FileUtils::deleteFile(output);
  }
};

// The configuration's product code, or empty without a context; the program then receives an empty
// sapCode.
std::string configuredProductCode() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  return ctx ? ctx->configXml.getSapCode() : std::string();
}

// Entry of each detached launch thread. userData is a heap copy of the request's shared pointer
// made by launchExeWithTimeOut, and this thread owns and frees it.
void* launchThreadProc(void* userData) {
  ZUVUUtils::setCurrentThreadName("BraktLaunch");
  // The thread's own share of the request, handed over by the waiter.
  std::unique_ptr<std::shared_ptr<BraktLaunchRequest>> share(
      static_cast<std::shared_ptr<BraktLaunchRequest>*>(userData));
  BraktExecInterface::launchBraktExec(*share);
  // Drops this thread's reference before the count goes down. If the waiter has already let go,
  // the request and its event are destroyed here, so once runningLaunchThreads reads zero no
  // started thread still holds a request.
  share.reset();
  gRunningLaunchThreads.fetch_sub(1);
  return nullptr;
}

}  // namespace

// Each request gets its own event; a null event makes launchExeWithTimeOut fail before any thread
// starts.
BraktLaunchRequest::BraktLaunchRequest() : completionEvent(CreateEvnt()) {}

BraktLaunchRequest::~BraktLaunchRequest() { DestroyEvent(completionEvent); }

// exePath is fixed here; launchExeWithTimeOut checks on each run that the file exists.
BraktExecInterface::BraktExecInterface() : exePath(app::mainBundlePath() + kSetupProgram) {}

// Gives the value of --mode; an unknown mode yields an empty name, so the program receives
// "--mode=".
std::string BraktExecInterface::getLaunchModeName(int32_t mode) {
  switch (mode) {
    case kBraktGetAppStatus:
      return "getAppStatus";
    case kBraktLaunchApp:
      return "launchApp";
    default:
      return {};
  }
}

int BraktExecInterface::runningLaunchThreads() { return gRunningLaunchThreads.load(); }

void BraktExecInterface::getInputOutputTempPath(std::string& inputXml, std::string& outputXml) {
  // Both outputs are cleared first, so on failure the caller gets two empty paths, which
  // createInputXml and createOutputXml then reject.
  const std::string folder = requestFolder();
  inputXml.clear();
  outputXml.clear();
  if (folder.empty()) {
    BRAKT_LOG(zuvu::LOG_LEVEL_ERROR, "%s", "getInputOutputTempPath | Failed to created directory in temp.");
    return;
  }
  // A separate GUID for each file gives every request distinct input and output names, so a
  // given-up run and a new one do not share files.
  std::string guid;
  inputXml = folder;
  StringUtils::createGUID(guid);
  FileUtils::appendPathComponent(inputXml, guid);
  outputXml = folder;
  StringUtils::createGUID(guid);
  FileUtils::appendPathComponent(outputXml, guid);
}

bool BraktExecInterface::createInputXml(int32_t mode, const std::string& productCode, const std::string& version,
                                        const std::string& platform, const std::string& inputXml) {
  std::string bundleInfo;
  // A launch request carries the bundleID kept by this object's last successful getAppStatus. A
  // status request carries the products data's bundle id/version string for version, or nothing
  // without products data.
  if (mode == kBraktLaunchApp) {
    bundleInfo = bundleID;
  } else {
    ApplicationContext* ctx = ApplicationContext::peekInstance();
    if (ctx && ctx->productsData) bundleInfo = ctx->productsData->getBundleIDVersionString(version);
  }
  XmlDocument document;
  XmlNode root = nullptr;
  std::string text;
  // The chain stops at the first step that fails. The four fixed children are always written, even
  // with empty text; bundleInfo is added only when it is non-empty.
  const bool built = document.loadString("<request/>") && document.getRootNode(root) &&
                     document.addChild("sapCode", productCode, root) && document.addChild("version", version, root) &&
                     document.addChild("platform", platform, root) && document.addChild("workflow", kWorkflow, root) &&
                     (bundleInfo.empty() || document.addChild("bundleInfo", bundleInfo, root)) &&
                     document.toString(text);
  if (!built) {
    BRAKT_LOG(zuvu::LOG_LEVEL_ERROR, "%s", "createInputXml | Failed to create xml");
    return false;
  }
  // An empty path here means getInputOutputTempPath could not make the request folder.
  if (inputXml.empty() || !CreateFileWithContentAtPath(inputXml, text)) {
    BRAKT_LOG(zuvu::LOG_LEVEL_ERROR, "%s", "createInputXml | Failed to created file in temp.");
    return false;
  }
  return true;
}

bool BraktExecInterface::createOutputXml(const std::string& outputXml) {
  // The output file exists, empty, before the run. A response that is still empty after the run is
  // reported as outputXMLEmpty.
  if (outputXml.empty() || !CreateFileWithContentAtPath(outputXml, std::string())) {
    BRAKT_LOG(zuvu::LOG_LEVEL_ERROR, "%s", "createOutputXml | Failed to created file in temp.");
    return false;
  }
  return true;
}

bool BraktExecInterface::launchExeWithTimeOut(int32_t mode, const std::string& inputXml, const std::string& outputXml,
                                              EventFields& fields) {
  BRAKT_LOG(zuvu::LOG_LEVEL_TRACE, "Inside launchExeWithTimeOut for launchMode %d", mode);
  // A missing program fails before any request or thread exists, with error_desc "invalidExePath".
  if (!FileUtils::fileExists(exePath)) {
    fields[kFieldErrorDesc] = "invalidExePath";
    BRAKT_LOG(zuvu::LOG_LEVEL_ERROR, "%s", "launchExeWithTimeOut: Invalid Brakt exe path!");
    return false;
  }

  // The request holds its own copies of the mode and paths, so the thread never reads this frame,
  // which may be gone before the thread ends.
  auto request = std::make_shared<BraktLaunchRequest>();
  request->mode = mode;
  request->exePath = exePath;
  request->inputXml = inputXml;
  request->outputXml = outputXml;
  // The thread is detached: a run that outlives the wait is never cancelled (which would leave
  // its program unreaped and its request half written); it ends with the program, and its
  // share keeps the request alive until then.
  ZUVUUtils::Thread thread(true);
  // A heap copy of the shared pointer is the thread's share. The count rises before creation so
  // that a thread which ends at once cannot take it below zero.
  auto* share = new std::shared_ptr<BraktLaunchRequest>(request);
  gRunningLaunchThreads.fetch_add(1);
  // On failure no thread took the share, so it is deleted here and the count is taken back.
  if (!request->completionEvent || !thread.create(&launchThreadProc, share)) {
    gRunningLaunchThreads.fetch_sub(1);
    delete share;
    fields[kFieldErrorDesc] = "threadCreateFailed";
    BRAKT_LOG(zuvu::LOG_LEVEL_ERROR, "%s",
              "launchExeWithTimeOut: failed to create thread for launching Tundrel interface.");
    return false;
  }

  // Any result other than ZUVU_EVENT_SET, whether a time-out or a wait error, is a failure; the
  // raw result is logged.
  const int waited = WaitforEvent(request->completionEvent, kRunTimeoutMs);
  if (waited != ZUVU_EVENT_SET) {
    // Ends the launch thread's wait for the program. The thread still writes runErrorText and
    // signals this event later, but no waiter reads them.
    request->givenUp = true;
    fields[kFieldErrorDesc] = "exeTimedOut";
    BRAKT_LOG(zuvu::LOG_LEVEL_ERROR, "_launchExeWithTimeOut: failed to launch Tundrel interface exe. Error: %d",
              waited);
    ResetEvnt(request->completionEvent);
    return false;
  }
  ResetEvnt(request->completionEvent);
  // The thread wrote the text before it signalled the event, and writes nothing after.
  if (request->runErrorText.empty()) {
    BRAKT_LOG(zuvu::LOG_LEVEL_INFO, "%s", "_launchExeWithTimeOut: successfully launched Tundrel interface.");
    return true;
  }
  // error_desc gets the launch error code's text, or "errorCode|returnCode" as built by
  // launchBraktExec.
  fields[kFieldErrorDesc] = request->runErrorText;
  return false;
}

void BraktExecInterface::launchBraktExec(const std::shared_ptr<BraktLaunchRequest>& request) {
  BRAKT_LOG(zuvu::LOG_LEVEL_TRACE, "%s", "Inside launchBraktExec");
  if (!request) {
    BRAKT_LOG(zuvu::LOG_LEVEL_ERROR, "%s", "launchBraktExec | Received null data");
    return;
  }
  // Arguments take the form --key=value; --pipeName is passed with an empty value.
  const std::vector<std::string> arguments{"--mode=" + getLaunchModeName(request->mode),
                                           "--inputXml=" + request->inputXml, "--outputXml=" + request->outputXml,
                                           "--pipeName="};
  int64_t errorCode = 0;
  int64_t returnCode = 0;
  std::string errorText;
  // errorText starts as "0" from errorCode 0. A successful launch with return code 3 therefore
  // yields runErrorText "0|3".
  StringUtils::int64ToString(errorCode, errorText);
  // The setup program is the user's: waited for no longer than its request is (the run has
  // failed it by then), not past the run's end, and within a bound of its own.
  const UserProgramWait userWait{kProgramWaitMs,
                                 [&request] { return request->givenUp.load() || ApplicationContext::runEnding(); }};
  // A false result records only the error code's text, e.g. "5" for error code 5. A true result
  // with return code 0 leaves runErrorText empty, which the waiter reads as success.
  if (!ProcessUtils::launchProcessDeElevated(request->exePath, arguments, errorCode, true, returnCode, false, nullptr,
                                             userWait)) {
    StringUtils::int64ToString(errorCode, errorText);
    request->runErrorText = errorText;
    BRAKT_LOG(zuvu::LOG_LEVEL_ERROR, "launchBraktExec | Failed to launch Tundrel setup. errorCode: %s returnCode: %d.",
              errorText.c_str(), static_cast<int>(returnCode));
  } else if (returnCode != 0) {
    std::string returnText;
    StringUtils::int64ToString(returnCode, returnText);
    request->runErrorText = errorText + "|" + returnText;
    BRAKT_LOG(zuvu::LOG_LEVEL_ERROR,
              "launchBraktExec | Error received from Tundrel interface. errorCode: %d returnCode: %d.",
              static_cast<int>(errorCode), static_cast<int>(returnCode));
  }
  // Reached on every path with a non-null request, and only after runErrorText is written; the
  // waiter's read of that text depends on this order.
  SetEvnt(request->completionEvent);
  BRAKT_LOG(zuvu::LOG_LEVEL_TRACE, "%s", "End launchBraktExec");
}

bool BraktExecInterface::getAppStatus(const std::string& productCode, const std::string& version,
                                      const std::string& platform, EventFields& fields) {
  std::string inputXml;
  std::string outputXml;
  getInputOutputTempPath(inputXml, outputXml);
  const RequestFiles files{inputXml, outputXml};
  // Each step's failure returns at once with its own error type. launchExeWithTimeOut has already
  // set error_desc for its own failures.
  if (!createInputXml(kBraktGetAppStatus, productCode, version, platform, inputXml))
    return failWith(fields, "createInputXML", "getAppStatus | Failed to create input xml");
  if (!createOutputXml(outputXml))
    return failWith(fields, "createOutputXML", "getAppStatus | Failed to create output xml");
  if (!launchExeWithTimeOut(kBraktGetAppStatus, inputXml, outputXml, fields))
    return failWith(fields, "setupLaunch", "getAppStatus | Failed to launch Tundrel setup.exe");

  std::string response;
  // Read through the no-links layer and limited to 1 << 20 bytes (1 MiB).
  if (!compat::nolinks::readFile(outputXml, kMaxResponseBytes, response))
    return failWith(fields, "readOutputXML", "getAppStatus | Failed to read content of output xml");
  if (response.empty()) return failWith(fields, "outputXMLEmpty", "getAppStatus | output xml is empty");
  BRAKT_LOG(zuvu::LOG_LEVEL_INFO, "getAppStatus | Successfully executed Tundrel setup for %s_%s_%s ",
            productCode.c_str(), version.c_str(), platform.c_str());
  XmlDocument document;
  if (!document.loadString(response))
    return failWith(fields, "outputXMLParsing", "getAppStatus | Unable to parse reponse XML");

  std::string appStatus;
  if (!document.getValue(kPathAppStatus, appStatus) || appStatus.empty())
    return failWith(fields, "appStatusNotFound", "getAppStatus | installStatus not present in response");
  // Not installed is not an error: this returns false with no error type, unlike a missing
  // appStatus.
  if (appStatus != kInstalled) return false;
  std::string launchable;
  document.getValue(kPathLaunchable, launchable);
  // Only the exact text "true" counts; a missing element reads as empty and fails here.
  if (launchable != "true") return failWith(fields, "appNotLaunchable", "getAppStatus | app is not launchable");

  std::string installedBundleId;
  document.getValue(kPathBundleId, installedBundleId);
  // The id is kept before it is checked, so an empty id also clears the one an earlier call kept
  // for launchApp.
  bundleID = installedBundleId;
  BRAKT_LOG(zuvu::LOG_LEVEL_INFO, "getAppStatus | app with braktBundleID %s already installed", bundleID.c_str());
  if (bundleID.empty()) return failWith(fields, "bundleIDNotFound", "getAppStatus | bundleID not present in response");

  std::string appType;
  std::string appTrack;
  document.getValue(kPathAppType, appType);
  document.getValue(kPathAppTrack, appTrack);
  // The result is "bundleID|appTrack|appType"; absent values leave empty segments, e.g. "id||"
  // when neither track nor type is present.
  fields[kFieldBuild] = bundleID + "|" + appTrack + "|" + appType;
  return true;
}

bool BraktExecInterface::getAppStatusOf(const std::string& productCode, EventFields& fields) {
  std::string version;
  std::string platform;
  latestVersionAndPlatform(version, platform);
  // Empty values are only logged; the request is still sent with them.
  if (version.empty() || platform.empty())
    BRAKT_LOG(zuvu::LOG_LEVEL_WARN, "isAppAlreadyInstalled | version %s or platform %s empty", version.c_str(),
              platform.c_str());
  return getAppStatus(productCode, version, platform, fields);
}

bool BraktExecInterface::launchAppOf(const std::string& productCode, EventFields& fields) {
  BRAKT_LOG(zuvu::LOG_LEVEL_INFO, "%s", "launchApp | Inside launchApp");
  std::string version;
  std::string platform;
  latestVersionAndPlatform(version, platform);
  std::string inputXml;
  std::string outputXml;
  getInputOutputTempPath(inputXml, outputXml);
  const RequestFiles files{inputXml, outputXml};
  BRAKT_LOG(zuvu::LOG_LEVEL_TRACE, "launchApp | Inside launchApp for %s_%s_%s ", productCode.c_str(), version.c_str(),
            platform.c_str());
  // Only the run's success is checked; the output file is created for the program but never read
  // after a launch.
  if (!createInputXml(kBraktLaunchApp, productCode, version, platform, inputXml))
    return failWith(fields, "createInputXML", "launchApp | Failed to create input xml");
  if (!createOutputXml(outputXml))
    return failWith(fields, "createOutputXML", "launchApp | Failed to create output xml");
  if (!launchExeWithTimeOut(kBraktLaunchApp, inputXml, outputXml, fields))
    return failWith(fields, "setupLaunchFailed", "launchApp | Failed to launch Tundrel setup.exe");
  BRAKT_LOG(zuvu::LOG_LEVEL_INFO, "launchApp | Successfully executed Tundrel setup for %s_%s_%s ", productCode.c_str(),
            version.c_str(), platform.c_str());
  return true;
}

bool BraktExecInterface::isAppAlreadyInstalled(EventFields& fields) {
  // Both overloads that take only fields use the configured product code.
  return getAppStatusOf(configuredProductCode(), fields);
}

bool BraktExecInterface::launchApp(EventFields& fields) { return launchAppOf(configuredProductCode(), fields); }

bool BraktExecInterface::isAppAlreadyInstalled(const std::string& productCode) {
  // The workflow's overloads keep the event fields local and discard them.
  EventFields fields;
  return getAppStatusOf(productCode, fields);
}

bool BraktExecInterface::launchApp(const std::string& productCode) {
  EventFields fields;
  return launchAppOf(productCode, fields);
}

}  // namespace install
