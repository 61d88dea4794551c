// Test helper: a socket that an ordinary local user (uid/gid 65534) listens on, in a process of
// its own. The test binds it as root (so that a socket by path can stand in a folder of root's)
// and keeps its descriptor, to see whether anything reached it; the user's process listens, so
// a peer sees the user's credentials. The process ends with the object.
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

class UsersListener {
 public:
  // Takes `bound`, a socket bound and not yet listening.
  explicit UsersListener(int bound) : fd_(bound) {
    int ready[2];
    if (bound < 0 || ::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0 || ::listen(bound, 4) != 0)
        ::_exit(1);
      const char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char one = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &one, 1) == 1;
    ::close(ready[0]);
  }
  ~UsersListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  UsersListener(const UsersListener&) = delete;
  UsersListener& operator=(const UsersListener&) = delete;

  bool ready() const { return ready_; }
  // True when a connection waits to be taken.
  bool reached() const {
    pollfd wait{fd_, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  bool ready_ = false;
};
