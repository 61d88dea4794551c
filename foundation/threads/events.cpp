/*
 * Auto-reset events built from a pthread mutex, a condition variable and a flag that the mutex
 * guards. CreateEvnt makes one in the reset state; SetEvnt, WaitforEvent and ResetEvnt change the
 * flag under the lock; and DestroyEvent frees it last. Timed waits end when either the real
 * monotonic time or compat::clock() reaches the time-out, and they sleep in slices of at most
 * kSliceNs so an injected clock is rechecked.
 */
#include "foundation/threads/events.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>

#include "compat/platform/clock.h"
#include "foundation/log/log_sink.h"

// notSignalled true means reset; it is read and written only with mutex held.
struct ZUVU_Event_t {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool notSignalled;
};

namespace {

constexpr const char* kModule = "ZUVUEvents";
constexpr const char* kModuleIntl = "ZUVUEventsIntl";

// Longest real-time slice of a timed wait, so a wait also notices when an injected clock
// (tests) reaches the time-out.
constexpr int64_t kSliceNs = 20'000'000;

timespec monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

// For example, {2 s, 500000000 ns} gives 2500000000.
int64_t toNs(const timespec& ts) { return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

// The inverse of toNs: 2500000000 gives {2 s, 500000000 ns}. It expects a non-negative count.
timespec fromNs(int64_t ns) {
  timespec ts{};
  ts.tv_sec = ns / 1'000'000'000;
  ts.tv_nsec = ns % 1'000'000'000;
  return ts;
}

}  // namespace

ZUVU_Event_t* CreateEvnt() {
  auto* event = new (std::nothrow) ZUVU_Event_t;
  if (!event) return nullptr;
  bool ok = true;
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
    zuvu::utilLog(nullptr, kModuleIntl, zuvu::LOG_LEVEL_ERROR, "Failed to initialise the Mutex");
    ok = false;
  } else {
    pthread_condattr_t attr;
    bool condOk = pthread_condattr_init(&attr) == 0;
    // Time-outs are measured on the monotonic clock so a change of wall time does not move them.
    if (condOk) {
      // The clock must be set on the attribute before pthread_cond_init, so timedwait deadlines
      // are absolute monotonic times like those from monotonicNow.
      condOk = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&event->cond, &attr) == 0;
      pthread_condattr_destroy(&attr);
    }
    if (!condOk) {
      zuvu::utilLog(nullptr, kModuleIntl, zuvu::LOG_LEVEL_ERROR, "Failed to initialise the Condition Variable");
      // The mutex was made, so it is destroyed before the event is freed.
      pthread_mutex_destroy(&event->mutex);
      ok = false;
    }
  }
  if (!ok) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, "Failed in CreateEvnt");
    delete event;
    return nullptr;
  }
  event->notSignalled = true;
  return event;
}

int SetEvnt(ZUVU_Event_t* event) {
  if (!event) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "NULL ZUVU_Event_t object passed in SetEvnt ");
    return 0;
  }
  pthread_mutex_lock(&event->mutex);
  event->notSignalled = false;
  // This wakes at most one waiter. The flag stays false until a wait consumes it, so two sets
  // before a wait count as one.
  pthread_cond_signal(&event->cond);
  pthread_mutex_unlock(&event->mutex);
  return 0;
}

int WaitforEvent(ZUVU_Event_t* event, int timeoutMs) {
  if (!event) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "NULL ZUVU_Event_t object passed in WaitforEvent ");
    return ZUVU_EVENT_FAILED;
  }
  pthread_mutex_lock(&event->mutex);
  int result = ZUVU_EVENT_SET;
  if (timeoutMs < 0) {
    // The loop rechecks the flag, so a wake-up without a set goes back to waiting.
    while (event->notSignalled) {
      if (pthread_cond_wait(&event->cond, &event->mutex) != 0) {
        result = ZUVU_EVENT_FAILED;
        break;
      }
    }
  } else {
    // Two deadlines: the injected clock lets tests decide when the time-out passes, and the real
    // deadline bounds the wait in real time.
    const auto clockDeadline = compat::clock().now() + std::chrono::milliseconds(timeoutMs);
    const int64_t realDeadline = toNs(monotonicNow()) + int64_t(timeoutMs) * 1'000'000;
    // A set that arrives together with the time-out still counts: the flag is read first.
    while (event->notSignalled) {
      const int64_t now = toNs(monotonicNow());
      if (now >= realDeadline || compat::clock().now() >= clockDeadline) {
        result = ZUVU_EVENT_TIMED_OUT;
        break;
      }
      // A sleep lasts at most 20 ms. For example, timeoutMs 1000 with a clock that never moves
      // ends after about 50 slices, at the real deadline.
      const int64_t wake = std::min(realDeadline, now + kSliceNs);
      const timespec until = fromNs(wake);
      const int rc = pthread_cond_timedwait(&event->cond, &event->mutex, &until);
      // ETIMEDOUT only ends a slice; the loop then checks the flag and both deadlines again.
      if (rc != 0 && rc != ETIMEDOUT) {
        result = ZUVU_EVENT_FAILED;
        break;
      }
    }
  }
  // The flag is reset on every outcome, including time-out and failure, so each wait consumes at
  // most one set.
  event->notSignalled = true;
  pthread_mutex_unlock(&event->mutex);
  return result;
}

void ResetEvnt(ZUVU_Event_t* event) {
  if (!event) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "NULL ZUVU_Event_t object passed in ResetEvnt ");
    return;
  }
  pthread_mutex_lock(&event->mutex);
  event->notSignalled = true;
  pthread_mutex_unlock(&event->mutex);
}

int DestroyEvent(ZUVU_Event_t* event) {
  if (!event) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "NULL ZUVU_Event_t object passed in DestroyEvent ");
    return -1;
  }
  // No thread may still be waiting or holding the mutex here; pthread does not define destroying
  // them in use.
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->mutex);
  delete event;
  return 0;
}
