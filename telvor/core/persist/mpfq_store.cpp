/*
 * Owns a folder of shard queue files, one MPFQWorker per two-hex-digit shard name. Each push goes
 * to the worker of the record's shard. getWorker creates the folder lazily, makes each worker at
 * most once under mutex_, gives it the current handlers and resumes it if its file already exists.
 * start makes workers for the shard files left on disk, so their events get completed. The
 * destructor releases the workers and then deletes the folder if nothing is left in it.
 */
#include "telvor/core/persist/mpfq_store.h"

#include <cctype>
#include <vector>

#include "telvor/core/filesystem/fs.h"
#include "telvor/core/logging/log.h"

namespace telvor {
namespace {

constexpr const char* kModule = "mpfqs";

bool isShardName(const std::string& name) {
  // Other entries in the folder are never treated as shards.
  return name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
         std::isxdigit(static_cast<unsigned char>(name[1]));
}

}  // namespace

MPFQStore::MPFQStore(Path folder, PurgeCallback purgeCallback, Params params)
    : folder_(std::move(folder)), purgeCallback_(std::move(purgeCallback)), params_(std::move(params)) {
  TELVOR_SLOG(info, kModule, "open name=" << params_.name);
}

MPFQStore::~MPFQStore() {
  std::unordered_map<std::string, std::shared_ptr<MPFQWorker>> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The map is emptied under the lock but cleared outside it, so worker destructors, which close
    // files and may call the file-deleted handler, run without mutex_ held.
    workers.swap(workers_);
  }
  workers.clear();
  const bool remove = isEmpty();
  if (remove) fs::removeAll(folder_);
  TELVOR_SLOG(info, kModule, "close remove=" << (remove ? 1 : 0) << " name=" << params_.name);
}

void MPFQStore::setRecordHandler(MPFQWorker::RecordHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  recordHandler_ = std::move(handler);
}

void MPFQStore::setFileDeletedHandler(MPFQWorker::FileDeletedHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  fileDeletedHandler_ = std::move(handler);
}

void MPFQStore::start() {
  std::vector<std::string> shards;
  fs::listDirectory(folder_, [&](const std::string& name) {
    // Returning true keeps the listing going.
    if (isShardName(name)) shards.push_back(name);
    return true;
  });
  for (const std::string& shard : shards) getWorker(shard);
}

bool MPFQStore::isEmpty() const {
  bool empty = true;
  // The callback returns false at the first entry it sees, which ends the listing and marks the
  // folder non-empty.
  fs::listDirectory(folder_, [&](const std::string&) { return empty = false; });
  return empty;
}

void MPFQStore::pushBegin(const utils::Guid& guid) { push(MPRecord::begin(guid)); }
void MPFQStore::pushSubmitParams(const utils::Guid& guid, const std::string& text) {
  push(MPRecord::submitParams(guid, text));
}
void MPFQStore::pushPart(const utils::Guid& guid, const std::string& text, bool partFlag) {
  push(MPRecord::part(guid, text, partFlag));
}
void MPFQStore::pushEnd(const utils::Guid& guid) { push(MPRecord::end(guid)); }

void MPFQStore::push(const MPRecord& record) { getWorker(record.shardName())->push(record); }

std::shared_ptr<MPFQWorker> MPFQStore::getWorker(const std::string& shardName) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = workers_.find(shardName);
  // The mutex makes two first pushes to one shard share a single worker.
  if (found != workers_.end()) return found->second;
  // A failure is logged by the folder operation and tried again by the next call.
  if (!folderReady_) folderReady_ = folder_.exists() || fs::makeDirectories(folder_);
  // For example, shard "3f" with name "ev" gives worker "3f.ev" on file <folder>/3f.
  auto worker = std::make_shared<MPFQWorker>(shardName + "." + params_.name, folder_ / shardName);
  workers_.emplace(shardName, worker);
  // Handlers are copied at creation, so later setRecordHandler calls do not reach existing
  // workers.
  worker->setRecordHandler(recordHandler_);
  worker->setFileDeletedHandler(fileDeletedHandler_);
  // Processing is scheduled only when the shard file already exists.
  worker->resumeIfPresent();
  return worker;
}

}  // namespace telvor
