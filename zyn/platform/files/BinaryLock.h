// An advisory lock between processes (and threads) on one file, taken with flock(2) in a bounded
// series of non-blocking tries with a short pause between them, so no caller ever blocks for
// long. Applications of the product family that load the SDK share its files through it.
#pragma once

#include <cstdint>
#include <string>

namespace orvix::zyn {

class BinaryLock {
 public:
  BinaryLock() = default;
  // Releases a held or open file.
  ~BinaryLock();
  BinaryLock(const BinaryLock&) = delete;
  BinaryLock& operator=(const BinaryLock&) = delete;

  // Every open refuses a link at `path` or on its way below the user's home, and what is not a
  // regular file (errno ELOOP, ENOTDIR or EINVAL); a file made as root goes to the console user.
  // Opens (creating it 0600 when missing, content unchanged) the lock file at `path` and takes an
  // exclusive lock. True only while the lock is held. After running out of tries the file stays
  // open, unlocked, until release.
  bool create(const std::string& path);
  // As create; on failure `errorNumber` receives errno (untouched on success).
  bool createWithErrno(const std::string& path, int64_t& errorNumber);
  // Opens the existing file at `path` for reading under a shared lock. The descriptor stays owned
  // by this object (call release when done); -1 when the file cannot be opened or the tries ran
  // out (`timedOut` then true), with errno in `errorNumber`.
  int getFdWithReadLock(const std::string& path, bool& timedOut, int64_t& errorNumber);
  // Opens or creates (0600) the file for writing under an exclusive lock and empties it once the
  // lock is held; a lock not obtained leaves the content as it was. Otherwise as getFdWithReadLock.
  int getFdWithWriteLock(const std::string& path, bool& timedOut, int64_t& errorNumber);

  // Unlocks and closes. True when nothing is open; false, keeping the descriptor for a later
  // attempt, when unlocking or closing fails.
  bool release();

  // 1000 to 60000 tries are taken as given; any other count sets 5000.
  void setMaxTries(uint64_t count);
  uint64_t getMaxTries() const { return maxTries_; }
  // Always true here.
  static bool isSupported();

 private:
  enum class Kind { kCreate, kRead, kWrite };
  // The shared steps of every acquisition; the descriptor, or -1.
  int Acquire(Kind kind, const std::string& path, bool* timedOut, int64_t* errorNumber);

  std::string name_ = "BinaryLock";
  int32_t pauseMicros_ = 1000;
  uint64_t maxTries_ = 1000;
  int fd_ = -1;
  std::string path_;
};

}  // namespace orvix::zyn
