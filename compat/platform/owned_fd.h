// The one owner of a file descriptor, for the stand-ins, the SDKs and the installer alike: closed
// when the owner goes, without changing errno, so a failure's errno survives the clean-up that
// follows it. Movable, never copied; -1 is "none".
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace compat {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (when any) and takes fd; false when close reported an error (the
  // old descriptor is gone either way).
  bool reset(int fd = -1) {
    bool closed = true;
    if (fd_ >= 0) {
      const int error = errno;
      closed = ::close(fd_) == 0;
      errno = error;
    }
    fd_ = fd;
    return closed;
  }

 private:
  int fd_ = -1;
};

}  // namespace compat
