// The log file being written: opens the first file at the first line and a new one whenever
// the current file has taken more than the rotation size, naming each
// <prefix>-<YYYY-MM-DD_hh-mm-ss>[_<k as 6 digits>].log after the UTC time it was opened. Each
// file is made new (a link or anything else at the name is never written through), relative to
// its folder without following a link below the user's home; one made as root goes to the
// console user.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "telvor/core/filesystem/path.h"
#include "telvor/core/queue/file_handle.h"

namespace telvor {

class LogFile {
 public:
  LogFile(Path folder, std::string prefix, uint64_t rotationSize);

  // Opens a new file when none is open, the stream failed or the file took more than the
  // rotation size; answers true when a new file was opened and is good.
  bool rotateIfNeeded(std::chrono::system_clock::time_point now);
  // Writes the line and a newline and flushes.
  void writeLine(const std::string& line);

  // Take effect at the next rotation.
  void setPrefix(const std::string& prefix) { prefix_ = prefix; }
  void setRotationSize(uint64_t size) { rotationSize_ = size; }

  const Path& currentPath() const { return currentPath_; }

 private:
  void rotate(std::chrono::system_clock::time_point now);

  Path folder_;
  std::string prefix_;
  Path currentPath_;
  bool reopen_ = true;
  bool good_ = false;
  bool reported_ = false;
  uint64_t bytesWritten_ = 0;
  uint64_t rotationSize_;
  fq::FileHandle file_;
};

}  // namespace telvor
