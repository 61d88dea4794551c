// One open file written and read in byte ranges by several threads at once: the output file of
// a download and the resume meta file.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "download/engine/file/engine_mutex.h"
#include "download/engine/records/engine_error.h"

namespace zure {

class SegmentFileHandler {
 public:
  SegmentFileHandler();
  // Closes the file (see closeFile).
  ~SegmentFileHandler();
  SegmentFileHandler(const SegmentFileHandler&) = delete;
  SegmentFileHandler& operator=(const SegmentFileHandler&) = delete;

  // Opens the existing file at `path` for reading and writing, trying twice 500 ms apart; a
  // file already open here is closed first. On failure the error is type 1 with code 10020
  // when the disk or the user's quota is full, else 10030.
  bool openFile(const std::string& path);

  // Writes all `length` bytes at `offset` straight from `data`. Any failure, a short write
  // included, returns false with the error recorded (type 1; code 10020 for a full disk or
  // quota, else the system's code) so that no file is silently left incomplete.
  bool writeAt(uint64_t offset, const void* data, uint64_t length);

  // Reads up to `length` bytes at `offset` into `buffer`; `bytesRead` (when given) receives how
  // many, fewer at the end of the file. False when closed or when the read fails.
  bool readAt(uint64_t offset, void* buffer, uint64_t length, uint64_t* bytesRead = nullptr);

  // Reads from `offset` to the end of the file into `content`.
  bool readToEnd(uint64_t offset, std::string& content);

  // Forces the data written so far onto the disk; false with the error recorded on failure.
  bool sync();

  // Flushes the file to disk and closes it. False, with the error recorded, only when the
  // system reports that written data could not be stored; the file is closed either way.
  bool closeFile();

  EngineError getLastError() const;
  bool isOpen() const;
  // The path given to the last successful openFile.
  std::string path() const;

 private:
  void setError(int32_t type, int64_t code, const std::string& message);
  void setWriteError(int code);

  // Shared by transfers (pread/pwrite need no common file position, so they may run in
  // parallel); exclusive while the descriptor is opened or closed.
  mutable std::shared_mutex handleLock_;
  int fd_ = -1;
  std::string path_;
  mutable EngineMutex errorLock_;
  EngineError error_;
};

}  // namespace zure
