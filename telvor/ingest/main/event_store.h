// The persistent first-in, first-out queue of one event pipeline: a manifest queue file that
// lists part files, oldest first, and the part files that hold the payloads. A full part starts
// another; parts go when they are empty, too old or when the folder grows past its limit; a
// part that cannot be read or written is emptied and the operation goes on with it; a part
// whose file cannot even be made anew is retired and the store goes on without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "telvor/core/filesystem/path.h"

namespace telvor {

namespace fq {
class QueueStorage;
}  // namespace fq

// Limits of one store, from the ingest configuration's reserved.filerotation values.
struct EventStoreParams {
  std::string name;           // the pipeline's name, in every log line and purge report
  uint64_t rotationSize = 0;  // payload bytes one part file holds
  uint64_t folderSize = 0;    // part-file bytes the folder may hold before old parts go
  int64_t ttl = 0;            // retention period of a part file, milliseconds
};

// An event queue as the pipeline sees it.
class Queue {
 public:
  virtual ~Queue() = default;
  // Appends one payload. Throws std::system_error (telvor_error event_too_big when the payload
  // does not fit an empty part; the queue file layer's errors otherwise).
  virtual void push(const std::string& payload) = 0;
  // Removes the n oldest payloads, the ones the last peek returned.
  virtual void pop(uint64_t n) = 0;
  // Up to n payloads from the head, oldest first, not removed; never more than one part holds.
  virtual std::vector<std::string> peek(uint64_t n) = 0;
  // The number of payloads stored; no disk access.
  virtual uint64_t size() = 0;
  // Deletes every payload together with the store's folder.
  virtual void clear() = 0;
};

class EventStore final : public Queue {
 public:
  // (name, reason "Empty" / "Expire" / "Overflow", count, folder size before the purge).
  using PurgeCallback = std::function<void(const std::string&, const std::string&, uint64_t, uint64_t)>;

  // Loads the store left in `folder` by an earlier run; creates nothing when there is none.
  EventStore(Path folder, PurgeCallback purgeCallback, EventStoreParams params);
  // An empty store deletes its folder; one with payloads keeps its files for the next run.
  ~EventStore() override;
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  void push(const std::string& payload) override;
  void pop(uint64_t n) override;
  std::vector<std::string> peek(uint64_t n) override;
  uint64_t size() override { return balance_; }
  void clear() override;

  // The store's folder; "manifest" and the part files live in it.
  const Path& folder() const { return folder_; }

 private:
  // One part file, shared by the write and the read position when they are the same file.
  struct PartFileQueue {
    std::string name;
    Path path;
    std::unique_ptr<fq::QueueStorage> queue;
  };
  using PartPtr = std::shared_ptr<PartFileQueue>;

  void loadEventStoreIfPresent();
  bool openManifest(bool create);
  void truncateIfTooManyFiles();
  // The manifest's records, oldest first.
  std::vector<std::string> manifestNames();
  // The oldest manifest record, or empty when there is none.
  std::string oldestName();
  // Keeps only the records that name a part file of this store (damaged ones are dropped).
  void dropDamagedManifestRecords();
  PartPtr openPart(const std::string& name);
  // The part a manifest record names: the write part when it is that file, a broken part
  // (no queue) when it was retired in this session, else the file opened.
  PartPtr partNamed(const std::string& name);
  void tryPush(const std::string& payload);
  std::vector<std::string> tryPeek(uint64_t n);
  void advanceReadPart();
  void remove(PartPtr& part);
  // Empties the part's file in place; answers the number of payloads lost, counted out once.
  // When the file cannot be deleted or made anew the part is left broken: without a queue.
  // Repairing the read part makes the pending batch's pop remove nothing.
  uint64_t truncate(PartFileQueue& part);
  // Takes broken parts out of use: a broken write part is dropped (the next push starts
  // another; its record goes when reading reaches it), a broken read part is removed with its
  // manifest record and the pending batch's pop removes nothing. Never dereferenced.
  void retireBrokenParts();
  void purgeEventFiles();
  void removeEventStore();
  uint64_t recordsOf(const PartPtr& part);

  std::mutex mutex_;
  const Path folder_;
  const PurgeCallback purgeCallback_;
  const EventStoreParams params_;
  std::unique_ptr<fq::QueueStorage> manifest_;
  PartPtr currentPart_;
  PartPtr readPart_;
  // Names of parts retired in this session whose manifest records are still listed.
  std::set<std::string> retired_;
  std::atomic<uint64_t> balance_{0};
  bool ignorePop_ = false;
};

// True for the lower-case 8-4-4-4-12 GUID text that names a part file.
bool isPartFileName(const std::string& name);

}  // namespace telvor
