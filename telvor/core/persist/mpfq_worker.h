// One shard file of the multi-part record store and the serial queue that processes it: when
// an event's end record has been pushed, the worker hands the event's records, in file order,
// to the record handler, marks the event consumed on its begin record and pops consumed
// records as they reach the head of the file. Records of an earlier run are completed first.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "telvor/core/filesystem/path.h"
#include "telvor/core/persist/mp_record.h"
#include "telvor/core/task/serial_queue.h"

namespace telvor {

namespace fq {
class QueueStorage;
}

class MPFQWorker {
 public:
  // Called on the worker's queue with each record of one event in file order; false ends the
  // walk early (the event still counts as consumed).
  using RecordHandler = std::function<bool(const MPRecord::Header&, const std::string& payload)>;
  // Called after the shard file was deleted.
  using FileDeletedHandler = std::function<void()>;

  struct VisitState {
    bool stopped = false;
    bool endSeen = false;
    bool limited = false;
    uint64_t remaining = 0;
  };
  struct FindResult {
    bool stopped = false;
    uint64_t skipped = 0;
    utils::Guid guid;  // the first valid begin record's; all zero when there is none
  };

  // Opens the shard file when it exists.
  MPFQWorker(std::string name, Path path);
  // Stops processing (a running step finishes), closes the file and deletes it when empty.
  ~MPFQWorker();
  MPFQWorker(const MPFQWorker&) = delete;
  MPFQWorker& operator=(const MPFQWorker&) = delete;

  void setRecordHandler(RecordHandler handler) { recordHandler_ = std::move(handler); }
  void setFileDeletedHandler(FileDeletedHandler handler) { fileDeletedHandler_ = std::move(handler); }

  // Starts processing when the shard file exists.
  void resumeIfPresent();
  // Appends a record on the caller's thread; an end record queues its event for processing.
  // Throws FQException when the file cannot be created or written.
  void push(const MPRecord& record);

  const std::string& name() const { return name_; }
  uint64_t balance() const { return balance_; }

 private:
  void init();
  void schedule();
  void finalize(const utils::Guid& guid);
  void processNext();
  // The steps below run on the worker's queue with the open shard queue.
  FindResult dropConsumed(fq::QueueStorage& q);
  FindResult findFirst(fq::QueueStorage& q);
  void popRecords(fq::QueueStorage& q, uint64_t n);
  void visit(fq::QueueStorage& q, const utils::Guid& guid, VisitState& state);
  void invalidate(fq::QueueStorage& q, const utils::Guid& guid, VisitState& state);
  void close();
  // Empties a shard file that cannot be read, so that later events are not held up for ever;
  // false while a push is in flight (the next step tries again).
  bool truncate(fq::QueueStorage& q);
  // The open queue (created when `create` is set and the file is missing), or null.
  fq::QueueStorage* openStorage(bool create);

  SerialQueue queue_;
  std::string name_;
  Path path_;
  RecordHandler recordHandler_;
  FileDeletedHandler fileDeletedHandler_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> balance_{0};
  uint64_t prev_ = 0;
  std::deque<utils::Guid> pendingGuids_;
  bool workPending_ = false;
  std::atomic<int64_t> pushesInFlight_{0};
  std::mutex mutex_;
  std::unique_ptr<fq::QueueStorage> storage_;
};

}  // namespace telvor
