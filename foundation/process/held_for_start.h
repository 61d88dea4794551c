// Which signals a program of ours begins with held when the one starter (spawn.h) starts it.
#pragma once

namespace zuvu::proc {

// While one lives in a thread, a program that thread starts as RunAs::kRoot begins with the
// termination signals (TERM, INT, HUP) held, and nothing else: a program of ours that lets them
// in once its handlers are installed (the installer's relaunched copy) takes one sent before
// then as a signal to handle, not as its end.
class StartsWithTerminationSignalsHeld {
 public:
  StartsWithTerminationSignalsHeld();
  ~StartsWithTerminationSignalsHeld();
  StartsWithTerminationSignalsHeld(const StartsWithTerminationSignalsHeld&) = delete;
  StartsWithTerminationSignalsHeld& operator=(const StartsWithTerminationSignalsHeld&) = delete;
};

}  // namespace zuvu::proc
