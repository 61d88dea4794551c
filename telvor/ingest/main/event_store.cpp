#include "telvor/ingest/main/event_store.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "compat/platform/clock.h"
#include "telvor/core/filesystem/fs.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/queue/fq_exception.h"
#include "telvor/core/queue/queue_storage.h"
#include "telvor/core/types/errors.h"
#include "telvor/core/utils/guid.h"

namespace telvor {
namespace {

constexpr const char* kModule = "eventstore";
constexpr const char* kManifestName = "manifest";
// A file that fails again right after it was emptied is not worth another round: the disk
// itself is failing, and retrying would spin for ever.
constexpr int kMaxRepairs = 2;

bool isFqError(const FQException& e, fq::fq_error code) { return e.code() == fq::make_error_code(code); }

}  // namespace

bool isPartFileName(const std::string& name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

EventStore::EventStore(Path folder, PurgeCallback purgeCallback, EventStoreParams params)
    : folder_(std::move(folder)), purgeCallback_(std::move(purgeCallback)), params_(std::move(params)) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadEventStoreIfPresent();
}

EventStore::~EventStore() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (balance_ == 0) removeEventStore();
}

void EventStore::loadEventStoreIfPresent() {
  if (!openManifest(false)) return;
  TELVOR_SLOG(info, kModule, "Loading eventstore: num_files=" << manifest_->recordCount() << " name=" << params_.name);
  truncateIfTooManyFiles();
  dropDamagedManifestRecords();
  for (const std::string& name : manifestNames()) {
    currentPart_ = openPart(name);
    balance_ += recordsOf(currentPart_);
    if (!readPart_) readPart_ = currentPart_;
  }
  TELVOR_SLOG(info, kModule, "Loaded eventstore: num_events=" << balance_.load() << " name=" << params_.name);
}

bool EventStore::openManifest(bool create) {
  if (manifest_) return true;
  const Path path = folder_ / kManifestName;
  if (!path.exists() && !create) return false;
  if (!folder_.exists()) fs::makeDirectories(folder_);
  manifest_ = std::make_unique<fq::QueueStorage>(fq::kEventQueue, path, 0);
  if (create)
    TELVOR_SLOG(info, kModule, "Created eventstore: num_files=" << manifest_->recordCount() << " name=" << params_.name);
  return true;
}

void EventStore::truncateIfTooManyFiles() {
  if (params_.rotationSize == 0) return;
  const unsigned __int128 limit = static_cast<unsigned __int128>(params_.folderSize) * 10 / params_.rotationSize;
  const uint64_t count = manifest_->recordCount();
  if (count <= limit) return;
  TELVOR_LOG(warn, kModule, "too many files: num_files=%llu max_num_files=%llu", static_cast<unsigned long long>(count),
             static_cast<unsigned long long>(limit));
  manifest_.reset();
  fs::removeAll(folder_);
  fs::makeDirectories(folder_);
  manifest_ = std::make_unique<fq::QueueStorage>(fq::kEventQueue, folder_ / kManifestName, 0);
}

std::vector<std::string> EventStore::manifestNames() {
  std::vector<std::string> names;
  fq::QueueHeader snapshot = manifest_->header();
  for (uint64_t left = snapshot.count(); left > 0; --left) {
    std::string name;
    manifest_->readRecord(snapshot, &name);
    names.push_back(std::move(name));
  }
  return names;
}

std::string EventStore::oldestName() {
  fq::QueueHeader snapshot = manifest_->header();
  std::string name;
  if (snapshot.count() > 0) manifest_->readRecord(snapshot, &name);
  return name;
}

void EventStore::dropDamagedManifestRecords() {
  // Part names are joined onto the folder and their files deleted later, so a record that is
  // no part name of ours must never reach a path.
  const std::vector<std::string> names = manifestNames();
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (isPartFileName(name))
      kept.push_back(name);
    else
      TELVOR_SLOG(error, kModule, "drop damaged manifest record: length=" << name.size() << " name=" << params_.name);
  }
  if (kept.size() == names.size()) return;
  manifest_->clear();
  for (const std::string& name : kept) manifest_->push(name);
}

EventStore::PartPtr EventStore::openPart(const std::string& name) {
  auto part = std::make_shared<PartFileQueue>();
  part->name = name;
  part->path = folder_ / name;
  part->queue = std::make_unique<fq::QueueStorage>(fq::kEventQueue, part->path, params_.rotationSize);
  return part;
}

EventStore::PartPtr EventStore::partNamed(const std::string& name) {
  if (currentPart_ && currentPart_->name == name) return currentPart_;
  if (retired_.count(name) == 0) return openPart(name);
  // Retired in this session: its events are counted out already, and what its file still
  // holds must not be read (or counted) a second time.
  auto part = std::make_shared<PartFileQueue>();
  part->name = name;
  part->path = folder_ / name;
  return part;
}

uint64_t EventStore::recordsOf(const PartPtr& part) { return part && part->queue ? part->queue->recordCount() : 0; }

void EventStore::push(const std::string& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  tryPush(payload);
  ++balance_;
  TELVOR_SLOG(info, kModule, "pushed=1 balance=" << balance_.load() << " name=" << params_.name);
}

void EventStore::tryPush(const std::string& payload) {
  for (int repairs = 0;;) {
    openManifest(true);
    if (!currentPart_) {
      purgeEventFiles();
      const std::string name = utils::Guid::generate().toString();
      manifest_->push(name);
      currentPart_ = openPart(name);
      if (!readPart_) readPart_ = currentPart_;
    }
    try {
      currentPart_->queue->push(payload);
      return;
    } catch (const FQException& e) {
      if (isFqError(e, fq::fq_error::file_limit_exceeded)) {
        if (currentPart_->queue->recordCount() == 0)
          throw std::system_error(make_error_code(telvor_error::event_too_big), "event larger than a part file");
        currentPart_.reset();  // the full file stays in the chain
        continue;
      }
      // Anything else, a full disk above all, reports the payload as not stored and leaves the
      // part as it was: emptying it would lose what it holds and make room that says nothing.
      if (!isFqError(e, fq::fq_error::file_corrupt) || ++repairs > kMaxRepairs) throw;
      const uint64_t lost = truncate(*currentPart_);
      TELVOR_LOG(error, kModule, "push failed: truncating fq with num_events=%llu", static_cast<unsigned long long>(lost));
      // A part that could not be made anew takes no more payloads: the next round starts
      // another one, or reports the payload as not stored.
      retireBrokenParts();
    }
  }
}

std::vector<std::string> EventStore::peek(uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    std::vector<std::string> batch = tryPeek(n);
    // Cleared only now: a repair on the way (which sets it) happened before this batch.
    ignorePop_ = false;
    return batch;
  } catch (...) {
    // The pop that follows a failed peek belongs to no batch: it must remove nothing.
    ignorePop_ = true;
    throw;
  }
}

std::vector<std::string> EventStore::tryPeek(uint64_t n) {
  for (int repairs = 0;;) {
    // An empty head part (left by a crash between a pop and its clean-up) must not hide the
    // parts behind it.
    advanceReadPart();
    std::vector<std::string> out;
    if (!readPart_ && manifest_ && manifest_->recordCount() > 0) {
      // The head part was retired: read on from the next one in the chain.
      readPart_ = partNamed(oldestName());
    }
    if (!readPart_) return out;
    if (!readPart_->queue) {  // reading reached a part retired while it was written
      retireBrokenParts();
      continue;
    }
    try {
      fq::QueueHeader snapshot = readPart_->queue->header();
      const uint64_t count = std::min<uint64_t>(n, snapshot.count());
      out.reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        std::string payload;
        readPart_->queue->readRecord(snapshot, &payload);
        out.push_back(std::move(payload));
      }
      return out;
    } catch (const FQException& e) {
      if (!isFqError(e, fq::fq_error::file_corrupt) || ++repairs > kMaxRepairs) throw;
      const uint64_t lost = truncate(*readPart_);
      TELVOR_LOG(error, kModule, "peek failed: truncating fq with num_events=%llu batchSize=%llu",
                 static_cast<unsigned long long>(lost), static_cast<unsigned long long>(n));
      retireBrokenParts();
    }
  }
}

void EventStore::pop(uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ignorePop_) {
    TELVOR_SLOG(info, kModule, "ignore pop=" << n << " name=" << params_.name);
    return;
  }
  if (readPart_ && readPart_->queue) {
    const uint64_t removed = std::min(n, recordsOf(readPart_));
    readPart_->queue->popFront(removed);
    balance_ -= std::min<uint64_t>(removed, balance_);
    advanceReadPart();
  }
  TELVOR_SLOG(info, kModule, "popped=" << n << " balance=" << balance_.load() << " name=" << params_.name);
}

void EventStore::advanceReadPart() {
  if (!readPart_ || recordsOf(readPart_) > 0) return;
  while (balance_ != 0) {
    if (readPart_ == currentPart_) currentPart_.reset();
    remove(readPart_);
    manifest_->popFront(1);
    const std::string next = oldestName();
    if (next.empty()) break;
    readPart_ = partNamed(next);
    if (recordsOf(readPart_) > 0) break;
  }
}

void EventStore::remove(PartPtr& part) {
  if (!part) return;
  const uint64_t count = recordsOf(part);
  const Path path = part->path;
  if (count != 0)
    TELVOR_LOG(warn, kModule, "remove file loses num_events=%llu path=%s", static_cast<unsigned long long>(count),
               path.toString().c_str());
  else
    TELVOR_LOG(debug, kModule, "remove file loses num_events=%llu path=%s", static_cast<unsigned long long>(count),
               path.toString().c_str());
  part->queue.reset();
  retired_.erase(part->name);  // its manifest record goes with it
  part.reset();
  fs::remove(path);
}

uint64_t EventStore::truncate(PartFileQueue& part) {
  const uint64_t lost = part.queue ? part.queue->recordCount() : 0;
  TELVOR_LOG(warn, kModule, "truncate file loses num_events=%llu path=%s", static_cast<unsigned long long>(lost),
             part.path.toString().c_str());
  part.queue.reset();
  balance_ -= std::min<uint64_t>(lost, balance_);
  // The batch out of this part is gone with it: the pop that ends it must not take the
  // payloads pushed after the repair.
  if (&part == readPart_.get()) ignorePop_ = true;
  // A file that stays (it cannot be deleted) would reopen with the records just counted out,
  // to be lost and counted again at every repair: such a part is broken as well.
  if (!fs::remove(part.path)) {
    TELVOR_LOG(error, kModule, "broken part: cannot delete path=%s", part.path.toString().c_str());
  } else {
    try {
      part.queue = std::make_unique<fq::QueueStorage>(fq::kEventQueue, part.path, params_.rotationSize);
    } catch (const FQException& e) {
      // A failing disk (read-only, I/O errors): the part stays without a queue, broken.
      TELVOR_LOG(error, kModule, "broken part: cannot recreate path=%s error=%s", part.path.toString().c_str(),
                 e.what());
    }
  }
  if (!part.queue) retired_.insert(part.name);  // until retireBrokenParts or reading drops its record
  return lost;
}

void EventStore::retireBrokenParts() {
  if (currentPart_ && !currentPart_->queue) currentPart_.reset();  // its record goes when reading reaches it
  if (readPart_ && !readPart_->queue) {
    ignorePop_ = true;  // whatever batch came out of it is gone
    remove(readPart_);
    manifest_->popFront(1);
  }
}

void EventStore::purgeEventFiles() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(compat::clock().wallNow().time_since_epoch()).count();
  const int64_t ttlSeconds = params_.ttl / 1000;

  uint64_t folderSize = 0;
  fs::listDirectory(folder_, [&](const std::string& name) {
    if (name != kManifestName) folderSize += static_cast<uint64_t>(std::max<int64_t>(0, (folder_ / name).getFileSize()));
    return true;
  });
  const uint64_t initialSize = folderSize;

  uint64_t emptyFiles = 0, expireFiles = 0, expireEvents = 0, overflowFiles = 0, overflowEvents = 0;
  while (manifest_->recordCount() > 0) {
    if (!readPart_) readPart_ = partNamed(oldestName());
    const uint64_t count = recordsOf(readPart_);
    if (count == 0) {
      ++emptyFiles;
    } else if (now - readPart_->path.getModTime() >= ttlSeconds) {
      ++expireFiles;
      expireEvents += count;
    } else if (folderSize > params_.folderSize) {
      ++overflowFiles;
      overflowEvents += count;
    } else {
      break;
    }
    folderSize -= std::min<uint64_t>(folderSize, std::max<int64_t>(0, readPart_->path.getFileSize()));
    remove(readPart_);
    manifest_->popFront(1);
  }

  const uint64_t files = emptyFiles + expireFiles + overflowFiles;
  const uint64_t events = expireEvents + overflowEvents;
  balance_ -= std::min<uint64_t>(events, balance_);
  if (files == 0) return;
  ignorePop_ = true;
  TELVOR_SLOG(warn, kModule,
              "dropped files=" << files << " num_events=" << events << " ttl=" << params_.ttl << "ms name=" << params_.name);
  if (!purgeCallback_) return;
  if (emptyFiles) purgeCallback_(params_.name, "Empty", emptyFiles, initialSize);
  if (expireFiles) purgeCallback_(params_.name, "Expire", expireEvents, initialSize);
  if (overflowFiles) purgeCallback_(params_.name, "Overflow", overflowEvents, initialSize);
}

void EventStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  removeEventStore();
}

void EventStore::removeEventStore() {
  if (!folder_.exists()) return;
  TELVOR_SLOG(info, kModule, "Delete eventstore: num_events=" << balance_.load() << " name=" << params_.name);
  currentPart_.reset();
  readPart_.reset();
  retired_.clear();
  manifest_.reset();
  if (balance_ != 0) ignorePop_ = true;
  balance_ = 0;
  fs::removeAll(folder_);
}

}  // namespace telvor
