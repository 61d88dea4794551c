// Turns the termination signals (SIGTERM, SIGINT, SIGHUP) into a call on a thread of its own, so
// that the installer can end the way a confirmed quit does instead of at once. The signal
// handler only writes the signal's number into a pipe; the watcher thread reads it.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>

namespace app {

class TerminationSignals {
 public:
  using Handler = std::function<void(int signal)>;

  // Installs the handlers and starts the watcher, which calls handler with each signal's number
  // until the process is ending, and exitHandler (when set) after that; then lets the signals in
  // (a program started with them held, see zuvu::proc::StartsWithTerminationSignalsHeld, gets one that came before
  // now). A signal ignored at start stays ignored. A second signal, while the first is being handled or the process is ending,
  // ends the process at once, as the signal's default would. One object at a time per process.
  explicit TerminationSignals(Handler handler, Handler exitHandler = {});
  // Stops the watcher and puts the earlier dispositions back.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The process is ending: from now on a first signal goes to the exit handler, which only
  // hastens the exit (without one it is noted and not handled), and a second still ends the
  // process at once; returns once a call of the first handler in progress has finished.
  void detach();
  // True when the handlers are installed and the watcher runs.
  bool active() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app
