// Test helpers that watch a process or a call without a timing verdict: the bounds are for a
// fault, never for a machine's speed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace testwatch {

// The state letter of a process in /proc (R, S, T, Z, ...); 0 once it is gone.
inline char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// Waits until pred holds (the minute's bound is for a fault); whether it did.
inline bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Runs call on a thread of its own. When it has not returned within the minute, the verdict is
// false (the call waited on what it must not) and unblock runs, every few milliseconds until the
// call has returned, to let it return.
inline bool returnsByItself(const std::function<void()>& call, const std::function<void()>& unblock) {
  std::atomic<bool> done{false};
  std::thread caller([&] {
    call();
    done = true;
  });
  const bool byItself = eventually([&] { return done.load(); });
  while (!done) {
    unblock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  caller.join();
  return byItself;
}

// Writes at path a program that never ends by itself, as a user's program the user stopped (or
// an opener a desktop keeps until the browser closes): it writes its pid to the file named by
// the environment variable pidFileVariable, then stops itself.
inline void writeStopper(const std::string& path, const std::string& pidFileVariable) {
  std::ofstream(path) << "#!/bin/sh\necho $$ > \"$" << pidFileVariable << "\"\nkill -STOP $$\n";
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// The pid a stopper wrote to pidFile once it has stopped; -1 until then.
inline pid_t stoppedPid(const std::string& pidFile) {
  std::ifstream in(pidFile);
  pid_t pid = -1;
  return in >> pid && pid > 0 && stateOf(pid) == 'T' ? pid : -1;
}

}  // namespace testwatch
