#include "app/context/termination_request.h"

#include <atomic>
#include <mutex>

namespace app {
namespace {

std::atomic<int> gSignal{0};
// Guards gWaker; held while it runs, so that a waker removed is never run afterwards.
std::mutex gWakerMutex;
std::function<void()> gWaker;

}  // namespace

void TerminationRequest::record(int signal) {
  int none = 0;
  gSignal.compare_exchange_strong(none, signal);
  std::lock_guard<std::mutex> lock(gWakerMutex);
  if (gWaker) gWaker();
}

int TerminationRequest::signal() { return gSignal.load(); }

void TerminationRequest::setWaker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lock(gWakerMutex);
  gWaker = std::move(waker);
  if (gWaker && gSignal.load() != 0) gWaker();
}

void TerminationRequest::resetForTesting() {
  std::lock_guard<std::mutex> lock(gWakerMutex);
  gWaker = nullptr;
  gSignal = 0;
}

}  // namespace app
