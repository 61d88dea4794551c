/*
 * An atomic pointer picks the clock that every caller reads, the real one by default; FakeClock
 * instances share one mutex and answer their base plus an offset that advance and sleepFor move,
 * so a fake sleep returns at once.
 */
#include "compat/platform/clock.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace compat {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

RealClock gReal;
std::atomic<Clock*> gClock{&gReal};
std::mutex gFakeMutex;

}  // namespace

Clock& clock() { return *gClock.load(std::memory_order_acquire); }

// Null falls back to gReal, so clock() never dereferences null.
void setClock(Clock* c) { gClock.store(c ? c : &gReal, std::memory_order_release); }

bool realClockInForce() { return gClock.load(std::memory_order_acquire) == &gReal; }

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point FakeClock::now() {
  std::lock_guard<std::mutex> l(gFakeMutex);
  return steadyBase_ + offset_;
}

std::chrono::system_clock::time_point FakeClock::wallNow() {
  std::lock_guard<std::mutex> l(gFakeMutex);
  // The wall time moves by the same offset: after advance of 5 s, now() and wallNow() both read 5
  // s later.
  return wallBase_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

void FakeClock::sleepFor(std::chrono::nanoseconds d) {
  advance(d);
  std::this_thread::yield();
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> l(gFakeMutex);
  offset_ += d;
}

}  // namespace compat
