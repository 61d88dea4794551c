/*
 * Builds the SDK's own events as JSON object text: each function writes fields through an
 * EventBuilder into a fresh MetaEvent's text and calls finish() before returning it. Lifecycle and
 * API events are filed under "Lifecycle" or "Telvor", SDK-wide heartbeat and disk events under the
 * "SDK" subcategory. Init, exit and heartbeat events also carry the debug statistics, and the
 * heartbeat also carries the performance samples. Numeric counts and values are written as decimal
 * strings.
 */
#include "telvor/ingest/event/meta_event.h"

#include <map>

#include "telvor/ingest/event/debug_statistics.h"
#include "telvor/ingest/event/event_builder.h"

namespace telvor {
namespace {

constexpr const char* kLifecycle = "Lifecycle";
constexpr const char* kSdkWorkflow = "Telvor";
constexpr const char* kSdkSubcategory = "SDK";

// Any source type other than host is reported as "Component".
const char* sourceTypeText(SourceType type) { return type == SourceType::host ? "Host" : "Component"; }

// Init and exit differ only in subtype; the config GUID goes into the entity config under the key
// "guid".
MetaEvent lifecycle(SourceType sourceType, const char* subtype, const std::string& configGuid,
                    const DebugStatistics& statistics) {
  MetaEvent event;
  EventBuilder builder(event.text);
  builder.eventWorkflow(kLifecycle)
      .eventSubcategory(sourceTypeText(sourceType))
      .eventType("success")
      .eventSubtype(subtype)
      .entityConfig(std::map<std::string, std::string>{{"guid", configGuid}});
  // The statistics go through the builder's writer after the event fields and before finish().
  writeDebugEntity(builder.writer(), statistics);
  builder.finish();
  return event;
}

}  // namespace

MetaEvent makeLifecycleInitEvent(SourceType sourceType, const std::string& configGuid,
                                 const DebugStatistics& statistics) {
  return lifecycle(sourceType, "init", configGuid, statistics);
}

MetaEvent makeLifecycleExitEvent(SourceType sourceType, const std::string& configGuid,
                                 const DebugStatistics& statistics) {
  return lifecycle(sourceType, "exit", configGuid, statistics);
}

// The count is sent as text, so a count of 42 becomes "42".
MetaEvent makeLifecycleEvent(SourceType sourceType, const std::string& type, const std::string& subtype,
                             uint64_t count) {
  MetaEvent event;
  EventBuilder(event.text)
      .eventWorkflow(kLifecycle)
      .eventSubcategory(sourceTypeText(sourceType))
      .eventType(type)
      .eventSubtype(subtype)
      .eventCount(std::to_string(count))
      .finish();
  return event;
}

// For errorCode 0 the type is "success" and the error code is an empty string. The description
// still falls back to category.message(0) when none is given. For code 5 with no description, the
// event has "error", "5" and category.message(5).
MetaEvent makeApiMetaEvent(const std::string& service, int errorCode, const std::error_category& category,
                           const std::string& description) {
  MetaEvent event;
  EventBuilder(event.text)
      .eventWorkflow(kSdkWorkflow)
      .eventSubcategory(service)
      .eventType(errorCode != 0 ? "error" : "success")
      .eventSubtype("api")
      .eventErrorCode(errorCode != 0 ? std::to_string(errorCode) : std::string())
      .eventErrorDesc(description.empty() ? category.message(errorCode) : description)
      .finish();
  return event;
}

// Statistics are written first, then the sampler fills its perf entity from the snapshot, both
// before finish().
MetaEvent makeHeartbeatEvent(const DebugStatistics& statistics, const Sampler::Snapshot& samples) {
  MetaEvent event;
  EventBuilder builder(event.text);
  builder.eventWorkflow(kSdkWorkflow).eventSubcategory(kSdkSubcategory).eventType("heartbeat").eventSubtype("app");
  writeDebugEntity(builder.writer(), statistics);
  Sampler::fillPerfEntity(builder.writer(), samples);
  builder.finish();
  return event;
}

// The error description is always "disk"; errorType and errorCode come from the caller unchanged.
MetaEvent makeDiskWarningEvent(const std::string& errorType, const std::string& errorCode, uint64_t count,
                               uint64_t value) {
  MetaEvent event;
  EventBuilder(event.text)
      .eventWorkflow(kSdkWorkflow)
      .eventSubcategory(kSdkSubcategory)
      .eventType("warn")
      .eventSubtype("size")
      .eventErrorCode(errorCode)
      .eventErrorType(errorType)
      .eventErrorDesc("disk")
      .eventCount(std::to_string(count))
      .eventValue(std::to_string(value))
      .finish();
  return event;
}

}  // namespace telvor
