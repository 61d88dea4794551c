/*
 * Drives the download manager for two kinds of download: applications.xml as a single file from
 * the package service URL, and a package from a manifest URL. Each download makes an Instance,
 * which creates and destroys the manager's handle, fills an init block and hands it to
 * runInstance, which inits, starts and polls every 100 ms until an end state or until a quit is
 * asked. Manager error codes become installer errors through a table; a package whose error is in
 * the retry set is downloaded once more, and errors that remain go to the workflow manager. Every
 * manager call goes through the facade's function pointers.
 */
#include "install/assets/asset_downloader.h"

#include <cstdio>
#include <map>
#include <utility>

#include "app/config/olu_application.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/context/termination_request.h"
#include "app/features/features_data.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_manager.h"
#include "compat/address/address_for_log.h"
#include "compat/platform/clock.h"
#include "download/pdm/pdm_facade.h"
#include "download/pdm/pdm_logger.h"
#include "foundation/files/file_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_info.h"

namespace install {

namespace {

constexpr const char* kModule = "AssetDownloader";
constexpr const char* kClientName = "Bootstrapper";
constexpr const char* kApplicationsXml = "applications.xml";
// Sleep between status polls, and so roughly the longest a quit waits before runInstance notices
// it.
constexpr int64_t kPollIntervalMs = 100;

constexpr const char* kMsgServiceUrl = "The resolved URL for package service is %s";
constexpr const char* kMsgInitFailed = "Failed to initialize LUBOSK asset downloader";
constexpr const char* kMsgRunFailed = "Failed to start LUBOSK asset download";
constexpr const char* kDescInitFailed = "LUBOSKDownloadInitFailure";
constexpr const char* kDescRunFailed = "LUBOSKDownloadFailure";
// One of these three is logged by downloadAsset for the end state; the completed one is logged at
// info level even when its code is not zero.
constexpr const char* kMsgPaused = "PDM paused with error in downloading QIR with error %d";
constexpr const char* kMsgFatal = "PDM stopped with fatal error in downloading QIR with error %d";
constexpr const char* kMsgCompleted = "PDM completed with error in downloading QIR with error %d";
constexpr const char* kMsgRetry = "Failed to download asset with error %d";
constexpr const char* kMsgAbandoned = "A quit was asked: the running download is abandoned";

// Download-manager error codes and the installer errors they become; any other code is 201.
constexpr std::pair<int32_t, int32_t> kPdmErrorTable[] = {
    {0, kErrorNone},
    {-230, kErrorFileExtraction},
    {-220, kErrorDownloadSignCheck},
    {-190, kErrorDownloadFileHandling},
    {-60, kErrorDownloadInvalidFile},
    {-50, kErrorNetworkUnavailable},
    {-45, kErrorServerUnresponsive},
    {-30, kErrorDownloadDiskFull},
    {-20, kErrorDownloadWritePermission},
    {-15, kErrorByteRangeNotSupported},
    {-10, kErrorDownloadInvalidConfiguration},
    {-8, kErrorProxyAuthenticationRequired},
    {-4, kErrorDownloadInvalidUrl},
    {-3, kErrorDownloadDataValidation},
};

// Installer errors after which a package download is tried once more.
bool isRetried(int32_t installerError) {
  // kErrorDownload is also what mapPdmError gives any code missing from the table, so an unknown
  // manager error is retried.
  switch (installerError) {
    case kErrorDownload:
    case kErrorDownloadExtraction:
    case kErrorDownloadFileHandling:
    case kErrorDownloadInvalidFile:
    case kErrorServerUnresponsive:
    case kErrorDownloadDataValidation:
      return true;
    default:
      return false;
  }
}

// Polling stops only at these three states; any other state means the download is still going.
bool isEndState(int32_t state) {
  return state == pdm::PDM_STATE_PAUSED_WITH_ERROR || state == pdm::PDM_STATE_FATAL ||
         state == pdm::PDM_STATE_COMPLETED;
}

// Null with no context or no workflow manager; callers then skip reporting.
WorkflowManager* workflow() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  return ctx ? ctx->workflowManager.get() : nullptr;
}

// A quit was asked: a termination signal, the context going, or the quit the user confirmed.
// The download that runs then is abandoned, so that the run reaches its end, which removes its
// temporary folder and what the download left there; a run killed while it waited for the
// download would leave them in /tmp. Each poll also lets the workflow take the user's cancel and
// quit answers when the download holds its step (the feed's download does).
bool quitAsked() {
  // A pending termination signal counts even when there is no context.
  if (app::TerminationRequest::signal() != 0) return true;
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  if (!ctx) return false;
  if (ctx->shuttingDown) return true;
  WorkflowManager* wm = ctx->workflowManager.get();
  if (!wm) return false;
  // serviceQuitWhileWaiting runs on every poll that gets this far; the UI action is read only when
  // it returns false.
  return wm->serviceQuitWhileWaiting() || wm->getWorkflowData().uiAction == kUIActionQuit;
}

void reportError(int32_t installerError, bool retryable) {
  // Nothing is reported when there is no workflow manager; retryable comes from the manager's
  // error info.
  if (WorkflowManager* wm = workflow()) wm->setWorkflowError(installerError, retryable);
}

// Initialisation or start refused: nothing ran, and nothing is retried.
void reportRefused(const char* message, const char* description) {
  // Logged even without a workflow manager, which then gets no error.
  qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "%s", message);
  if (WorkflowManager* wm = workflow()) {
    wm->setErrorDescription(description);
    wm->setWorkflowError(kErrorGeneral, false);
  }
}

// The query pairs, ordered by key; pairs with equal keys keep the order in which they were added.
std::multimap<std::string, std::string> packageServiceQuery() {
  // Keys sort as name, osVersion, platform, version, so the URL reads name=Lumora&name=LUBOSK,
  // then name=DAVAZ when enabled, then osVersion, platform and version.
  std::multimap<std::string, std::string> query;
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  query.emplace("name", "Lumora");
  query.emplace("name", "LUBOSK");
  if (ctx && ctx->featuresData && ctx->featuresData->enableLct) query.emplace("name", "DAVAZ");
  query.emplace("platform", getPlatformName());
  OSVersion version;
  std::string osVersion;
  // osVersion is left out when the version cannot be read or turns into an empty string.
  if (GetCurrentOSVersion(version)) GetOSVersionStringFromOSVersion(version, osVersion);
  if (!osVersion.empty()) query.emplace("osVersion", osVersion);
  if (ctx && !ctx->selfUpdateVersion.empty()) query.emplace("version", ctx->selfUpdateVersion);
  return query;
}

}  // namespace

PdmFacadeCalls realPdmFacade() {
  // Aggregate initialisation, so this order has to follow the declaration order of PdmFacadeCalls'
  // members.
  return {&pdm::createPdmInstance, &pdm::initPdmInstance, &pdm::runPdmInstance,
          &pdm::getPdmStatus,      &pdm::getPdmErrorInfo, &pdm::destroyPdmInstance};
}

// One download-manager instance, destroyed when the object goes.
class AssetDownloader::Instance {
 public:
  explicit Instance(const PdmFacadeCalls& facade) : facade_(facade) { facade_.create(&handle_); }
  // Runs on every return from the download methods, refused, abandoned or polled, so each one
  // releases its handle.
  ~Instance() { facade_.destroy(&handle_); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  pdm::PdmInstance** handle() { return &handle_; }

 private:
  // Refers to the owning AssetDownloader's facade_, so an Instance must not outlive that object.
  const PdmFacadeCalls& facade_;
  pdm::PdmInstance* handle_ = nullptr;
};

AssetDownloader::AssetDownloader(PdmFacadeCalls facade) : facade_(std::move(facade)) {}

// Base URL from the config XML, empty without a context; "?" goes before the first pair and "&"
// before each later one.
std::string AssetDownloader::getPackageServiceUrl() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  std::string url = ctx ? ctx->configXml.getPackageServiceUrl() : std::string();
  bool first = true;
  for (const auto& [key, value] : packageServiceQuery()) {
    // Encoded, so that a value given by a server (the self-update version) cannot add pairs.
    std::string encoded = value;
    // A value that fails to encode is sent empty, with its key kept.
    if (!StringUtils::urlEncode(encoded)) encoded.clear();
    url += (first ? "?" : "&") + key + "=" + encoded;
    first = false;
  }
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, kMsgServiceUrl, compat::addressForLog(url).c_str());
  return url;
}

void AssetDownloader::setProxyPreferences(pdm::PdmInitBlock& block) {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  // The block keeps its default proxy settings unless a user name is set.
  if (!ctx || ctx->proxyUserName.empty()) return;
  block.preferences.proxyUserName = ctx->proxyUserName;
  block.preferences.proxyPassword = ctx->proxyPassword;
}

// kRefused after a failed init or start, already reported; kAbandoned on a quit, with nothing
// reported and state untouched; kPolled at an end state, with state and error set.
AssetDownloader::RunEnd AssetDownloader::runInstance(Instance& instance, const pdm::PdmInitBlock& block,
                                                     pdm::PdmErrorInfo& error, int32_t& state) {
  if (facade_.init(instance.handle(), &block) != 0) {
    reportRefused(kMsgInitFailed, kDescInitFailed);
    return RunEnd::kRefused;
  }
  if (facade_.run(instance.handle()) != 0) {
    reportRefused(kMsgRunFailed, kDescRunFailed);
    return RunEnd::kRefused;
  }
  pdm::PdmStatus status;
  // The status is read before the first check, so a download already at an end state leaves after
  // one sleep.
  do {
    facade_.getStatus(instance.handle(), &status);
    facade_.getError(instance.handle(), &error);
    // The quit is checked only while no end state is reached; a finished download keeps its result
    // even when a quit is asked.
    if (!isEndState(status.state) && quitAsked()) {
      qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "%s", kMsgAbandoned);
      return RunEnd::kAbandoned;
    }
    compat::sleepMs(kPollIntervalMs);
  } while (!isEndState(status.state));
  // Read again after the last sleep, so the error returned is the one current at the end state.
  facade_.getError(instance.handle(), &error);
  state = status.state;
  return RunEnd::kPolled;
}

bool AssetDownloader::downloadApplicationsXml(std::string& path) {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  // Without a context the folder is empty and path is just the file name.
  const std::string folder = ctx ? ctx->getTempExtractionPath() : std::string();
  path = folder;
  FileUtils::appendPathComponent(path, kApplicationsXml);
  // Any earlier applications.xml at path is deleted before the download starts.
  FileUtils::deleteFile(path);

  // The logger is a shared singleton, so it is set again before each download.
  pdm::PdmLogger::getInstance().set(ctx ? ctx->logger.get() : nullptr, kClientName);
  pdm::PdmInitBlock block;
  block.params.operationType = pdm::PDM_OPERATION_SINGLE_FILE;
  block.params.initiatorUrl = getPackageServiceUrl();
  block.params.operationLocation = folder;
  block.params.targetFileName = kApplicationsXml;
  block.params.validateSignature = false;
  // The manager hands status records to intercept below.
  block.params.intercept = this;
  block.preferences.singleStreamDownload = true;
  setProxyPreferences(block);

  Instance instance(facade_);
  pdm::PdmErrorInfo error(pdm::PDM_ERROR_NONE, true, "");
  int32_t state = 0;
  // Refused and abandoned runs both give false; only the refused one has reported an error.
  if (runInstance(instance, block, error, state) != RunEnd::kPolled) return false;
  // Success is judged by the error code alone, whatever the end state.
  if (error.errorCode == pdm::PDM_ERROR_NONE) return true;
  reportError(mapPdmError(error.errorCode), error.userRetryable);
  return false;
}

// The retry passes retried as true, so the recursion is at most one level deep.
bool AssetDownloader::downloadAsset(const std::string& manifestUrl, const std::string& folder, bool retried) {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  pdm::PdmLogger::getInstance().set(ctx ? ctx->logger.get() : nullptr, kClientName);
  pdm::PdmInitBlock block;
  block.params.operationType = pdm::PDM_OPERATION_PACKAGE;
  block.params.initiatorUrl = manifestUrl;
  block.params.operationLocation = folder;
  block.params.validateSignature = false;
  block.params.intercept = this;
  // The first attempt uses single-stream and velmo download; the retry turns both off.
  block.preferences.singleStreamDownload = !retried;
  block.preferences.velmoDownload = !retried;
  setProxyPreferences(block);

  // The first attempt's instance, already stopped, stays until a retry has returned.
  Instance instance(facade_);
  pdm::PdmErrorInfo error(pdm::PDM_ERROR_NONE, true, "");
  int32_t state = 0;
  if (runInstance(instance, block, error, state) != RunEnd::kPolled) return false;
  // The end state only picks the log message and its level.
  switch (state) {
    case pdm::PDM_STATE_PAUSED_WITH_ERROR:
      qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, kMsgPaused, error.errorCode);
      break;
    case pdm::PDM_STATE_FATAL:
      qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, kMsgFatal, error.errorCode);
      break;
    default:
      qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, kMsgCompleted, error.errorCode);
      break;
  }
  if (error.errorCode == pdm::PDM_ERROR_NONE) return true;

  const int32_t installerError = mapPdmError(error.errorCode);
  // For example -190 maps to kErrorDownloadFileHandling and is retried once, while -50 maps to
  // kErrorNetworkUnavailable and is reported at once.
  if (!retried && isRetried(installerError)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, kMsgRetry, installerError);
    // The retry's result is returned as it is; the retry itself reports any error it ends with.
    return downloadAsset(manifestUrl, folder, true);
  }
  reportError(installerError, error.userRetryable);
  return false;
}

int32_t AssetDownloader::mapPdmError(int32_t pdmError) {
  // Linear search of the table: -45 gives kErrorServerUnresponsive, while -1, not listed, falls
  // through to kErrorDownload.
  for (const auto& [from, to] : kPdmErrorTable)
    if (from == pdmError) return to;
  return kErrorDownload;
}

int32_t AssetDownloader::intercept(int32_t* kind, void* record, uint32_t size) {
  // Only status records at least as large as PdmStatus are read; other kinds are ignored, and
  // every call returns 0.
  if (kind && *kind == pdm::PDM_INTERCEPT_STATUS && record && size >= sizeof(pdm::PdmStatus)) {
    const auto* status = static_cast<const pdm::PdmStatus*>(record);
    std::printf("Progress of PDM is %d\n", status->progressPercent);
    // Flushed so each progress line appears on stdout as soon as it is printed.
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace install
