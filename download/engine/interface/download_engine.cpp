/*
 * Implements the engine's C-style entry points. A library reference is an empty token whose
 * creation and release open and close the shared engine log. A downloader handle owns one
 * FileDownloadManager. Every handle call checks only for a null handle and otherwise returns the
 * manager's result unchanged, so states and error codes come from the manager. closeFileDownloader
 * stops the manager before deleting the handle.
 */
#include "download/engine/interface/download_engine.h"

#include <new>

#include "download/engine/interface/engine_log_file.h"
#include "download/engine/log/engine_log.h"
#include "download/engine/manager/file_download_manager.h"
#include "download/engine/records/dle_result.h"

namespace zure {

// Holds no state; createFileDownloader only checks its address for null.
struct DleLibrary {};

struct FileDownloaderHandle {
  FileDownloadManager manager;
};

// The log is opened and both banners are written before the slot is checked, so a call returning
// DLE_INVALID_ARGUMENT or DLE_ALREADY still leaves the log open.
int32_t initLibRef(DleLibRef* slot) {
  openEngineLog();
  engineLog(zuvu::LOG_LEVEL_INFO, "*******************start of Download****************");
  engineLog(zuvu::LOG_LEVEL_INFO, "Zure Version is %s", kZureVersion);
  if (!slot) return DLE_INVALID_ARGUMENT;
  if (*slot) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "lib ref already initialized");
    return DLE_ALREADY;
  }
  *slot = new DleLibrary;
  return DLE_SUCCESS;
}

// The end banner is written and the shared log is closed before the slot is checked, whatever the
// result turns out to be.
int32_t closeLibRef(DleLibRef* slot) {
  engineLog(zuvu::LOG_LEVEL_INFO, "*******************End****************\n\n");
  closeEngineLog();
  if (!slot || !*slot) return DLE_INVALID_ARGUMENT;
  delete *slot;
  *slot = nullptr;
  return DLE_SUCCESS;
}

int32_t createFileDownloader(DleLibRef ref, DleHandle* slot) {
  if (!ref || !slot) {
    engineLog(zuvu::LOG_LEVEL_WARN, "createFileDownloader: invalid param");
    return DLE_INVALID_ARGUMENT;
  }
  if (*slot) return DLE_ALREADY;
  *slot = new (std::nothrow) FileDownloaderHandle;
  if (!*slot) {
    engineLog(zuvu::LOG_LEVEL_WARN, "failed to create file downloader");
    return DLE_FAILURE;
  }
  return DLE_SUCCESS;
}

int32_t closeFileDownloader(DleHandle* slot) {
  if (!slot || !*slot) {
    engineLog(zuvu::LOG_LEVEL_WARN, "closeFileDownloader: invalid param");
    return DLE_INVALID_ARGUMENT;
  }
  // Stop runs while the manager still exists; its result is returned after the handle is freed and
  // the slot emptied.
  const int32_t result = (*slot)->manager.stop();
  delete *slot;
  *slot = nullptr;
  return result;
}

int32_t addFileDownloaderIntercept(DleHandle handle, int32_t kind, IDleIntercept* intercept) {
  if (!handle) return DLE_INVALID_ARGUMENT;
  return handle->manager.addIntercept(kind, intercept);
}

int32_t initFileDownloader(DleHandle handle, const FileDownloadInput& input) {
  if (!handle) return DLE_INVALID_ARGUMENT;
  return handle->manager.init(input);
}

int32_t getRemoteFileInfo(DleHandle handle, uint64_t& fileSize, bool& rangeSupport) {
  if (!handle) return DLE_INVALID_ARGUMENT;
  return handle->manager.getRemoteFileInfo(fileSize, rangeSupport);
}

int32_t setFileDownloaderPreference(DleHandle handle, const DownloadPreferences& preferences) {
  if (!handle) return DLE_INVALID_ARGUMENT;
  return handle->manager.setPreference(preferences);
}

int32_t startFileDownloader(DleHandle handle) {
  if (!handle) return DLE_INVALID_ARGUMENT;
  return handle->manager.runThisThread();
}

int32_t pauseFileDownloader(DleHandle handle) {
  if (!handle) return DLE_INVALID_ARGUMENT;
  return handle->manager.pause();
}

int32_t resumeFileDownloader(DleHandle handle) {
  if (!handle) return DLE_INVALID_ARGUMENT;
  return handle->manager.resume();
}

int32_t stopFileDownloader(DleHandle handle) {
  if (!handle) return DLE_INVALID_ARGUMENT;
  return handle->manager.stop();
}

int32_t getFileDownloaderError(DleHandle handle, DleErrorInfo& error) {
  if (!handle) return DLE_INVALID_ARGUMENT;
  return handle->manager.getLastError(error);
}

}  // namespace zure
