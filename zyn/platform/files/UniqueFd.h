// Owns one open file descriptor and closes it when it goes: the SDK's spelling of the one
// descriptor owner (compat/platform/owned_fd.h).
#pragma once

#include "compat/platform/owned_fd.h"

namespace orvix::zyn {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}

  int Get() const { return fd_.get(); }
  bool IsValid() const { return fd_.valid(); }
  // Closes the descriptor; false when close reports an error (the descriptor is gone either way).
  bool Reset(int fd = -1) { return fd_.reset(fd); }
  // Gives the descriptor up without closing it.
  int Release() { return fd_.release(); }

 private:
  compat::OwnedFd fd_;
};

}  // namespace orvix::zyn
