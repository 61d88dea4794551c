#include "telvor/core/logging/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "compat/platform/no_links.h"
#include "telvor/core/utils/time_utils.h"

namespace telvor {

LogFile::LogFile(Path folder, std::string prefix, uint64_t rotationSize)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), rotationSize_(rotationSize) {}

bool LogFile::rotateIfNeeded(std::chrono::system_clock::time_point now) {
  if (!reopen_ && good_ && bytesWritten_ <= rotationSize_) return false;
  file_.reset();
  rotate(now);
  file_ = fq::FileHandle(compat::nolinks::openFile(currentPath_.toString(), O_WRONLY | O_CREAT | O_EXCL, 0644));
  good_ = file_.valid();
  reopen_ = false;
  if (!good_ && !reported_) {
    // Nowhere to log to: said once on the standard error, as the logger itself cannot.
    reported_ = true;
    const int error = errno;
    std::fprintf(stderr, "telvor: cannot open log file %s: %s\n", currentPath_.toString().c_str(),
                 compat::nolinks::causeOf(error).c_str());
  }
  return good_;
}

void LogFile::rotate(std::chrono::system_clock::time_point now) {
  std::string stamp = utils::iso8601Seconds(now);
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::replace(stamp.begin(), stamp.end(), 'T', '_');
  stamp.resize(std::min<size_t>(stamp.size(), 19));
  const Path base = folder_ / (prefix_ + "-");
  Path candidate = base + (stamp + ".log");
  struct stat info {};
  // A link at a name counts as taken, dangling or not. Looked up as the platform layer looks up
  // a place in the user's home: a root process there only as the user.
  for (int k = 2; compat::nolinks::status(candidate.toString(), info, false); ++k) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%06d", k);
    candidate = base + (stamp + suffix + ".log");
  }
  currentPath_ = candidate;
  bytesWritten_ = 0;
}

void LogFile::writeLine(const std::string& line) {
  if (!good_) return;
  const std::string record = line + '\n';
  for (size_t done = 0; done < record.size();) {
    const ssize_t wrote = ::write(file_.get(), record.data() + done, record.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      good_ = false;
      return;
    }
    done += static_cast<size_t>(wrote);
  }
  bytesWritten_ += record.size();
}

}  // namespace telvor
