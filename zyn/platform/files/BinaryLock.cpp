/*
 * Takes an flock advisory lock on a named file for one BinaryLock object. The three public entry
 * points all go through Acquire, which opens the file without following links and then retries a
 * non-blocking flock up to maxTries_ times, pausing pauseMicros_ between tries. Each acquisition
 * then logs how long it waited. The object keeps at most one descriptor in fd_: each acquisition
 * first releases the previous one, and release or the destructor unlocks and closes it.
 */
#include "zyn/platform/files/BinaryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "compat/platform/clock.h"
#include "compat/platform/no_links.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {
namespace {

// setMaxTries falls back to this count when it is given one outside the accepted range below.
constexpr uint64_t kFallbackMaxTries = 5000;
constexpr uint64_t kLowestMaxTries = 1000;
constexpr uint64_t kHighestMaxTries = 60000;

// Maps the numeric value of Kind to the caller's name for log lines. By declaration order kRead is
// 1 and kWrite is 2, so kCreate (0) and any other value print as create.
const char* WordOf(int kind) {
  switch (kind) {
    case 1:
      return "getFdWithReadLock";
    case 2:
      return "getFdWithWriteLock";
    default:
      return "create";
  }
}

}  // namespace

BinaryLock::~BinaryLock() {
  if (fd_ != -1) release();
}

bool BinaryLock::create(const std::string& path) { return Acquire(Kind::kCreate, path, nullptr, nullptr) != -1; }

bool BinaryLock::createWithErrno(const std::string& path, int64_t& errorNumber) {
  return Acquire(Kind::kCreate, path, nullptr, &errorNumber) != -1;
}

int BinaryLock::getFdWithReadLock(const std::string& path, bool& timedOut, int64_t& errorNumber) {
  return Acquire(Kind::kRead, path, &timedOut, &errorNumber);
}

int BinaryLock::getFdWithWriteLock(const std::string& path, bool& timedOut, int64_t& errorNumber) {
  return Acquire(Kind::kWrite, path, &timedOut, &errorNumber);
}

int BinaryLock::Acquire(Kind kind, const std::string& path, bool* timedOut, int64_t* errorNumber) {
  const auto start = compat::steadyNow();
  // Cleared so that the errno read after a failed open reflects only this call.
  errno = 0;
  if (timedOut != nullptr) *timedOut = false;
  path_ = path;
  if (fd_ != -1) release();  // a new acquisition never leaks the previous file

  // Shared files live in the user's home, where a root process must not write through a link.
  const int flags = kind == Kind::kRead ? O_RDONLY : O_WRONLY | O_CREAT;
  fd_ = compat::nolinks::openFile(path_, flags, 0600);

  // Counts failed flock calls and is logged at the end, so it stays 0 when the open itself fails.
  uint64_t failedTries = 0;
  bool locked = false;
  if (fd_ == -1) {
    const int error = errno;
    if (errorNumber != nullptr) *errorNumber = error;
    // These errno values are how the no-link open reports a refused path, as opposed to a missing
    // file or a permission error, which are passed back without a log line.
    if (error == ELOOP || error == ENOTDIR || error == EINVAL) {
      // Refused rather than missing: the log says why, as the callers only pass the number on.
      std::string refused;
      FileHandlingUtilsWithLocking::GetBaseName(path_, refused);
      ZynLog(name_.c_str(), kLogError, nullptr, "%s: %s: %s", WordOf(static_cast<int>(kind)), refused.c_str(),
             compat::nolinks::causeOf(error).c_str());
    }
  } else {
    // Readers share the lock, while creators and writers need it alone; LOCK_NB makes each try
    // return at once, so the loop alone bounds the wait.
    const int operation = (kind == Kind::kRead ? LOCK_SH : LOCK_EX) | LOCK_NB;
    int lastError = 0;
    while (true) {
      if (::flock(fd_, operation) == 0) {
        locked = true;
        break;
      }
      lastError = errno;
      // With the defaults of 1000 tries and 1000 microseconds each, a contended lock is given up
      // after about one second of pauses.
      if (pauseMicros_ > 0) compat::sleepFor(std::chrono::microseconds(pauseMicros_));
      ++failedTries;
      // The check comes after the pause and the increment, so maxTries_ is the total number of
      // flock calls, and even a count of 0 or 1 makes exactly one try.
      if (failedTries >= maxTries_) break;
    }
    if (locked) {
      // Truncation happens only under the exclusive lock, so a reader holding the shared lock
      // never sees the file emptied beneath it.
      if (kind == Kind::kWrite && ::ftruncate(fd_, 0) != 0) {
        // An emptied file is part of the promise; a write lock on content we cannot clear fails.
        if (errorNumber != nullptr) *errorNumber = errno;
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
        locked = false;
      }
    } else if (kind == Kind::kCreate) {
      // A create that times out keeps fd_ open and unlocked; its -1 comes from the return below,
      // and timedOut stays untouched because create passes nullptr.
      ZynLog(name_.c_str(), kLogError, nullptr, "%s: Lock aquire timed out!!", WordOf(0));
      if (errorNumber != nullptr) *errorNumber = lastError;
    } else {
      ::close(fd_);
      fd_ = -1;
      if (timedOut != nullptr) *timedOut = true;
      if (errorNumber != nullptr) *errorNumber = lastError;
    }
  }

  // Measured in nanoseconds and divided down, so a wait shorter than one microsecond logs 0.
  const long long micros =
      std::chrono::duration_cast<std::chrono::nanoseconds>(compat::steadyNow() - start).count() / 1000;
  std::string baseName;
  FileHandlingUtilsWithLocking::GetBaseName(path_, baseName);
  ZynLog(name_.c_str(), kLogDebug, nullptr, "%s: Time taken by function waiting for %s: %lld microseconds, iters: %d",
         WordOf(static_cast<int>(kind)), baseName.c_str(), micros, static_cast<int>(failedTries));

  // Create reports success only by a held lock, since fd_ may be open yet unlocked; read and write
  // return fd_, which is -1 on every failure path above.
  if (kind == Kind::kCreate) return locked ? fd_ : -1;
  return fd_;
}

bool BinaryLock::release() {
  // Nothing open counts as released, so a second call, or the destructor after an explicit
  // release, does nothing.
  if (fd_ == -1) return true;
  if (::flock(fd_, LOCK_UN) != 0) return false;
  // fd_ is cleared only after both calls succeed, so a failed unlock or close leaves the
  // descriptor for another release.
  if (::close(fd_) == -1) return false;
  fd_ = -1;
  return true;
}

void BinaryLock::setMaxTries(uint64_t count) {
  // Example: 500 and 70000 both give 5000, while 1000 and 60000 are kept as given.
  maxTries_ = count >= kLowestMaxTries && count <= kHighestMaxTries ? count : kFallbackMaxTries;
}

bool BinaryLock::isSupported() { return true; }

}  // namespace orvix::zyn
