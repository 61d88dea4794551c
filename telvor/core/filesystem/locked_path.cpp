/*
 * fd_ holds the flock descriptor, and -1 means no lock. A move hands the descriptor over and
 * leaves the source at -1, so only one object ever closes it.
 */
#include "telvor/core/filesystem/locked_path.h"

#include <utility>

#include "telvor/core/filesystem/fs.h"

namespace telvor {

LockedPath::LockedPath(Path path) : Path(std::move(path)) {
  if (exists()) fs::trylock(*this, true, fd_, lockBusy_);
}

LockedPath::LockedPath(LockedPath&& other) noexcept
    : Path(std::move(other)), fd_(std::exchange(other.fd_, -1)), lockBusy_(std::exchange(other.lockBusy_, false)) {}

LockedPath& LockedPath::operator=(LockedPath&& other) noexcept {
  if (this != &other) {
    // The lock held before the move is closed first; otherwise its descriptor would leak.
    release();
    Path::operator=(std::move(other));
    fd_ = std::exchange(other.fd_, -1);
    lockBusy_ = std::exchange(other.lockBusy_, false);
  }
  return *this;
}

LockedPath::~LockedPath() { release(); }

void LockedPath::release() {
  if (fd_ != -1) fs::unlock(*this, fd_);
  fd_ = -1;
}

}  // namespace telvor
