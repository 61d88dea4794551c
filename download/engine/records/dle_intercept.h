// The client callback of the download engine and the per-kind table that dispatches to it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "download/engine/file/engine_mutex.h"

namespace zure {

class IDleIntercept {
 public:
  virtual ~IDleIntercept() = default;
  // Receives one event of `kind` (DleEventKind) with its data; the meaning of the result
  // depends on the kind, and -5 hides the event from intercepts registered later.
  virtual int32_t onEvent(int32_t kind, void* data, uint32_t size) = 0;
};

// Result of an intercept that stops the dispatch of its event.
constexpr int32_t kInterceptStopDispatch = -5;

// Intercepts registered per event kind, in registration order.
class DleInterceptTable {
 public:
  // Appends the intercept to the list of its kind; false (nothing added) for null.
  bool add(int32_t kind, IDleIntercept* intercept);
  // Calls the intercepts of `kind` in registration order under the table's lock, stopping
  // after the first that returns -5; returns the last result (0 when none is registered).
  // An intercept must not register intercepts or send events from inside onEvent.
  int32_t notify(int32_t kind, void* data, uint32_t size);
  void clear();

 private:
  EngineMutex lock_;
  std::map<int32_t, std::vector<IDleIntercept*>> intercepts_;
};

}  // namespace zure
