/*
 * Counts pipeline events in nested maps keyed by namespace, pipeline kind, item, action and
 * reason, all under one mutex, and writes them as a JSON entity. Readers either copy the counts or
 * swap in fresh ones under the lock, so JSON writing and building the replacement both happen
 * outside it. The to-string functions turn the integer keys back into names, with "unknown" for
 * values past their tables.
 */
#include "telvor/ingest/event/debug_statistics.h"

#include <utility>

#include "telvor/core/json/writer.h"

namespace telvor {

const char* pipelineKindToString(PipelineKind kind) {
  static const char* const kNames[] = {"meta", "auth_invalid", "auth", "anon_invalid", "anon"};
  const auto i = static_cast<int32_t>(kind);
  return i >= 0 && i < 5 ? kNames[i] : "unknown";
}

namespace debug {
namespace {

template <size_t N>
const char* nameOf(const char* const (&names)[N], int32_t value) {
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "unknown";
}

}  // namespace

const char* itemToString(Item item) {
  static const char* const kNames[] = {"event", "http"};
  return nameOf(kNames, static_cast<int32_t>(item));
}

const char* actionToString(Action action) {
  static const char* const kNames[] = {"saved", "rejected", "discarded", "sent", "request"};
  return nameOf(kNames, static_cast<int32_t>(action));
}

const char* reasonToString(Reason reason) {
  static const char* const kNames[] = {"success",    "error",    "validation", "opt-out",
                                       "decryption", "filesize", "payloadsize"};
  return nameOf(kNames, static_cast<int32_t>(reason));
}

}  // namespace debug

DebugStatistics::DebugStatistics(std::string name, const uint64_t (&initial)[5])
    : name_(std::move(name)), counts_(initialCounts(name_, initial)) {}

DebugStatistics::DebugStatistics(std::string name, Counts counts) : name_(std::move(name)), counts_(std::move(counts)) {}

// Seeds the primary namespace with an event/saved/success count for each of the five kinds, so
// that namespace always has an entry even when every count is zero.
DebugStatistics::Counts DebugStatistics::initialCounts(const std::string& name, const uint64_t (&initial)[5]) {
  Counts counts;
  for (int32_t kind = 0; kind < 5; ++kind)
    counts[name][kind][static_cast<int32_t>(debug::Item::event)][static_cast<int32_t>(debug::Action::saved)]
          [static_cast<int32_t>(debug::Reason::success)] = initial[kind];
  return counts;
}

void DebugStatistics::add(const std::string& ns, PipelineKind kind, debug::Item item, debug::Action action,
                          debug::Reason reason, uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] creates any missing level on first use, so a new namespace or key needs no setup
  // before add.
  counts_[ns][static_cast<int32_t>(kind)][static_cast<int32_t>(item)][static_cast<int32_t>(action)]
         [static_cast<int32_t>(reason)] += n;
}

DebugStatistics::Counts DebugStatistics::takeAndReset() {
  static const uint64_t kZero[5] = {};
  // Built before the lock is taken, so the allocation does not hold up concurrent add calls. After
  // the swap, fresh holds the old counts.
  Counts fresh = initialCounts(name_, kZero);
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(fresh, counts_);
  return fresh;
}

DebugStatistics::Counts DebugStatistics::copy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void writeDebugEntity(JsonWriter& writer, const DebugStatistics& statistics) {
  const DebugStatistics::Counts counts = statistics.copy();
  // Only an object built from empty Counts has no namespace at all; otherwise the primary
  // namespace is always present.
  if (counts.empty()) return;
  writer.startObject("entity.debug");
  writer.startObject("cache");
  for (const auto& [ns, kinds] : counts) {
    writer.startObject(ns);
    writer.writeString("namespace", ns == statistics.name() ? "primary" : "secondary");
    for (const auto& [kind, items] : kinds) {
      bool kindWritten = false;
      writer.startObject(pipelineKindToString(static_cast<PipelineKind>(kind)));
      for (const auto& [item, actions] : items) {
        bool itemWritten = false;
        writer.startObject(debug::itemToString(static_cast<debug::Item>(item)));
        for (const auto& [action, reasons] : actions) {
          uint64_t total = 0;
          writer.startObject(debug::actionToString(static_cast<debug::Action>(action)));
          // Example: success 4 and error 1 under one action write "success": 4, "error": 1 and
          // "total": 5; reasons with a zero count are skipped.
          for (const auto& [reason, count] : reasons) {
            if (count == 0) continue;
            writer.writeUint(debug::reasonToString(static_cast<debug::Reason>(reason)), count);
            total += count;
          }
          if (total != 0) writer.writeUint("total", total);
          // Empty containers are dropped, so only branches with a count reach the output.
          writer.endObject(total != 0);
          itemWritten |= total != 0;
        }
        writer.endObject(itemWritten);
        kindWritten |= itemWritten;
      }
      writer.endObject(kindWritten);
    }
    // Namespaces are kept even with no counts, so a freshly reset object still writes its name
    // with "namespace": "primary".
    writer.endObject(true);
  }
  writer.endObject(true);
  writer.endObject(true);
}

}  // namespace telvor
