#include "app/main/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "foundation/threads/thread.h"

namespace app {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The byte that tells the watcher to end; signal numbers are never 0.
constexpr unsigned char kStop = 0;

// What the handler may touch: lock-free atomics and a write to the pipe.
std::atomic<int> gWriteFd{-1};
std::atomic<bool> gSeen{false};
// The process is ending: the watcher hands a signal to the exit handler.
std::atomic<bool> gEnding{false};

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kSignals) sigaddset(&set, signal);
  return set;
}

void onSignal(int signal) {
  if (gSeen.exchange(true)) {
    // Asked again while the first quit or the exit runs: end now, as the default would.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  const int fd = gWriteFd.load();
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

struct TerminationSignals::Impl {
  Handler handler;
  Handler exitHandler;
  int readFd = -1;
  int writeFd = -1;
  struct sigaction previous[std::size(kSignals)] {};
  bool installed[std::size(kSignals)] {};
  std::mutex mutex;  // held while the first handler runs
  std::thread watcher;
  bool active = false;

  void watch() {
    ZUVUUtils::setCurrentThreadName("SignalWatcher");
    for (;;) {
      unsigned char byte = kStop;
      const ssize_t n = ::read(readFd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || byte == kStop) return;
      std::unique_lock<std::mutex> lock(mutex);
      if (!gEnding.load()) {
        if (handler) handler(byte);
        continue;
      }
      lock.unlock();
      if (exitHandler) exitHandler(byte);
    }
  }
};

TerminationSignals::TerminationSignals(Handler handler, Handler exitHandler) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.handler = std::move(handler);
  d.exitHandler = std::move(exitHandler);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  d.readFd = fds[0];
  d.writeFd = fds[1];
  // The handler must never block on a full pipe.
  ::fcntl(d.writeFd, F_SETFL, ::fcntl(d.writeFd, F_GETFL) | O_NONBLOCK);
  gSeen = false;
  gEnding = false;
  gWriteFd = d.writeFd;
  d.watcher = std::thread([&d] { d.watch(); });
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  // Other threads' calls go on as if nothing happened.
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    // A signal ignored at start stays ignored: whoever started us (nohup) asked for that.
    if (::sigaction(kSignals[i], nullptr, &d.previous[i]) != 0 || d.previous[i].sa_handler == SIG_IGN) continue;
    d.installed[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
  const sigset_t held = terminationSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
  d.active = true;
}

TerminationSignals::~TerminationSignals() {
  Impl& d = *impl_;
  if (d.active) {
    detach();
    for (size_t i = 0; i < std::size(kSignals); ++i)
      if (d.installed[i]) ::sigaction(kSignals[i], &d.previous[i], nullptr);
    const unsigned char stop = kStop;
    (void)!::write(d.writeFd, &stop, 1);
  }
  if (d.watcher.joinable()) d.watcher.join();
  gWriteFd = -1;
  if (d.readFd >= 0) ::close(d.readFd);
  if (d.writeFd >= 0) ::close(d.writeFd);
}

void TerminationSignals::detach() {
  gEnding = true;
  std::lock_guard<std::mutex> lock(impl_->mutex);
}

bool TerminationSignals::active() const { return impl_->active; }

}  // namespace app
