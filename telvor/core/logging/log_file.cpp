#include "telvor/core/logging/log_file.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "telvor/core/utils/time_utils.h"

namespace telvor {

LogFile::LogFile(Path folder, std::string prefix, uint64_t rotationSize)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), rotationSize_(rotationSize) {}

bool LogFile::rotateIfNeeded(std::chrono::system_clock::time_point now) {
  if (!reopen_ && stream_.good() && bytesWritten_ <= rotationSize_) return false;
  if (stream_.is_open()) stream_.close();
  rotate(now);
  stream_.clear();
  stream_.open(currentPath_.toString(), std::ios::out | std::ios::trunc | std::ios::binary);
  reopen_ = false;
  return stream_.is_open() && stream_.good();
}

void LogFile::rotate(std::chrono::system_clock::time_point now) {
  std::string stamp = utils::iso8601Seconds(now);
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::replace(stamp.begin(), stamp.end(), 'T', '_');
  stamp.resize(std::min<size_t>(stamp.size(), 19));
  const Path base = folder_ / (prefix_ + "-");
  Path candidate = base + (stamp + ".log");
  for (int k = 2; candidate.exists(); ++k) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%06d", k);
    candidate = base + (stamp + suffix + ".log");
  }
  currentPath_ = candidate;
  bytesWritten_ = 0;
}

void LogFile::writeLine(const std::string& line) {
  stream_ << line << '\n';
  stream_.flush();
  if (stream_.good()) bytesWritten_ += line.size() + 1;
}

}  // namespace telvor
