// Turns the termination signals (SIGTERM, SIGINT, SIGHUP) into a call on a thread of its own, so
// that the installer can end the way a confirmed quit does instead of at once. The signal
// handler only writes the signal's number into a pipe; the watcher thread reads it.
#pragma once

#include <functional>
#include <memory>

namespace app {

class TerminationSignals {
 public:
  using Handler = std::function<void(int signal)>;

  // Installs the handlers and starts the watcher, which calls handler with each signal's number.
  // A signal ignored at start stays ignored. A second signal, while the first is being handled
  // or the process is ending, ends the process at once, as the signal's default would. One
  // object at a time per process.
  explicit TerminationSignals(Handler handler);
  // Stops the watcher and puts the earlier dispositions back.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The process is ending: from now on a first signal is noted and not handled (the exit is
  // what it asks for) and a second still ends the process at once; returns once a handler call
  // in progress has finished.
  void detach();
  // True when the handlers are installed and the watcher runs.
  bool active() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app
