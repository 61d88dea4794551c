// What happened to an ingest instance's events and requests between two heartbeats, counted by
// namespace, pipeline kind, item, action and reason, and written as the "entity.debug" group of
// the lifecycle and heartbeat events.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "telvor/ingest/event/pipeline_kind.h"

namespace telvor {

class JsonWriter;

namespace debug {

enum class Item : int32_t { event = 0, http = 1 };

enum class Action : int32_t { saved = 0, rejected = 1, discarded = 2, sent = 3, request = 4 };

enum class Reason : int32_t {
  success = 0,
  error = 1,
  validation = 2,
  opt_out = 3,  // "opt-out"
  decryption = 4,
  filesize = 5,
  payloadsize = 6,
};

// The texts used as member names and in logs; "unknown" for any other value.
const char* itemToString(Item item);
const char* actionToString(Action action);
const char* reasonToString(Reason reason);

}  // namespace debug

class DebugStatistics {
 public:
  // namespace -> kind -> item -> action -> reason -> count; ordered, so output is sorted.
  using Counts =
      std::map<std::string, std::map<int32_t, std::map<int32_t, std::map<int32_t, std::map<int32_t, uint64_t>>>>>;

  // `initial[k]` is the number of events already stored for kind k (meta .. anon), counted as
  // (name, k, event, saved, success).
  DebugStatistics(std::string name, const uint64_t (&initial)[5]);
  // A snapshot object over counts taken from another one.
  DebugStatistics(std::string name, Counts counts);
  DebugStatistics(const DebugStatistics&) = delete;
  DebugStatistics& operator=(const DebugStatistics&) = delete;

  // Adds n to the entry, creating it at 0.
  void add(const std::string& ns, PipelineKind kind, debug::Item item, debug::Action action, debug::Reason reason,
           uint64_t n);
  // The counts, leaving the five (name, kind, event, saved, success) entries at 0.
  Counts takeAndReset();
  Counts copy() const;
  const std::string& name() const { return name_; }

 private:
  static Counts initialCounts(const std::string& name, const uint64_t (&initial)[5]);

  const std::string name_;
  mutable std::mutex mutex_;
  Counts counts_;
};

// Writes "entity.debug" into the object the writer is building: per namespace ("primary" for
// the statistics' own name, else "secondary"), the non-zero counts with a "total" per action.
void writeDebugEntity(JsonWriter& writer, const DebugStatistics& statistics);

}  // namespace telvor
