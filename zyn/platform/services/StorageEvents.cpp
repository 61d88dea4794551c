/*
 * Keeps one replaceable sink per sink type, each in its own slot picked by template instantiation,
 * and turns report calls into event structs handed to the current sink. Every report copies the
 * sink under that slot's mutex and returns early when none is installed, so no event is built. It
 * then calls the sink outside the lock, swallowing any exception. Item and access keychain events
 * share one sink and differ in their source field.
 */
#include "zyn/platform/services/StorageEvents.h"

#include <mutex>

namespace orvix::zyn {
namespace {

template <typename Sink>
struct SinkSlot {
  std::mutex mutex;
  Sink sink;
};

// Each distinct Sink type gets its own static slot, so the storage, item and keychain sinks never
// share a mutex or a value.
template <typename Sink>
SinkSlot<Sink>& Slot() {
  static auto* slot = new SinkSlot<Sink>();  // reached from exit-time code too
  return *slot;
}

template <typename Sink>
Sink SwapSink(Sink sink) {
  std::lock_guard<std::mutex> lock(Slot<Sink>().mutex);
  std::swap(Slot<Sink>().sink, sink);
  return sink;
}

template <typename Sink>
Sink CurrentSink() {
  std::lock_guard<std::mutex> lock(Slot<Sink>().mutex);
  return Slot<Sink>().sink;
}

template <typename Sink, typename Event>
void Deliver(const Sink& sink, const Event& event) {
  try {
    sink(event);
  } catch (...) {
    // A report never fails its caller.
  }
}

}  // namespace

StorageEventSink SetStorageEventSink(StorageEventSink sink) { return SwapSink(std::move(sink)); }

StorageItemEventSink SetStorageItemEventSink(StorageItemEventSink sink) { return SwapSink(std::move(sink)); }

void ReportStorageEvent(int32_t subCategory, int32_t statusCode, const std::string& errorCode,
                        const std::string& description, int32_t& osError, const StorageOpStatus& details,
                        int32_t last) {
  const StorageEventSink sink = CurrentSink<StorageEventSink>();
  if (!sink) return;
  StorageEvent event{subCategory, statusCode, errorCode, description, osError, details, last};
  // Only an empty code is filled in. For example, status 503 with "" becomes "-1" and status 0
  // with "" becomes "0"; a code that was given is kept.
  if (event.errorCode.empty()) event.errorCode = statusCode != 0 ? "-1" : "0";
  Deliver(sink, event);
}

void ReportStorageItemEvent(const std::string& key, int32_t kind, const std::string& errorCode, bool failed,
                            const std::string& description, const StorageOpStatus& details, int32_t last) {
  const StorageItemEventSink sink = CurrentSink<StorageItemEventSink>();
  if (!sink) return;
  Deliver(sink, StorageItemEvent{key, kind, errorCode, failed, description, details, last});
}

KeychainEventSink SetKeychainEventSink(KeychainEventSink sink) { return SwapSink(std::move(sink)); }

void ReportKeychainItemEvent(int32_t kind, const std::string& errorCode, int32_t number, bool failed,
                             const StorageOpStatus& details, int32_t last) {
  const KeychainEventSink sink = CurrentSink<KeychainEventSink>();
  if (!sink) return;
  Deliver(sink, KeychainEvent{KeychainEvent::kItem, kind, errorCode, number, failed, details, last});
}

void ReportKeychainAccessEvent(int32_t kind, const std::string& errorCode, bool failed, const StorageOpStatus& details,
                               int32_t last) {
  const KeychainEventSink sink = CurrentSink<KeychainEventSink>();
  if (!sink) return;
  // Access events carry no event number, so 0 is sent in its place.
  Deliver(sink, KeychainEvent{KeychainEvent::kAccess, kind, errorCode, 0, failed, details, last});
}

}  // namespace orvix::zyn
