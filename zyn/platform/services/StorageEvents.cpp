#include "zyn/platform/services/StorageEvents.h"

#include <mutex>

namespace orvix::zyn {
namespace {

struct SinkSlot {
  std::mutex mutex;
  StorageEventSink sink;
};

SinkSlot& Slot() {
  static auto* slot = new SinkSlot();  // reached from exit-time code too
  return *slot;
}

}  // namespace

StorageEventSink SetStorageEventSink(StorageEventSink sink) {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  std::swap(Slot().sink, sink);
  return sink;
}

void ReportStorageEvent(int32_t subCategory, int32_t statusCode, const std::string& errorCode,
                        const std::string& description, int32_t& osError, const StorageOpStatus& details,
                        int32_t last) {
  StorageEventSink sink;
  {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    sink = Slot().sink;
  }
  if (!sink) return;
  StorageEvent event{subCategory, statusCode, errorCode, description, osError, details, last};
  if (event.errorCode.empty()) event.errorCode = statusCode != 0 ? "-1" : "0";
  try {
    sink(event);
  } catch (...) {
    // A report never fails its caller.
  }
}

}  // namespace orvix::zyn
