/*
 * Implements the shared state of one file download. initialize fills the settings;
 * initializeFileDownload then learns the remote size (retrieveRemoteFileSize) unless a single
 * stream was asked for, fixes the part to fetch (validateFilePart), and either resumes from a meta
 * file whose stored identity matches or rebuilds the output file (restartFromBeginning). Jobs push
 * errors through reportError into a map keyed by type, which the manager drains with
 * takeNextError; that drain and classifyIntoLastError share errorQueueLock_ because both drive
 * backoffPolicy. The download ends with close, then renameToFinalName or gunzipToFinalName, or
 * cleanUpFiles.
 */
#include "download/engine/data/download_global_data.h"

#include <cerrno>
#include <chrono>

#include "compat/platform/clock.h"
#include "download/engine/file/engine_file_utils.h"
#include "download/engine/jobs/job_pool_container.h"
#include "download/engine/log/engine_log.h"
#include "download/engine/net/http_communicator.h"
#include "download/engine/records/file_download_input.h"
#include "download/engine/settings/file_settings_setup.h"
#include "foundation/files/file_utils.h"
#include "foundation/strings/string_utils.h"

namespace zure {
namespace {

using ull = unsigned long long;

// The EVENT_ETAG_INFO text is this prefix followed by the ETag the server sent, which may be
// empty.
constexpr const char* kEtagEventText = "The value of ETAG for the file is ";
// Bounds for retrieveRemoteFileSize: at most five failed attempts, a 100 ms pause after each
// retryable failure, and no further attempt once more than 120 s have passed since the first.
constexpr int kSizeAttempts = 5;
constexpr int64_t kSizeRetryPauseMs = 100;
constexpr int64_t kSizeRetryWindowSeconds = 120;
// Waits before each try to create the output file, and after each failed try to size it.
constexpr int64_t kCreateWaitsMs[] = {0, 500, 1000};
// Pauses after each failed try to size the output file, including the last one, so four failures
// sleep 500+1000+1500+2000 = 5000 ms before giving up.
constexpr int64_t kExtendWaitsMs[] = {500, 1000, 1500, 2000};

// Wall-clock seconds for the ThreadActivity times; the size-retry window uses the steady clock
// instead.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(compat::clock().wallNow().time_since_epoch()).count();
}

}  // namespace

// jobQueues_ is declared before jobPool, so it is built first and the reference binds to a live
// container; the container gets this object.
DownloadGlobalData::DownloadGlobalData()
    : jobQueues_(std::make_unique<JobPoolContainer>(this)), jobPool(*jobQueues_) {}

// Defined here because JobPoolContainer is only forward-declared in the header, and unique_ptr
// needs the complete type to destroy it.
DownloadGlobalData::~DownloadGlobalData() = default;

// Plain concatenation: no separator is inserted, so the folder string must supply it.
std::string DownloadGlobalData::outputPath() const { return settings.targetFolder + settings.tempFileName; }

std::string DownloadGlobalData::metaPath() const { return outputPath() + kQuenorExtension; }

// The record stored in and compared against the meta file; changing any field (for example the
// segment size) makes an existing meta file mismatch and forces a restart. With no ETag entry,
// etag keeps its default.
DownloadIdentity DownloadGlobalData::identity() const {
  DownloadIdentity current;
  auto etag = responseHeaders.find(kEtagHeader);
  if (etag != responseHeaders.end()) current.etag = etag->second;
  current.serverFullPath = settings.serverFullPath;
  current.remoteFileSize = remoteFileSize;
  current.segmentSize = settings.preferences.segmentSize;
  current.downloadLength = downloadLength;
  current.downloadStart = downloadStart;
  return current;
}

// initialized is set only on success, and initializeFileDownload refuses to run until it is.
bool DownloadGlobalData::initialize(const FileDownloadInput& input) {
  DleErrorInfo error;
  if (!initializeFileSettings(input, settings, httpSession, error)) {
    storeLastError(error);
    return false;
  }
  initialized = true;
  return true;
}

// The meta file is closed first so it is not deleted while quenorFile still holds it; a failed
// delete is ignored.
void DownloadGlobalData::deleteMetaFile() {
  quenorFile.close();
  int code = 0;
  deleteFile(metaPath(), code);
}

// The order matters: validateFilePart derives the part from remoteFileSize, and the resume check
// compares identity(), which includes downloadStart and downloadLength, so both must be fixed
// before the meta file is read.
bool DownloadGlobalData::initializeFileDownload() {
  if (!initialized) {
    engineLog(zuvu::LOG_LEVEL_WARN, "DownloadGlobalData::initializeFileDownload : not initialized");
    return false;
  }
  const DownloadPreferences& preferences = settings.preferences;
  // No HEAD request: the size stays 0 and the ETag entry exists but is empty.
  if (preferences.singleStreamDownload) {
    noHeadRequest = true;
    remoteFileSize = 0;
    settings.isSingleStreamFileDownload = true;
    responseHeaders[kEtagHeader] = std::string();
    // Every existing Accept-Encoding header is set to gzip; one is appended only when none was
    // present.
    if (preferences.addCompressionHeader) {
      bool present = false;
      for (HTTPHeader& header : settings.requestHeaders) {
        if (header.headerName() == "Accept-Encoding") {
          header.setHeaderValue("gzip");
          present = true;
        }
      }
      if (!present) settings.requestHeaders.emplace_back("Accept-Encoding", "gzip");
      engineLog(zuvu::LOG_LEVEL_INFO, "Preference: Preference is set for adding compression header");
    }
    engineLog(zuvu::LOG_LEVEL_INFO, "Preference: Client has set the preference for single stream download");
  } else if (!retrieveRemoteFileSize()) {
    return false;
  }
  if (preferences.noRetryOnSpecificHttpErrors) {
    settings.noRetryOnSpecificHttpErrors = true;
    engineLog(zuvu::LOG_LEVEL_INFO, "Preference: Client has set the preference for No Retrial on Specific HTTP Errors");
  }
  // A value of 0 or 60 leaves settings.maxRetryAfter as it was; any other value, such as 30,
  // replaces it.
  if (preferences.maxRetryAfter != 0 && preferences.maxRetryAfter != 60) {
    settings.maxRetryAfter = preferences.maxRetryAfter;
    engineLog(zuvu::LOG_LEVEL_INFO,
              "Preference: Client has set the preference for Max Retrial Value for Retry-After header handling. Val = "
              "%lu",
              static_cast<unsigned long>(preferences.maxRetryAfter));
  }
  if (!validateFilePart()) return false;

  // Reset so cleanUpFiles removes a folder only when this run created it.
  folderCreated = false;
  bool resume = false;
  // Resuming needs a resumable multi-stream download with both files present, and the meta file
  // must open, have a valid header, yield its header map and match identity(); the first failing
  // step logs, and the meta file is deleted before restarting.
  if (settings.resumable && !settings.isSingleStreamFileDownload && fileExists(metaPath()) &&
      fileExists(outputPath())) {
    HeaderMap stored;
    if (!quenorFile.openFile(metaPath())) {
      engineLog(zuvu::LOG_LEVEL_WARN, "failed to init quenor file in write mode.");
    } else if (!quenorFile.isHeaderValid()) {
      engineLog(zuvu::LOG_LEVEL_WARN, "quenor file is not valid. And download should begin from beginning.");
    } else if (!quenorFile.readHeaderMap(stored)) {
      engineLog(zuvu::LOG_LEVEL_WARN, "Failed to get the headers from the quenor file.");
    } else if (!compareHeaderMap(stored, identity())) {
      engineLog(zuvu::LOG_LEVEL_WARN, "Headers are invalid in QUENOR file. The download would resume from start now.");
    } else {
      resume = true;
    }
    if (!resume) deleteMetaFile();
  }
  settings.restartFromBeginning = !resume;
  // On resume the output file is kept as it is; otherwise it is rebuilt before being opened below.
  if (!resume && !restartFromBeginning()) return false;

  if (!outputFile.openFile(outputPath())) {
    classifyIntoLastError(outputFile.getLastError());
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to init the file handle for the output file");
    return false;
  }
  {
    // Reset under progressLock_ because the client may copy the progress record at any time.
    std::lock_guard<std::mutex> guard(progressLock_);
    progress_.bytesOnDisk = 0;
    progress_.status = STATUS_IDLE;
  }
  {
    // Under errorQueueLock_ because takeNextError and classifyIntoLastError drive the same policy
    // under that lock.
    errorQueueLock_.lock();
    backoffPolicy.clearCounters();
    errorQueueLock_.unlock();
  }
  return true;
}

// Makes the target folder when missing (an empty folder string means the output sits at
// tempFileName alone), creates the output file when missing, sizes it to downloadLength and writes
// a fresh meta file.
bool DownloadGlobalData::restartFromBeginning() {
  int code = 0;
  const std::string folder = settings.targetFolder;
  if (!folder.empty() && !directoryExists(folder)) {
    if (!createDirectory(folder, code)) {
      classifyFileSystemError(code, folder);
      engineLog(zuvu::LOG_LEVEL_ERROR, "failed to create a dir - %s on local disk.", folder.c_str());
      return false;
    }
    folderCreated = true;
  }

  const std::string output = outputPath();
  if (!fileExists(output)) {
    bool created = false;
    int attempt = 0;
    // Three tries, waiting 0, 500 and 1000 ms before each, so at most 1.5 s of waiting; the code
    // of the last failure is classified.
    for (int64_t waitMs : kCreateWaitsMs) {
      ++attempt;
      if (waitMs > 0) compat::sleepMs(waitMs);
      if (createLocalFile(output, code)) {
        created = true;
        break;
      }
      engineLog(zuvu::LOG_LEVEL_WARN, "Failed to create a file on local disk at %s. Try count: %d.", output.c_str(),
                attempt);
    }
    if (!created) {
      classifyFileSystemError(code, output);
      engineLog(zuvu::LOG_LEVEL_ERROR, "failed to create a file on local disk at %s.", output.c_str());
      return false;
    }
    // Set only when this call created the file; an existing file is reused and only resized.
    fileCreated = true;
  }

  bool sized = false;
  // The file holds only the part: for a remote size of 1000 with startAddress 100 and
  // bytesToDownload 0, downloadLength is 900 and so is the file.
  for (int64_t waitMs : kExtendWaitsMs) {
    if (setFileSize(output, downloadLength, code)) {
      sized = true;
      break;
    }
    compat::sleepMs(waitMs);
  }
  // The output file is deleted, and lastError is classified from the last setFileSize code.
  if (!sized) {
    classifyFileSystemError(code, output);
    int ignored = 0;
    deleteFile(output, ignored);
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to extend the file size of %s upto %llu.", output.c_str(),
              static_cast<ull>(downloadLength));
    return false;
  }

  // Only for resumable multi-stream downloads, the same condition that allows resuming.
  if (settings.resumable && !settings.isSingleStreamFileDownload) writeFreshMetaFile();
  return true;
}

// Replaces any old meta file, then creates it, opens it, writes the meta information and finally
// the headers with the segment count; each failure logs and stops there.
void DownloadGlobalData::writeFreshMetaFile() {
  // A meta file that cannot be written only costs the ability to resume.
  deleteMetaFile();
  const std::string meta = metaPath();
  int code = 0;
  if (!createLocalFile(meta, code)) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to create a file (%s) on local disk.", meta.c_str());
    return;
  }
  if (!quenorFile.openFile(meta)) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to init quenor file in write mode.");
    return;
  }
  if (!quenorFile.writeQuenorMetaInfoString()) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "Failed to write the meta information in the quenor file");
    return;
  }
  // A zero segment size counts as 1 to avoid dividing by zero; 10 MiB with 4 MiB segments gives 2,
  // since the division truncates.
  const uint64_t segmentSize = settings.preferences.segmentSize ? settings.preferences.segmentSize : 1;
  if (!quenorFile.writeHeaderMap(buildHeaderMap(identity()), downloadLength / segmentSize))
    engineLog(zuvu::LOG_LEVEL_ERROR, "Failed to write the quenor headers in the file");
}

// After one success remoteSizeFetched short-circuits every later call, so the HEAD request is
// never repeated.
bool DownloadGlobalData::retrieveRemoteFileSize() {
  if (remoteSizeFetched) return true;
  HttpCommunicator communicator(&httpSession, &settings);
  communicator.initialize(&httpSession, &settings);
  // A local policy decides only whether to retry, leaving the counters of the file's backoffPolicy
  // untouched; the final failure is classified with the file's policy below.
  BackoffPolicy local;
  const int64_t startMs = compat::steadyMs();
  int attempts = 0;
  for (;;) {
    uint64_t size = 0;
    if (communicator.getRemoteFileSize(size)) {
      remoteFileSize = size;
      std::string etag;
      communicator.getResponseHeaderValue(kEtagHeader, etag);
      responseHeaders[kEtagHeader] = etag;
      std::string text = kEtagEventText + etag;
      send<EVENT_ETAG_INFO>(text);
      remoteSizeFetched = true;
      // A size of 0 forces a single stream; otherwise the byte-range test decides.
      if (size != 0) {
        settings.isSingleStreamFileDownload = !communicator.checkByteRangeAcceptanceByServer(size, false);
        engineLog(zuvu::LOG_LEVEL_TRACE,
                  "Inside retrieveRemoteFileSize. checkByteRangeAcceptanceByServer is completed . Setting "
                  "isSingleStreamFileDownload preference to %d",
                  settings.isSingleStreamFileDownload ? 1 : 0);
      } else {
        engineLog(zuvu::LOG_LEVEL_TRACE, "Zero file size obtained from server. Changing to single stream");
        settings.isSingleStreamFileDownload = true;
      }
      return true;
    }
    ++attempts;
    EngineError error = communicator.getLastError();
    // An error that is not retryable ends the loop at once, with no pause.
    if (local.classifyError(error) != ACTION_RETRY) break;
    engineLog(zuvu::LOG_LEVEL_INFO,
              "some intermittent error while fetching remote file size. Retrying now. Error code is %lld and error "
              "type is %d",
              static_cast<long long>(error.errorCode), error.errorType);
    compat::sleepMs(kSizeRetryPauseMs);
    // The pause comes before this check, so five quick failures stop the loop after five pauses
    // (about 500 ms); slow attempts stop it once more than 120 s have elapsed.
    const int64_t seconds = (compat::steadyMs() - startMs) / 1000;
    if (attempts >= kSizeAttempts || seconds > kSizeRetryWindowSeconds) {
      engineLog(zuvu::LOG_LEVEL_INFO,
                "Retry Count: %d reached for retriving file size and total time taken in seconds is %d", attempts,
                static_cast<int>(seconds));
      break;
    }
  }
  engineLog(zuvu::LOG_LEVEL_TRACE, "failed to retrieve the server file Size");
  classifyIntoLastError(communicator.getLastError());
  return false;
}

// Derives downloadStart and downloadLength from startAddress and bytesToDownload; a
// bytesToDownload of 0 means up to the end of the file.
bool DownloadGlobalData::validateFilePart() {
  const uint64_t start = settings.preferences.startAddress;
  const uint64_t length = settings.preferences.bytesToDownload;
  const uint64_t remote = remoteFileSize;
  engineLog(zuvu::LOG_LEVEL_TRACE, "Validating preference for startAddress=%llu and bytesToDownload=%llu for fileSize=%llu",
            static_cast<ull>(start), static_cast<ull>(length), static_cast<ull>(remote));
  // The whole file; for a single stream by preference the remote size is 0, so downloadLength is 0
  // too.
  if (start == 0 && length == 0) {
    downloadStart = 0;
    downloadLength = remote;
    return true;
  }
  if (!settings.isSingleStreamFileDownload) {
    // For a remote size of 1000 with start 100: length 0 gives a part of 900, length 950 exceeds
    // 900 and is rejected, and any start of 1000 or more is rejected.
    if (start < remote) {
      uint64_t part = length != 0 ? length : remote - start;
      // Written so that a huge length cannot wrap around the sum.
      if (part <= remote - start) {
        downloadStart = start;
        downloadLength = part;
        return true;
      }
    }
    const char* message = "File Part to be downloaded doesn't falls in the range of File size";
    setLastError(DLE_ERROR_INVALID_ARGUMENT, message, 0, true);
    engineLog(zuvu::LOG_LEVEL_TRACE, "%s", message);
    return false;
  }
  // Without byte ranges only the exact whole file passes; when the remote size is 0 this adds
  // nothing to the 0/0 case, so any other request fails.
  if (start == 0 && length == remote) {
    downloadStart = 0;
    downloadLength = length;
    return true;
  }
  const char* message = "File part download is not supported by the server";
  setLastError(DLE_ERROR_PART_NOT_SUPPORTED, message, 0, true);
  engineLog(zuvu::LOG_LEVEL_INFO, "%s", message);
  return false;
}

bool DownloadGlobalData::addDLEIntercept(int32_t kind, IDleIntercept* intercept) {
  if (!intercept) {
    setLastError(DLE_ERROR_INVALID_ARGUMENT, "target object is null", 0, true);
    engineLog(zuvu::LOG_LEVEL_WARN, "DownloadGlobalData::addDLEIntercept : invalid param. intercept is null");
    return false;
  }
  return intercepts_.add(kind, intercept);
}

int32_t DownloadGlobalData::notify(int32_t kind, void* data, uint32_t size) { return intercepts_.notify(kind, data, size); }

// Errors are grouped by type in an ordered map, so takeNextError meets the smallest type first.
void DownloadGlobalData::reportError(const EngineError& error) {
  errorQueueLock_.lock();
  errorQueue_[error.errorType].push_back(error);
  errorQueueLock_.unlock();
}

// Each pass removes a whole type's list, even when a pause or fatal action stops it midway, so the
// rest of that list is dropped. Otherwise the action is that of the list's last error: for {-5:
// [none, none], 3: [retry]} both -5 entries give ACTION_NONE, -5 is erased, and the call returns
// the retry with errorType 3.
int32_t DownloadGlobalData::takeNextError(DleErrorInfo& classified, int32_t& errorType) {
  errorQueueLock_.lock();
  if (errorQueue_.empty()) {
    errorQueueLock_.unlock();
    return ACTION_NONE;
  }
  int32_t action = ACTION_NONE;
  // "No error" entries need nothing done; a steady trickle of them must not keep the errors
  // behind them (in type order) from ever being classified.
  while (action == ACTION_NONE && !errorQueue_.empty()) {
    auto first = errorQueue_.begin();
    errorType = first->first;
    for (const EngineError& error : first->second) {
      action = backoffPolicy.classifyError(error);
      classified = backoffPolicy.getClassifiedError();
      if (action == ACTION_PAUSE || action == ACTION_FATAL) break;
    }
    errorQueue_.erase(first);
  }
  errorQueueLock_.unlock();
  return action;
}

void DownloadGlobalData::dropErrors(int32_t errorType) {
  errorQueueLock_.lock();
  errorQueue_.erase(errorType);
  errorQueueLock_.unlock();
}

int32_t DownloadGlobalData::classifyIntoLastError(const EngineError& error) {
  errorQueueLock_.lock();
  int32_t action = backoffPolicy.classifyError(error);
  storeLastError(backoffPolicy.getClassifiedError());
  errorQueueLock_.unlock();
  return action;
}

// Only these four fields change; the action and the other fields keep their values.
void DownloadGlobalData::setLastError(int32_t type, const std::string& message, int64_t code, bool userRetryable) {
  std::lock_guard<std::mutex> guard(lastErrorLock_);
  lastError_.errorType = type;
  lastError_.message = message;
  lastError_.errorCode = code;
  lastError_.userRetryable = userRetryable;
}

DleErrorInfo DownloadGlobalData::lastError() const {
  std::lock_guard<std::mutex> guard(lastErrorLock_);
  return lastError_;
}

void DownloadGlobalData::storeLastError(const DleErrorInfo& error) {
  std::lock_guard<std::mutex> guard(lastErrorLock_);
  lastError_ = error;
}

void DownloadGlobalData::setLastErrorAction(int32_t action) {
  std::lock_guard<std::mutex> guard(lastErrorLock_);
  lastError_.action = action;
}

// The copy is taken under the lock and the event is sent after it is released, so an intercept can
// call lastError without deadlocking.
void DownloadGlobalData::notifyLastError() {
  DleErrorInfo error = lastError();
  send<EVENT_ERROR>(error);
}

void DownloadGlobalData::classifyFileSystemError(int code, const std::string& path) {
  std::lock_guard<std::mutex> guard(lastErrorLock_);
  BackoffPolicy::classifyFileSystemError(code, lastError_, path);
}

DownloadProgress DownloadGlobalData::progress() const {
  std::lock_guard<std::mutex> guard(progressLock_);
  return progress_;
}

void DownloadGlobalData::addBytesOnDisk(int64_t bytes) {
  std::lock_guard<std::mutex> guard(progressLock_);
  progress_.bytesOnDisk += bytes;
}

void DownloadGlobalData::setBytesOnDisk(int64_t bytes) {
  std::lock_guard<std::mutex> guard(progressLock_);
  progress_.bytesOnDisk = bytes;
}

int32_t DownloadGlobalData::status() const {
  std::lock_guard<std::mutex> guard(progressLock_);
  return progress_.status;
}

void DownloadGlobalData::setStatus(int32_t status) {
  std::lock_guard<std::mutex> guard(progressLock_);
  progress_.status = status;
}

// Clearing invalidates every pointer threadActivity handed out, so this must not run while workers
// hold them.
void DownloadGlobalData::createThreadActivity(int32_t count) {
  activity_.clear();
  for (int32_t id = 0; id < count; ++id) activity_.try_emplace(id);
}

// The pointer stays valid until createThreadActivity clears the map, since map nodes do not move.
ThreadActivity* DownloadGlobalData::threadActivity(int32_t threadId) {
  auto it = activity_.find(threadId);
  return it == activity_.end() ? nullptr : &it->second;
}

// A lastDataTime of 0 marks a job that has received no data yet.
void DownloadGlobalData::jobStarted(int32_t threadId) {
  if (ThreadActivity* record = threadActivity(threadId)) {
    record->jobStartTime = nowSeconds();
    record->lastDataTime = 0;
    record->active = true;
  }
}

void DownloadGlobalData::dataReceived(int32_t threadId) {
  if (ThreadActivity* record = threadActivity(threadId)) record->lastDataTime = nowSeconds();
}

void DownloadGlobalData::jobEnded(int32_t threadId) {
  if (ThreadActivity* record = threadActivity(threadId)) {
    record->jobEndTime = nowSeconds();
    record->active = false;
  }
}

void DownloadGlobalData::addReceivedBytes(int32_t threadId, int64_t count) {
  if (ThreadActivity* record = threadActivity(threadId)) record->bytesReceived += count;
  // In the shown code noHeadRequest is set only by the single-stream preference.
  if (noHeadRequest) return;
  errorQueueLock_.lock();
  backoffPolicy.resetIntermittentCounters();
  errorQueueLock_.unlock();
}

void DownloadGlobalData::clearProgressForSingleStream() {
  if (settings.isSingleStreamFileDownload) setBytesOnDisk(0);
}

void DownloadGlobalData::refreshSession() { httpSession.refresh(); }

bool DownloadGlobalData::close() {
  outputFile.closeFile();
  quenorFile.close();
  // The jobs point into the segments, so they go first.
  jobPool.clear();
  segmentPool.clearSegmentPool();
  // initializeFileDownload then refuses until initialize succeeds again.
  initialized = false;
  return true;
}

// A folder this download created is removed and nothing else is touched; otherwise the output file
// goes only if this download created it, while the meta file is always deleted.
void DownloadGlobalData::cleanUpFiles() {
  int code = 0;
  if (folderCreated) {
    if (!removeDirectory(settings.targetFolder, code))
      engineLog(zuvu::LOG_LEVEL_ERROR, "failed to clean up the created output directory - %s",
                settings.targetFolder.c_str());
    return;
  }
  engineLog(zuvu::LOG_LEVEL_TRACE, "cleaning the output file");
  if (fileCreated && !deleteFile(outputPath(), code))
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to delete the output file - %s", outputPath().c_str());
  quenorFile.close();
  if (!deleteFile(metaPath(), code)) engineLog(zuvu::LOG_LEVEL_WARN, "[WARN] failed to delete the quenor file");
}

bool DownloadGlobalData::renameToFinalName(const std::string& newName) {
  const std::string source = outputPath();
  const std::string destination = settings.targetFolder + (newName.empty() ? settings.fileName : newName);
  // A taken name sets lastError with ACTION_PAUSE and moves nothing.
  if (fileExists(destination)) {
    setLastError(DLE_ERROR_NAME_TAKEN, "Failed to rename the file as there is already another file with that name present",
                 0, true);
    setLastErrorAction(ACTION_PAUSE);
    return false;
  }
  // With tailFirst the name check still runs, but the file stays where it is.
  if (settings.preferences.tailFirst) return true;
  int code = 0;
  if (renameFile(destination, source, code)) return true;
  // When the file rename fails a directory rename is tried; if both fail, the code of the file
  // rename is classified.
  if (FileUtils::renameDirectory(source, destination)) return true;
  engineLog(zuvu::LOG_LEVEL_ERROR, "Failed to rename file %s to %s with error code %lu.", source.c_str(),
            destination.c_str(), static_cast<unsigned long>(code));
  classifyFileSystemError(code, destination);
  return false;
}

bool DownloadGlobalData::gunzipToFinalName(const std::string& newName) {
  const std::string source = outputPath();
  const std::string destination = settings.targetFolder + (newName.empty() ? settings.fileName : newName);
  int code = 0;
  // A taken name also deletes the packed file.
  if (fileExists(destination)) {
    setLastError(DLE_ERROR_NAME_TAKEN, "Failed to unzip the file as there is already another file with that name present",
                 0, true);
    setLastErrorAction(ACTION_PAUSE);
    deleteFile(source, code);
    return false;
  }
  std::string packed;
  std::string unpacked;
  bool read = false;
  {
    SegmentFileHandler file;
    // The whole packed file is read into memory, and the handler closes at the end of the block
    // before the source is deleted.
    read = file.openFile(source) && file.readToEnd(0, packed);
  }
  bool unzipped = read && StringUtils::gunzipString(packed, unpacked);
  if (unzipped) {
    engineLog(zuvu::LOG_LEVEL_INFO, "successfully unzipped the gzip response");
  } else {
    engineLog(zuvu::LOG_LEVEL_ERROR, "Failed in Unzipping the gzipped http response");
  }
  // The packed file goes only once its content is safe under the final name.
  bool written = unzipped && writeDataToFile(destination, unpacked);
  if (unzipped && !written) {
    // Classified from errno as writeDataToFile leaves it, and the packed file is kept.
    classifyFileSystemError(errno, destination);
    return false;
  }
  // Reached on success, and also when reading or unpacking failed; then the packed file is deleted
  // and false is returned without this function setting lastError.
  deleteFile(source, code);
  return unzipped;
}

}  // namespace zure
