/*
 * Gives concurrent segment writers one shared descriptor on the output file. openFile opens it,
 * retrying once, and publishes it under the exclusive side of handleLock_; reads and writes take
 * the shared side and use positioned pread and pwrite, so segments at different offsets proceed in
 * parallel; closeFile flushes and closes exclusively. Failures go to error_ under the separate
 * errorLock_, where getLastError copies them out.
 */
#include "download/engine/file/segment_file_handler.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "compat/platform/clock.h"
#include "compat/platform/no_links.h"
#include "download/engine/file/engine_file_utils.h"
#include "download/engine/log/engine_log.h"

namespace zure {
namespace {

constexpr int kOpenAttempts = 2;
constexpr int64_t kOpenRetryMs = 500;
constexpr const char* kWriteFailed = "Failed to write the segment in the file which is to be downloaded";
constexpr const char* kNotInitialized = "file handler not initialized";

// EFBIG, a file grown beyond what is allowed, is reported like a full disk.
bool isDiskFull(int code) { return code == ENOSPC || code == EDQUOT || code == EFBIG; }

}  // namespace

SegmentFileHandler::SegmentFileHandler() = default;

SegmentFileHandler::~SegmentFileHandler() { closeFile(); }

void SegmentFileHandler::setError(int32_t type, int64_t code, const std::string& message) {
  std::lock_guard<EngineMutex> guard(errorLock_);
  error_.errorType = type;
  error_.errorCode = code;
  error_.message = message;
}

void SegmentFileHandler::setWriteError(int code) {
  // Disk-full errnos all become ENGINE_CODE_DISK_FULL; other errnos are kept as they are.
  setError(ERROR_FILE_SYSTEM, isDiskFull(code) ? int64_t{ENGINE_CODE_DISK_FULL} : int64_t{code}, kWriteFailed);
}

bool SegmentFileHandler::openFile(const std::string& path) {
  // Closing first flushes any previous file, so at most one descriptor is held.
  closeFile();
  int fd = -1;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    // The output may lie in a user's folder: no link on the way is followed.
    fd = compat::nolinks::openFile(path, O_RDWR, 0);
    if (fd >= 0) break;
    if (attempt < kOpenAttempts) {
      engineLog(zuvu::LOG_LEVEL_ERROR, "File handle for %s couldn't be initialised. Retrying now.", path.c_str());
      compat::sleepMs(kOpenRetryMs);
    }
  }
  if (fd < 0) {
    // Saved before the space check, which may change errno.
    int openErrno = errno;
    engineLog(zuvu::LOG_LEVEL_ERROR, "Retry count: %d reached, but File handle for %s couldn't be initialised.",
              kOpenAttempts, path.c_str());
    int64_t code = ENGINE_CODE_DISK_FULL;
    // Zero bytes needed: when even that fails, the open failure is reported with the disk-full
    // code.
    if (hasEnoughDiskSpace(path, 0)) {
      engineLog(zuvu::LOG_LEVEL_TRACE, "some exception has come");
      code = ENGINE_CODE_FILE_OPEN_FAILED;
    }
    setError(ERROR_FILE_SYSTEM, code, std::strerror(openErrno));
    return false;
  }
  // The open runs outside the lock; only publishing the descriptor and path needs exclusive
  // access.
  std::unique_lock<std::shared_mutex> guard(handleLock_);
  fd_ = fd;
  path_ = path;
  return true;
}

bool SegmentFileHandler::writeAt(uint64_t offset, const void* data, uint64_t length) {
  std::shared_lock<std::shared_mutex> guard(handleLock_);
  if (fd_ < 0) {
    engineLog(zuvu::LOG_LEVEL_WARN, "%s", kNotInitialized);
    // Typed as a file-system error so that the failure cannot be classified as "no error".
    setError(ERROR_FILE_SYSTEM, ENGINE_CODE_FILE_OPEN_FAILED, kWriteFailed);
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // pwrite may store less than asked; e.g. 100000 bytes with 60000 written advances the offset
    // by 60000 and loops for the other 40000.
    ssize_t n = ::pwrite(fd_, bytes, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that stores nothing without an error means no room is left.
      int code = n == 0 ? ENOSPC : errno;
      engineLog(zuvu::LOG_LEVEL_ERROR, "failed to write %llu bytes at offset %llu of %s. Error (%d): %s",
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset), path_.c_str(), code,
                std::strerror(code));
      setWriteError(code);
      return false;
    }
    bytes += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

bool SegmentFileHandler::readAt(uint64_t offset, void* buffer, uint64_t length, uint64_t* bytesRead) {
  // Cleared first so a failed read never leaves a stale count.
  if (bytesRead) *bytesRead = 0;
  std::shared_lock<std::shared_mutex> guard(handleLock_);
  if (fd_ < 0) {
    engineLog(zuvu::LOG_LEVEL_WARN, "%s", kNotInitialized);
    return false;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      setError(ERROR_FILE_SYSTEM, errno, std::strerror(errno));
      return false;
    }
    // Reaching end of file before length still returns true; bytesRead tells how much came.
    if (n == 0) break;  // end of file
    done += static_cast<uint64_t>(n);
  }
  if (bytesRead) *bytesRead = done;
  return true;
}

bool SegmentFileHandler::readToEnd(uint64_t offset, std::string& content) {
  content.clear();
  std::shared_lock<std::shared_mutex> guard(handleLock_);
  if (fd_ < 0) {
    engineLog(zuvu::LOG_LEVEL_WARN, "%s", kNotInitialized);
    return false;
  }
  // 64 KiB on the stack per call; the text grows chunk by chunk until pread returns 0.
  char chunk[65536];
  for (;;) {
    ssize_t n = ::pread(fd_, chunk, sizeof chunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      setError(ERROR_FILE_SYSTEM, errno, std::strerror(errno));
      content.clear();
      return false;
    }
    if (n == 0) return true;
    content.append(chunk, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

bool SegmentFileHandler::sync() {
  std::shared_lock<std::shared_mutex> guard(handleLock_);
  if (fd_ < 0) return false;
  // fdatasync flushes the data without all metadata; EINVAL means the descriptor cannot be synced
  // and is not treated as an error.
  if (::fdatasync(fd_) != 0 && errno != EINVAL) {
    setWriteError(errno);
    return false;
  }
  return true;
}

bool SegmentFileHandler::closeFile() {
  std::unique_lock<std::shared_mutex> guard(handleLock_);
  if (fd_ < 0) return true;
  int code = 0;
  // EINVAL: the descriptor is not a regular file (nothing to flush).
  if (::fsync(fd_) != 0 && errno != EINVAL) code = errno;
  // A flush error takes precedence over a close error, and an interrupted close is not reported.
  if (::close(fd_) != 0 && code == 0 && errno != EINTR) code = errno;
  fd_ = -1;
  // Released before logging because path() takes the shared side of the same shared_mutex, which
  // this thread must not lock again while holding it.
  guard.unlock();
  if (code != 0) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to store the written data of %s. Error (%d): %s", path().c_str(), code,
              std::strerror(code));
    setWriteError(code);
    return false;
  }
  return true;
}

EngineError SegmentFileHandler::getLastError() const {
  std::lock_guard<EngineMutex> guard(errorLock_);
  return error_;
}

bool SegmentFileHandler::isOpen() const {
  std::shared_lock<std::shared_mutex> guard(handleLock_);
  return fd_ >= 0;
}

std::string SegmentFileHandler::path() const {
  std::shared_lock<std::shared_mutex> guard(handleLock_);
  return path_;
}

}  // namespace zure
