#include "app/context/termination_request.h"

#include <mutex>

#include "compat/platform/termination.h"

namespace app {
namespace {

// Guards gWaker; held while it runs, so that a waker removed is never run afterwards.
std::mutex gWakerMutex;
std::function<void()> gWaker;

}  // namespace

void TerminationRequest::record(int signal) {
  // Kept below the app, so that the lower libraries' waits see it too.
  compat::termination::record(signal);
  std::lock_guard<std::mutex> lock(gWakerMutex);
  if (gWaker) gWaker();
}

int TerminationRequest::signal() { return compat::termination::signal(); }

void TerminationRequest::setWaker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lock(gWakerMutex);
  gWaker = std::move(waker);
  if (gWaker && compat::termination::requested()) gWaker();
}

void TerminationRequest::resetForTesting() {
  std::lock_guard<std::mutex> lock(gWakerMutex);
  gWaker = nullptr;
  compat::termination::resetForTesting();
}

}  // namespace app
