/*
 * Runs one download operation per instance on a manager thread. init validates and stores the
 * parameters; run builds the state sequence, prepares the working folder and starts the thread,
 * which executes one step every 100 ms under lock until the sequence ends or an end state is set.
 * cancel, statusCopy and errorCopy take the same lock, which the thread releases while sleeping.
 */
#include "download/pdm/pdm_instance.h"

#include "compat/platform/clock.h"
#include "download/pdm/assets/asset_base.h"
#include "download/pdm/extract/file_extract_manager.h"
#include "download/pdm/pdm_logger.h"
#include "download/pdm/workflow/pdm_workflow_manager.h"
#include "foundation/crypto/crypt_utils.h"
#include "foundation/files/file_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/validation/validator_base.h"

namespace orvix::PackageDownloadManager {

namespace {

constexpr int64_t kStepMs = 100;

// run is accepted only from these states, and the manager thread returns as soon as it sees one.
bool isEndState(int32_t state) {
  return state == PDM_STATE_FATAL || state == PDM_STATE_IDLE || state == PDM_STATE_COMPLETED;
}

// The text after the last "/" of a URL (the whole text without one).
std::string lastComponent(const std::string& url) {
  // For a/b/c.zip this gives c.zip; a trailing slash gives an empty text.
  const size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace

PdmInstance::PdmInstance() : extractManager(std::make_unique<FileExtractManager>()) {
  fileDownloader.setExtractionManager(extractManager.get());
}

PdmInstance::~PdmInstance() {
  // cancel sets IDLE, so the manager thread meets an end state at its next step and returns.
  cancel();
  // The extraction threads go first: they report to the file downloader's manager.
  fileDownloader.setExtractionManager(nullptr);
  extractManager.reset();
  pdmTrace("Workflow closed, waiting for manager thread.");
  int joinError = 0;
  // The warning is logged both when no thread was started and when the join itself fails.
  if (!threadStarted_ || !thread_.join(&joinError)) pdmWarn("", "Failed to wait for the thread. Error Code : %d", joinError);
  threadStarted_ = false;
  fileDownloader.close();
  // Only package operations own their GUID temporary folder; other types work in the client's
  // operation location, which is kept.
  if (params.operationType == PDM_OPERATION_PACKAGE && !workingFolder.empty())
    FileUtils::deleteDirectory(workingFolder, true, PdmLogger::getInstance().get(), false, true);
  validator.reset();
  asset.reset();
}

int32_t PdmInstance::init(const PdmInitBlock& block) {
  ZUVUUtils::MutexLocker guard(&lock);
  const PdmInitParams& in = block.params;
  const bool dataType = in.operationType == PDM_OPERATION_PACKAGE_DATA ||
                        in.operationType == PDM_OPERATION_OVERLAPPED_EXTRACT;
  if (in.initiatorUrl.empty() && !dataType) {
    pdmError(kTagPdm, "Failed to Init PDM instance as the initiator URL is empty");
    return PDM_INVALID_PARAMS;
  }
  if (in.operationLocation.empty()) {
    pdmError(kTagPdm, "Failed to Init PDM instance as the operation URL is empty");
    return PDM_INVALID_PARAMS;
  }
  if (dataType && in.initiatorData.empty()) {
    pdmError(kTagPdm, "Failed to Init PDM instance as the initiator data is empty");
    return PDM_INVALID_PARAMS;
  }
  // Parameters are stored only after every check passed; a failed init leaves earlier values and
  // initialised as they were.
  params = in;
  preferences = block.preferences;
  initialised = true;
  return PDM_OK;
}

void PdmInstance::setState(int32_t state) {
  state_ = state;
  status.state = state;
}

int32_t PdmInstance::run() {
  ZUVUUtils::MutexLocker guard(&lock);
  if (!initialised) return PDM_NOT_INITIALISED;
  if (!isEndState(state_)) {
    pdmInfo("PDM is either running already or closed");
    return PDM_RUN_REFUSED;
  }
  // A generation failure returns before any state or folder changes.
  if (!generator.generate(this)) {
    pdmError(kTagPdm, "Failed to generate workflow");
    return PDM_RUN_FAILED;
  }
  if (threadStarted_) {
    // The earlier run's thread has seen its end state; it needs the lock to leave.
    lock.unlock();
    // The lock is released for the join, since the old thread takes it once more before it can see
    // its end state and return.
    thread_.join();
    lock.lock();
    threadStarted_ = false;
  }
  setUpWorkingFolder();
  // Running from here on, so that a second run is refused before the thread sets it too.
  setState(PDM_STATE_RUNNING);
  if (!thread_.create(&PdmInstance::managerThread, this)) {
    setState(PDM_STATE_IDLE);
    pdmError(kTagPdm, "Could not make manager thread");
    pdmError(kTagPdm, "Failed to run the thread for the workflow");
    return PDM_RUN_FAILED;
  }
  threadStarted_ = true;
  return PDM_OK;
}

void PdmInstance::setUpWorkingFolder() {
  zuvu::Logger* logger = PdmLogger::getInstance().get();
  const size_t slash = params.initiatorUrl.rfind('/');
  // baseUrl is the URL up to its last slash, so a/b/m.xml gives a/b; without a slash the whole URL
  // is kept.
  baseUrl = slash == std::string::npos ? params.initiatorUrl : params.initiatorUrl.substr(0, slash);
  switch (params.operationType) {
    case PDM_OPERATION_PACKAGE: {
      manifestUrl = params.initiatorUrl;
      if (!workingFolder.empty()) return;  // a second run keeps its folder
      std::string folder;
      std::string guid;
      // Each failure below logs and leaves workingFolder empty; run still goes on to start the
      // thread.
      if (!FileUtils::getFolderPath(folder_type::kTmp, folder)) {
        pdmError(kTagPdm, "Failed to get temp location for download operations");
        return;
      }
      if (!StringUtils::createGUID(guid)) {
        pdmError(kTagPdm, "Failed to generate GUIDString for download operations");
        return;
      }
      pdmTrace("GUID String generated for download operations is %s", guid.c_str());
      if (!FileUtils::appendPathComponent(folder, guid)) {
        pdmError(kTagPdm, "Failed to append GUID String to temp path");
        return;
      }
      if (!FileUtils::createDirectoryRecursive(folder, logger, false)) {
        pdmError(kTagPdm, "Failed to create directory at %s", folder.c_str());
        return;
      }
      workingFolder = folder;
      return;
    }
    case PDM_OPERATION_SINGLE_FILE: {
      if (!FileUtils::fileExists(params.operationLocation)) {
        pdmTrace("operation location does not exist so making one.");
        if (!FileUtils::createDirectoryRecursive(params.operationLocation, logger, false)) {
          pdmError(kTagPdm, "Filed to create directory at path: %s", params.operationLocation.c_str());
          return;
        }
      }
      fileUrl = params.initiatorUrl;
      headCallUrl = params.headCallUrl;
      workingFolder = params.operationLocation;
      // A URL x/y/f.bin with no target name stores f.bin in the operation location.
      fileName = params.targetFileName.empty() ? lastComponent(fileUrl) : params.targetFileName;
      filePath = workingFolder;
      FileUtils::appendPathComponent(filePath, fileName);
      return;
    }
    case PDM_OPERATION_PACKAGE_DATA:
    case PDM_OPERATION_OVERLAPPED_EXTRACT:
      // Unlike single-file operations, the location is not created here; when it is missing,
      // manifestXml and workingFolder stay as they were.
      if (!FileUtils::fileExists(params.operationLocation)) {
        pdmTrace("operation location does not exist.");
        return;
      }
      manifestXml = params.initiatorData;
      workingFolder = params.operationLocation;
      return;
    default:
      return;
  }
}

void* PdmInstance::managerThread(void* self) {
  ZUVUUtils::setCurrentThreadName("pdm-manager");
  static_cast<PdmInstance*>(self)->runManager();
  return nullptr;
}

bool PdmInstance::sequenceEnded() const { return position >= generator.sequence().size(); }

int32_t PdmInstance::currentState() const { return sequenceEnded() ? -1 : generator.sequence()[position]; }

void PdmInstance::advanceTo(int32_t stateId) {
  const auto& sequence = generator.sequence();
  while (position < sequence.size() && sequence[position] != stateId) ++position;
}

void PdmInstance::runManager() {
  compat::sleepMs(kStepMs);
  ZUVUUtils::MutexLocker guard(&lock);
  PDMWorkflowManager workflow;
  for (;;) {
    if (isEndState(state_)) return;
    // While paused with an error no step runs; the thread keeps sleeping until a cancel or another
    // state change.
    if (state_ != PDM_STATE_PAUSED_WITH_ERROR) {
      if (sequenceEnded()) break;
      workflow.execute(currentState(), this);
    }
    // Released during each pause so cancel, statusCopy and errorCopy are not blocked for the whole
    // operation.
    lock.unlock();
    compat::sleepMs(kStepMs);
    lock.lock();
  }
  // Only a sequence that ran out reaches here; an end state set by cancel or a fatal error returns
  // above with that state kept. Overlapped extraction reports the extractor's outcome instead of
  // COMPLETED.
  if (params.operationType == PDM_OPERATION_OVERLAPPED_EXTRACT)
    setState(extractManager->status() == EXTRACT_FAILED ? PDM_STATE_EXTRACTION_FAILED
                                                         : PDM_STATE_EXTRACTION_COMPLETED);
  else
    setState(PDM_STATE_COMPLETED);
}

int32_t PdmInstance::cancel() {
  ZUVUUtils::MutexLocker guard(&lock);
  if (!initialised) return PDM_NOT_INITIALISED;
  if (state_ == PDM_STATE_COMPLETED || state_ == PDM_STATE_IDLE || state_ == PDM_STATE_FATAL) {
    pdmTrace("PDM is already complete so no need to cancel.");
    return PDM_OK;
  }
  if (sequenceEnded()) {
    pdmTrace("State machine is going to end so no need to handle any client action on that.");
  } else {
    const int32_t current = currentState();
    // Only the download steps have work to interrupt: the downloader is closed and the overlapped
    // extraction asked to stop.
    if (current == DOWNLOAD_ASSET_MANIFEST || current == DOWNLOAD_ASSET_VALIDATION || current == DOWNLOAD_ASSET) {
      fileDownloader.close();
      extractManager->stop();
    }
  }
  // IDLE is an end state, so the manager thread leaves at its next check and a later run is
  // accepted.
  setState(PDM_STATE_IDLE);
  return PDM_OK;
}

PdmStatus PdmInstance::statusCopy() {
  ZUVUUtils::MutexLocker guard(&lock);
  return status;
}

PdmErrorInfo PdmInstance::errorCopy() {
  ZUVUUtils::MutexLocker guard(&lock);
  return error;
}

void PdmInstance::reportProgress(int32_t stateId, int32_t percent, bool done) {
  // Shares of the overall percent: a package gives 5 each to manifest and validation, 70 to the
  // download and 20 to execution; data operations give 5 to validation and 95 to the download; a
  // single file gives all to the download.
  const int32_t value = done ? 100 : percent;
  int32_t share = 0;
  switch (params.operationType) {
    case PDM_OPERATION_PACKAGE:
      // Integer division rounds each share down, so 19 percent of the manifest step adds nothing
      // yet.
      if (stateId == DOWNLOAD_ASSET_MANIFEST || stateId == DOWNLOAD_ASSET_VALIDATION) share = value / 20;
      else if (stateId == DOWNLOAD_ASSET) share = value * 70 / 100;
      else if (stateId == EXECUTE_ASSET) share = value / 5;
      break;
    case PDM_OPERATION_SINGLE_FILE:
      if (stateId == DOWNLOAD_ASSET) share = value;
      break;
    case PDM_OPERATION_PACKAGE_DATA:
    case PDM_OPERATION_OVERLAPPED_EXTRACT:
      if (stateId == DOWNLOAD_ASSET_VALIDATION) share = value / 20;
      else if (stateId == DOWNLOAD_ASSET) share = value * 95 / 100;
      break;
    default:
      break;
  }
  // progressBase holds the full shares of finished steps: after manifest and validation it is 10,
  // so a download at 50 percent gives 10 + 35 = 45.
  const int32_t overall = progressBase + share;
  // Only a rise is stored and sent, so a lower value from a repeated step never moves the percent
  // back.
  if (overall > status.progressPercent) {
    status.progressPercent = overall;
    notifyClient(PDM_INTERCEPT_STATUS);
  }
  if (done) progressBase += share;
}

void PdmInstance::notifyClient(int32_t kind) {
  if (!params.intercept) return;
  int32_t k = kind;
  if (kind == PDM_INTERCEPT_STATUS)
    params.intercept->intercept(&k, &status, sizeof(status));
  else
    params.intercept->intercept(&k, &error, sizeof(error));
}

void PdmInstance::setError(const PdmErrorInfo& record, bool withEngineCodes) {
  // A retryable error pauses the manager loop, which then waits without running steps; any other
  // error is fatal and ends it.
  setState(record.userRetryable ? PDM_STATE_PAUSED_WITH_ERROR : PDM_STATE_FATAL);
  std::string chain = record.errorCodeChain;
  // The engine's extended code is appended under PS before this instance's own code under P.
  if (withEngineCodes) StringUtils::appendCommaSeparatedInt("PS", engineExtendedCode, chain);
  StringUtils::appendCommaSeparatedInt("P", record.errorCode, chain);
  error.errorCode = record.errorCode;
  error.userRetryable = record.userRetryable;
  error.errorCodeChain = chain;
  error.failedDownloadUrl = record.failedDownloadUrl;
  notifyClient(PDM_INTERCEPT_ERROR);
}

int32_t PdmInstance::mapEngineError(int32_t engineErrorType) {
  // Engine codes -100 to -70 all become PDM_ERROR_FILE_EXISTS, the listed codes pass through
  // unchanged, and every other code becomes PDM_ERROR_DOWNLOAD_OTHER.
  switch (engineErrorType) {
    case -100:
      pdmInfo(
          "File already exist. This should not happen because packages is downloaded in new GUID folder and file is "
          "send by client so should not be there already.");
      return PDM_ERROR_FILE_EXISTS;
    case -90:
    case -80:
    case -70:
      return PDM_ERROR_FILE_EXISTS;
    case -60:
    case -50:
    case -45:
    case -30:
    case -20:
    case -15:
    case -10:
    case -8:
    case -4:
      return engineErrorType;
    default:
      return PDM_ERROR_DOWNLOAD_OTHER;
  }
}

void PdmInstance::handleDownloadError() {
  const int32_t engineType = fileDownloader.errorType();
  PdmErrorInfo record(mapEngineError(engineType), fileDownloader.userRetryable(), "");
  // The chain starts with the raw engine type under Z, ahead of what setError appends.
  StringUtils::appendCommaSeparatedInt("Z", engineType, record.errorCodeChain);
  record.failedDownloadUrl = fileDownloader.input().serverFullPath;
  // Stored before setError, which reads it for the PS part of the chain.
  engineExtendedCode = static_cast<int32_t>(fileDownloader.extendedErrorCode());
  setError(record, true);
}

bool PdmInstance::validateAssetSignature(bool skipWhenDisabled) {
  // Skipped only when the caller allows it and the parameters disable signature validation; with
  // skipWhenDisabled false the check always runs.
  if (skipWhenDisabled && !params.validateSignature) return true;
  std::string chain;
  CryptUtils::getCANameChain(filePath, chain);
  if (chain.empty()) return false;
  if (!CryptUtils::isOrvixCertificateChain(chain)) {
    pdmError(kTagSignature, "Vesk Helper: Process certificate didnt match to Orvix certificate!");
    return false;
  }
  return true;
}

}  // namespace orvix::PackageDownloadManager
