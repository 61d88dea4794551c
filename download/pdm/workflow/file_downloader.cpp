/*
 * Runs one engine file download at a time as a state machine that the workflow advances by calling
 * step(). The stages go from nothing open to created, initialised, ready and downloading. Engine
 * events arrive through onEvent, which checks segments against the validator, passes written
 * segment indices to the extraction and moves the atomic state to complete or to an error state;
 * step() then reports that state. The engine library reference is shared and guarded by a mutex:
 * setDownload opens it and counts the downloader as a user, and the destructor closes it when the
 * last user goes.
 */
#include "download/pdm/workflow/file_downloader.h"

#include <algorithm>

#include "download/engine/records/dle_error_info.h"
#include "download/engine/records/download_events.h"
#include "download/engine/records/engine_error.h"
#include "download/engine/records/segment_event.h"
#include "download/engine/settings/file_download_settings.h"
#include "download/pdm/extract/file_extract_manager.h"
#include "download/pdm/pdm_logger.h"
#include "foundation/threads/mutex.h"
#include "foundation/validation/validator_base.h"

namespace orvix::PackageDownloadManager {

namespace {

// The engine library reference and the number of file downloaders using it.
ZUVUUtils::Mutex gLibLock("PDMWorkflowManager::FileDownloader::zureLibRef");
zure::DleLibRef gLibRef = nullptr;
int32_t gLibUsers = 0;

constexpr int32_t kEventRejected = -7;
constexpr int32_t kSegmentSizeMismatch = -3;
constexpr int32_t kSegmentInvalid = -5;
// The error kept when no engine download could be created to ask.
constexpr int32_t kNoHandleErrorType = -1;

}  // namespace

FileDownloader::FileDownloader() = default;

// The engine download is closed before the shared library reference may be closed beneath it.
FileDownloader::~FileDownloader() {
  close();
  ZUVUUtils::MutexLocker guard(&gLibLock);
  // Only a downloader that counted itself in setDownload gives its count back, so the count falls
  // once per user.
  if (countedAsUser_ && --gLibUsers == 0) {
    zure::closeLibRef(&gLibRef);
    gLibRef = nullptr;
  }
}

zure::DleLibRef FileDownloader::libraryReference() {
  ZUVUUtils::MutexLocker guard(&gLibLock);
  return gLibRef;
}

bool FileDownloader::setDownload(const std::string& url, const std::string& targetFolder,
                                 const std::string& fileName, const std::string& headCallUrl) {
  input_.serverFullPath = url;
  input_.targetFolder = targetFolder;
  input_.targetFileName = fileName;
  input_.serverFullPathForHeadCall = headCallUrl;
  ZUVUUtils::MutexLocker guard(&gLibLock);
  if (!gLibRef) {
    const int32_t result = zure::initLibRef(&gLibRef);
    // On any other result the library stays unopened and this downloader is not counted.
    if (result != 0 && result != 30) return false;
  }
  // Repeated setDownload calls on one downloader count it only once, matching the destructor's
  // single decrement.
  if (!countedAsUser_) {
    countedAsUser_ = true;
    ++gLibUsers;
  }
  return true;
}

void FileDownloader::setPreferences(const zure::DownloadPreferences& preferences) { preferences_ = preferences; }

void FileDownloader::setValidator(ValidatorBase* validator) {
  if (validator == validator_) return;
  validator_ = validator;
  // A null validator keeps whatever segment size the preferences last held.
  if (validator_) preferences_.segmentSize = validator_->getSegmentSize();
}

void FileDownloader::keepEngineError() {
  zure::DleErrorInfo error;
  // Without an engine handle the default-constructed error record is kept.
  if (handle_) zure::getFileDownloaderError(handle_, error);
  errorType_ = error.errorType;
  extendedErrorCode_ = error.errorCode;
  userRetryable_ = error.userRetryable;
}

bool FileDownloader::prepare() {
  // Each stage moves the state on and falls through to the next, so one call can go from nothing
  // open to ready. On a failure the state stays put, and the next call resumes at the stage that
  // failed.
  if (state_ == FD_NOTHING_OPEN) {
    zure::DleLibRef ref = libraryReference();
    const int32_t result = zure::createFileDownloader(ref, &handle_);
    // The create call's result becomes the extended code, with the no-handle error type, and the
    // failure is marked retryable.
    if (result != 0 || !handle_) {
      errorType_ = kNoHandleErrorType;
      extendedErrorCode_ = result;
      userRetryable_ = true;
      return false;
    }
    state_ = FD_CREATED;
  }
  if (state_ == FD_CREATED) {
    if (validator_) {
      const uint64_t wanted = validator_->getSegmentSize();
      // This failure is fatal and leaves the state at created.
      if (zure::clampSegmentSize(wanted) != wanted) {
        // The engine would cut other segments than the hashes describe: every segment would be
        // rejected and fetched again until the engine gives up.
        pdmError(kTagWorkflowManager, "Segment size %llu of the validation data cannot be downloaded in segments",
                 static_cast<unsigned long long>(wanted));
        extendedErrorCode_ = zure::ENGINE_CODE_SEGMENT_SIZE_REJECTED;
        userRetryable_ = false;
        errorType_ = zure::DLE_ERROR_SEGMENT_VALIDATION;
        return false;
      }
    }
    input_.resumable = true;
    input_.preferences = preferences_;
    for (int32_t kind : {zure::EVENT_PROGRESS, zure::EVENT_SEGMENT_DOWNLOADED, zure::EVENT_SEGMENT_WRITTEN,
                         zure::EVENT_ERROR})
      zure::addFileDownloaderIntercept(handle_, kind, this);
    if (zure::initFileDownloader(handle_, input_) != 0) {
      keepEngineError();
      return false;
    }
    state_ = FD_INITIALISED;
  }
  if (state_ == FD_INITIALISED) {
    // Single-stream downloads skip the size request, so expectedSize_ keeps what setExpectedSize
    // gave. If that was 0, progress stays 0.
    if (!preferences_.singleStreamDownload) {
      uint64_t size = 0;
      bool ranges = false;
      if (zure::getRemoteFileInfo(handle_, size, ranges) != 0) {
        keepEngineError();
        return false;
      }
      expectedSize_ = size;
    }
    state_ = FD_READY;
  }
  // run() requires this flag, so a download that was never prepared cannot be started.
  started_ = true;
  return true;
}

bool FileDownloader::run() {
  if (!started_) return false;
  if (zure::startFileDownloader(handle_) != 0) {
    keepEngineError();
    return false;
  }
  state_ = FD_DOWNLOADING;
  return true;
}

int32_t FileDownloader::step() {
  // While downloading, the default branch keeps returning continue until onEvent moves the state
  // to complete or to an error state.
  switch (state_.load()) {
    case FD_NOTHING_OPEN:
    case FD_CREATED:
    case FD_INITIALISED:
      return prepare() ? FD_STEP_CONTINUE : FD_STEP_FAILED;
    case FD_READY:
      return run() ? FD_STEP_CONTINUE : FD_STEP_FAILED;
    case FD_RETRYABLE_ERROR:
    case FD_FATAL_ERROR:
      pdmWarn(kTagPdm, "Manifest file could not be downloaded");
      return FD_STEP_FAILED;
    case FD_COMPLETE:
      pdmTrace("Download Complete for the file");
      return FD_STEP_COMPLETE;
    default:
      return FD_STEP_CONTINUE;
  }
}

float FileDownloader::progressPercent() const {
  const uint64_t expected = expectedSize_.load();
  // Example: an expected size of 200 with 50 bytes on disk gives 25.0. A negative count counts as
  // 0, and a count above the expected size is capped at 100.
  if (!started_ || expected == 0) return 0.0f;
  const int64_t count = downloaded_.load();
  const uint64_t downloaded = std::min(count > 0 ? static_cast<uint64_t>(count) : 0, expected);
  return static_cast<float>(downloaded) * 100.0f / static_cast<float>(expected);
}

bool FileDownloader::close() {
  // A downloader that was created but never started still passes this check, because its state is
  // no longer nothing open.
  if (!started_ && state_ == FD_NOTHING_OPEN) return false;
  if (handle_) {
    zure::stopFileDownloader(handle_);
    zure::closeFileDownloader(&handle_);
  }
  // The state is reset so the next step() starts again by creating an engine download.
  handle_ = nullptr;
  started_ = false;
  state_ = FD_NOTHING_OPEN;
  expectedSize_ = 0;
  // The next file starts from nothing: the count of this one must not show as its progress.
  downloaded_ = 0;
  return true;
}

int32_t FileDownloader::onEvent(int32_t kind, void* data, uint32_t size) {
  // A missing payload is refused for every event kind.
  if (!data || size == 0) return kEventRejected;
  switch (kind) {
    case zure::EVENT_SEGMENT_DOWNLOADED: {
      if (!validator_) return 0;
      auto* segment = static_cast<zure::SegmentEventData*>(data);
      const auto index = static_cast<int32_t>(segment->index);
      // The event's size is the number of bytes the buffer really holds.
      const uint32_t bytes = size;
      if (!validator_->isSegmentSizeValid(bytes, index)) {
        pdmError(kTagWorkflowManager, "Segment %d of size %d does not match requiredSize", index,
                 static_cast<int32_t>(bytes));
        // A negative result rejects the segment, and the engine fetches it again.
        return kSegmentSizeMismatch;
      }
      if (!validator_->isSegmentValid(segment->buffer, bytes, index)) {
        pdmError(kTagWorkflowManager, "Segment %d of size %d is Invalid", index, static_cast<int32_t>(bytes));
        return kSegmentInvalid;
      }
      return 0;
    }
    case zure::EVENT_SEGMENT_WRITTEN:
      // Written-segment events are ignored when no overlapped extraction is attached.
      if (extractionManager_)
        extractionManager_->onSegmentWritten(static_cast<int32_t>(static_cast<zure::SegmentEventData*>(data)->index));
      return 0;
    case zure::EVENT_ERROR: {
      const auto* error = static_cast<const zure::DleErrorInfo*>(data);
      // The error fields are kept for the workflow to map and record once step() has reported the
      // failure.
      errorType_ = error->errorType;
      extendedErrorCode_ = error->errorCode;
      userRetryable_ = error->userRetryable;
      if (error->userRetryable) {
        pdmWarn(kTagWorkflowManager,
                "A user retryable error has occured while downloading the file. errotType = %d extendedErrorCode = %d",
                error->errorType, static_cast<int32_t>(error->errorCode));
        state_ = FD_RETRYABLE_ERROR;
      } else {
        pdmError(kTagWorkflowManager, "Fatal error has occured. errotType = %d extendedErrorCode = %d",
                 error->errorType, static_cast<int32_t>(error->errorCode));
        state_ = FD_FATAL_ERROR;
      }
      return 0;
    }
    case zure::EVENT_PROGRESS: {
      const auto* progress = static_cast<const zure::DownloadProgress*>(data);
      // The byte count feeds progressPercent. A complete status moves the state to complete, which
      // the next step() reports.
      downloaded_ = progress->bytesOnDisk;
      if (progress->status == zure::STATUS_COMPLETE) state_ = FD_COMPLETE;
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace orvix::PackageDownloadManager
