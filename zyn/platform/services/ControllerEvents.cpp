/*
 * Keeps one process-wide event sink behind a mutex. Setters swap the sink. Reporters copy a shared
 * pointer to it under the lock and call it after releasing the lock, so a slow sink, or one that
 * replaces itself, neither blocks setters nor deadlocks.
 */
#include "zyn/platform/services/ControllerEvents.h"

#include <memory>
#include <mutex>
#include <utility>

namespace orvix::zyn {
namespace {

struct SinkHolder {
  std::mutex mutex;
  std::shared_ptr<ControllerEventSink> sink;
};

SinkHolder& Holder() {
  static auto* holder = new SinkHolder();  // SDK threads may report during process exit
  return *holder;
}

}  // namespace

ControllerEventSink SetControllerEventSink(ControllerEventSink sink) {
  SinkHolder& holder = Holder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  ControllerEventSink previous = holder.sink ? *holder.sink : ControllerEventSink();
  // An empty function is stored as null, so ReportControllerEvent returns early instead of calling
  // an empty std::function, which would throw bad_function_call.
  holder.sink = sink ? std::make_shared<ControllerEventSink>(std::move(sink)) : nullptr;
  return previous;
}

void ReportControllerEvent(const ControllerEvent& event) {
  std::shared_ptr<ControllerEventSink> sink;
  {
    SinkHolder& holder = Holder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    sink = holder.sink;
  }
  if (!sink) return;
  try {
    (*sink)(event);
  } catch (...) {
    // Telemetry is best effort.
  }
}

}  // namespace orvix::zyn
