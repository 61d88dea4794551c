// Names the calling thread after the SDK task it runs and gives it back its previous name when
// the task ends.
#pragma once

#include <pthread.h>

#include <ostream>
#include <string>

namespace orvix::zyn {

// Writes a thread handle (the POSIX thread id) as text, as worker thread names carry it.
void ThreadIdToString(std::ostream& out, pthread_t thread);

class ScopedThreadName {
 public:
  explicit ScopedThreadName(const std::string& taskName);
  ~ScopedThreadName();
  ScopedThreadName(const ScopedThreadName&) = delete;
  ScopedThreadName& operator=(const ScopedThreadName&) = delete;

 private:
  std::string previousName_;
};

}  // namespace orvix::zyn
