// Keeps the records of multi-part events on disk until each event is complete, then hands the
// event's records in order to a record handler. Records are spread over up to 256 shard files
// in one folder by the first byte of the event's GUID, each processed by its own worker, so all
// records of one event stay in one file in push order. Events left open by an earlier run are
// completed from what is on disk when the store is started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "telvor/core/filesystem/path.h"
#include "telvor/core/persist/mpfq_worker.h"

namespace telvor {

class MPFQStore {
 public:
  // Kept for the owner; the store never purges.
  using PurgeCallback = std::function<void(const std::string&, const std::string&, uint64_t, uint64_t)>;

  struct Params {
    std::string name;                  // in log lines and worker names
    uint64_t eventFileRotationSize = 0;  // kept, not applied: shard files have no limit
    uint64_t eventFolderSize = 0;
    uint64_t eventFileRetentionPeriod = 0;
  };

  // Creates nothing on disk.
  MPFQStore(Path folder, PurgeCallback purgeCallback, Params params);
  // Stops the workers (empty shard files are deleted) and deletes the folder when it is empty.
  ~MPFQStore();
  MPFQStore(const MPFQStore&) = delete;
  MPFQStore& operator=(const MPFQStore&) = delete;

  // Set both before start and before the first push; workers made later take the new ones.
  void setRecordHandler(MPFQWorker::RecordHandler handler);
  void setFileDeletedHandler(MPFQWorker::FileDeletedHandler handler);

  // Starts a worker for every shard file in the folder (a name of exactly two hex digits), which
  // completes the events found there.
  void start();
  // True when the folder is missing or holds no entry that does not begin with ".".
  bool isEmpty() const;

  // Push one record of an event; pushEnd completes it. Throw FQException when the shard file
  // cannot be created or written.
  void pushBegin(const utils::Guid& guid);
  void pushSubmitParams(const utils::Guid& guid, const std::string& text);
  void pushPart(const utils::Guid& guid, const std::string& text, bool partFlag);
  void pushEnd(const utils::Guid& guid);
  void push(const MPRecord& record);

  // The shard's worker, made on first use.
  std::shared_ptr<MPFQWorker> getWorker(const std::string& shardName);

 private:
  Path folder_;
  PurgeCallback purgeCallback_;
  Params params_;
  MPFQWorker::RecordHandler recordHandler_;
  MPFQWorker::FileDeletedHandler fileDeletedHandler_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<MPFQWorker>> workers_;
  bool folderReady_ = false;
};

}  // namespace telvor
