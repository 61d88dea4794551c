/*
 * Keeps intercepts per event kind under one EngineMutex and calls them in order for each event.
 */
#include "download/engine/records/dle_intercept.h"

#include <mutex>

namespace zure {

bool DleInterceptTable::add(int32_t kind, IDleIntercept* intercept) {
  // Null is refused; the same intercept added twice is called twice per event.
  if (!intercept) return false;
  std::lock_guard<EngineMutex> guard(lock_);
  intercepts_[kind].push_back(intercept);
  return true;
}

int32_t DleInterceptTable::notify(int32_t kind, void* data, uint32_t size) {
  std::lock_guard<EngineMutex> guard(lock_);
  auto it = intercepts_.find(kind);
  if (it == intercepts_.end()) return 0;
  int32_t result = 0;
  for (IDleIntercept* intercept : it->second) {
    result = intercept->onEvent(kind, data, size);
    // The -5 that stops the loop is also what notify returns.
    if (result == kInterceptStopDispatch) break;
  }
  return result;
}

void DleInterceptTable::clear() {
  std::lock_guard<EngineMutex> guard(lock_);
  intercepts_.clear();
}

}  // namespace zure
