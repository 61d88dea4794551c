// A path held under an exclusive inter-process lock (flock) for the object's life: another
// process that tries the same path sees it busy and moves on.
#pragma once

#include "telvor/core/filesystem/path.h"

namespace telvor {

class LockedPath : public Path {
 public:
  // Tries the lock when the path exists; a missing path holds no lock and is not busy.
  explicit LockedPath(Path path);
  LockedPath(LockedPath&& other) noexcept;
  LockedPath& operator=(LockedPath&& other) noexcept;
  LockedPath(const LockedPath&) = delete;
  LockedPath& operator=(const LockedPath&) = delete;
  // Releases a held lock.
  ~LockedPath() override;

  // This object holds the lock.
  bool hasLockFile() const { return fd_ != -1; }
  // The last attempt failed because another holder has the lock.
  bool isLocked() const { return lockBusy_; }
  void setLocked(bool locked) { lockBusy_ = locked; }

 private:
  void release();

  int fd_ = -1;
  bool lockBusy_ = false;
};

}  // namespace telvor
