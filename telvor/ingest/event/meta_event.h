// The SDK's events about itself (lifecycle, API results, heartbeat, disk warnings): each a
// small event object that the instance submits through its meta pipeline like any other event.
// Every builder's values satisfy the built-in validation rules.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "telvor/core/profiler/sampler.h"
#include "telvor/core/types/types.h"

namespace telvor {

class DebugStatistics;

// The JSON object text of one meta event (the event's data before the presets are merged).
struct MetaEvent {
  std::string text;
};

// "Lifecycle" events; the subcategory is "Host" or "Component" after the source type.
MetaEvent makeLifecycleInitEvent(SourceType sourceType, const std::string& configGuid,
                                 const DebugStatistics& statistics);
MetaEvent makeLifecycleExitEvent(SourceType sourceType, const std::string& configGuid,
                                 const DebugStatistics& statistics);
MetaEvent makeLifecycleEvent(SourceType sourceType, const std::string& type, const std::string& subtype,
                             uint64_t count);

// The result of a call to one of the SDK's services: "success" for code 0, else "error" with
// the code; the description defaults to the category's message of the code.
MetaEvent makeApiMetaEvent(const std::string& service, int errorCode, const std::error_category& category,
                           const std::string& description);

// The periodic heartbeat with the statistics and the resource samples since the last one.
MetaEvent makeHeartbeatEvent(const DebugStatistics& statistics, const Sampler::Snapshot& samples);

// Stored events or files dropped for space or age: `errorType` names the store, `errorCode`
// the reason ("Empty", "Expire", "Overflow").
MetaEvent makeDiskWarningEvent(const std::string& errorType, const std::string& errorCode, uint64_t count,
                               uint64_t value);

}  // namespace telvor
