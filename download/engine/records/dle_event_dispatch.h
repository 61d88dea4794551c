// The one way the engine sends its events: each kind is tied at compile time to the record it
// carries and to how that record's size is counted, so no kind travels with another's record.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "download/engine/records/dle_error_info.h"
#include "download/engine/records/dle_intercept.h"
#include "download/engine/records/download_events.h"
#include "download/engine/records/segment_event.h"

namespace zure {

// The payload of an event without data.
struct NoEventData {};

// A segment in memory as the client checks it: the record, and the bytes of the segment that
// its buffer holds (the size that travels with the event).
struct HeldSegmentEvent {
  SegmentEventData record;
  uint64_t bytesHeld = 0;
};

// A fixed-size record sent as itself.
template <class Record>
struct RecordPayload {
  using Type = Record;
  static void* data(Type& r) { return &r; }
  static uint32_t size(const Type&) { return sizeof(Record); }
};

// Text sent without a terminator.
struct TextPayload {
  using Type = std::string;
  static void* data(Type& t) { return t.data(); }
  static uint32_t size(const Type& t) { return static_cast<uint32_t>(t.size()); }
};

// The payload of each event kind; a kind without an entry cannot be sent.
template <DleEventKind Kind>
struct DleEventPayload;
template <>
struct DleEventPayload<EVENT_ETAG_INFO> : TextPayload {};
template <>
struct DleEventPayload<EVENT_SEGMENT_DOWNLOADED> {
  using Type = HeldSegmentEvent;
  static void* data(Type& e) { return &e.record; }
  static uint32_t size(const Type& e) { return static_cast<uint32_t>(e.bytesHeld); }
};
template <>
struct DleEventPayload<EVENT_SEGMENT_WRITTEN> : RecordPayload<SegmentEventData> {};
template <>
struct DleEventPayload<EVENT_FILE_COMPLETE> : TextPayload {};
template <>
struct DleEventPayload<EVENT_DOWNLOAD_STARTED> {
  using Type = NoEventData;
  static void* data(Type&) { return nullptr; }
  static uint32_t size(const Type&) { return 0; }
};
template <>
struct DleEventPayload<EVENT_ERROR> : RecordPayload<DleErrorInfo> {};
template <>
struct DleEventPayload<EVENT_PROGRESS> : RecordPayload<DownloadProgress> {};
template <>
struct DleEventPayload<EVENT_QUEUE_STATISTICS> : RecordPayload<QueueStatistics> {};
template <>
struct DleEventPayload<EVENT_THREAD_STATISTICS> : RecordPayload<ThreadStatistics> {};
template <>
struct DleEventPayload<EVENT_ADAPTIVE_STATISTICS> : RecordPayload<AdaptiveStatistics> {};

// Sends `payload` as an event of `Kind` to the intercepts of that kind in `table`; returns
// what DleInterceptTable::notify returns.
template <DleEventKind Kind>
int32_t dispatchEvent(DleInterceptTable& table, typename DleEventPayload<Kind>::Type& payload) {
  using Payload = DleEventPayload<Kind>;
  return table.notify(Kind, Payload::data(payload), Payload::size(payload));
}

// The same for the kinds that carry no data.
template <DleEventKind Kind>
  requires std::is_same_v<typename DleEventPayload<Kind>::Type, NoEventData>
int32_t dispatchEvent(DleInterceptTable& table) {
  NoEventData none;
  return dispatchEvent<Kind>(table, none);
}

}  // namespace zure
