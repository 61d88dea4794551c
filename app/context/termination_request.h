// A quit that a termination signal (SIGTERM, SIGINT, SIGHUP) asked for. The signal watcher only
// records it; the threads that own the workflow and the window see it and act on their own
// thread, so the watcher never touches objects that another thread may be making or changing.
#pragma once

#include <functional>

namespace app {

class TerminationRequest {
 public:
  // Records that signal asked for a quit (the first one counts) and runs the waker, if one is
  // set. Any thread.
  static void record(int signal);
  // The signal that asked for the quit; 0 while none has.
  static int signal();
  // While set, waker runs on the recording thread right after a quit is recorded, and at once
  // on the calling thread when one already was. It only hands the quit to the thread of a loop
  // that waits for nothing else (the window's); it must not block. Empty removes it: once this
  // returns, the old waker runs no more.
  static void setWaker(std::function<void()> waker);
  // Forgets the quit and the waker (tests).
  static void resetForTesting();
};

}  // namespace app
