// Owner of one file descriptor for the stand-ins: closed when the owner goes, without changing
// errno, so a failure's errno survives the clean-up that follows it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace compat {

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (when any) and takes fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int error = errno;
      ::close(fd_);
      errno = error;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace compat
