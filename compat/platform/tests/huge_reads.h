// Test aid for the bounds of whole-file reads and of inputs sized by a user: a test shows that a
// huge file or input is refused unread and unallocated, and fails at once, on any machine, when
// the bound is broken, instead of taking gigabytes first.
#pragma once

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <string>

#include "compat/platform/owned_fd.h"

namespace compat::test {

// The address space this process holds now, in bytes; 0 when it cannot be told.
inline uint64_t addressSpaceInUse() {
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  return read ? pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// While it lives, the process's address space may grow by `margin` at most: an allocation past
// that fails at once (a sanitizer build reports it and stops; otherwise std::bad_alloc), so code
// that would size something by a huge file or input fails its test quickly and the same way
// whatever memory the machine has. Its threads share the cap: keep the margin well above what
// they take while it lives.
class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(uint64_t margin = uint64_t{256} << 20) {
    const uint64_t inUse = addressSpaceInUse();
    if (inUse == 0 || ::getrlimit(RLIMIT_AS, &saved_) != 0) return;
    rlimit cap = saved_;
    cap.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(inUse + margin));
    set_ = ::setrlimit(RLIMIT_AS, &cap) == 0;
  }
  ~AddressSpaceCap() {
    if (set_) ::setrlimit(RLIMIT_AS, &saved_);
  }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// Sees whether anything read the content of the file at `path` (a read that returned data, in
// any process) from its making on; looking at its size or opening it is no read.
class ReadWatch {
 public:
  explicit ReadWatch(const std::string& path) : events_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watching_ = events_.valid() && ::inotify_add_watch(events_.get(), path.c_str(), IN_ACCESS) >= 0;
  }

  bool watching() const { return watching_; }
  // True once the file was read since the last look.
  bool read() const {
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (ssize_t got; (got = ::read(events_.get(), buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        any = any || (event->mask & IN_ACCESS) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return any;
  }

 private:
  OwnedFd events_;
  bool watching_ = false;
};

}  // namespace compat::test
