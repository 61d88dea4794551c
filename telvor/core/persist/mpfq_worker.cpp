/*
 * Processes one shard queue file of multi-part records on its own serial queue. push appends
 * records from any thread and, on an end record, queues that event's GUID. Each processing step
 * first pops leading records that are not valid begin records. It then walks the file for one
 * event: an event left by an earlier run (prev_) first, otherwise the oldest pending GUID. Each of
 * that event's records goes to the record handler, and its begin record is then marked invalid in
 * place so the next step pops it. balance_ counts records in the file. When nothing is pending the
 * file is closed, and deleted if the count is zero. mutex_ guards the open storage, and
 * pushesInFlight_ keeps close and truncate away from a push that is under way.
 */
#include "telvor/core/persist/mpfq_worker.h"

#include "telvor/core/filesystem/fs.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/queue/queue_storage.h"

namespace telvor {
namespace {

constexpr const char* kModule = "mpfqw";
constexpr uint32_t kHeaderBytes = MPRecord::Header::kEncodedSize;

// Reads the multi-part header of the cursor's current record. A record too short for it or
// with a foreign header size is logged and answers false; no payload length is taken from it.
bool readHeader(fq::QueueCursor& cursor, uint32_t& length, MPRecord::Header& header, const std::string& name) {
  // Reads the length first, so a record shorter than a header is rejected before any bytes are
  // read from it.
  length = cursor.readLength();
  if (length < kHeaderBytes) {
    TELVOR_SLOG(warn, kModule, "skip short record len=" << length << " name=" << name);
    return false;
  }
  unsigned char bytes[kHeaderBytes];
  cursor.read(bytes, sizeof bytes, 0);
  header = MPRecord::Header::decode(bytes);
  // Only the header size this code writes (28) is accepted; any other value marks a record from an
  // unknown layout.
  if (header.headerSize != MPRecord::Header::kHeaderSize) {
    TELVOR_SLOG(warn, kModule, "skip record with headerSize=" << header.headerSize << " name=" << name);
    return false;
  }
  return true;
}

}  // namespace

MPFQWorker::MPFQWorker(std::string name, Path path) : name_(std::move(name)), path_(std::move(path)) { init(); }

MPFQWorker::~MPFQWorker() {
  // Set first so that a walk in progress breaks out at its next check; the queue is then stopped,
  // and close deletes an empty file.
  stopping_ = true;
  queue_.stop();
  close();
}

void MPFQWorker::init() {
  try {
    if (fq::QueueStorage* q = openStorage(false)) {
      // prev_ marks how many records came from an earlier run; processNext finishes those events
      // before new ones.
      balance_ = prev_ = q->recordCount();
      TELVOR_SLOG(info, kModule, "loaded num_items=" << balance_.load() << " name=" << name_);
    }
  } catch (const FQException& e) {
    TELVOR_SLOG(error, kModule, "cannot open name=" << name_ << " error=" << e.what());
  }
}

void MPFQWorker::resumeIfPresent() {
  try {
    // With no file there is nothing to resume and no work is scheduled.
    if (!openStorage(false)) return;
  } catch (const FQException& e) {
    TELVOR_SLOG(error, kModule, "cannot open name=" << name_ << " error=" << e.what());
    return;
  }
  workPending_ = true;
  schedule();
}

void MPFQWorker::push(const MPRecord& record) {
  {
    // The count rises before the storage is opened, so a close running concurrently cannot drop
    // the file this push writes to; the guard lowers it even when the push throws.
    ++pushesInFlight_;
    struct InFlight {
      std::atomic<int64_t>& count;
      ~InFlight() { --count; }
    } inFlight{pushesInFlight_};
    openStorage(true)->push(record.serialize());
    const uint64_t balance = ++balance_;
    TELVOR_SLOG(info, kModule, "pushed guid=" << record.header().text() << " balance=" << balance << " name=" << name_);
  }
  // Out of flight first: the step that finishes this event must be free to close the file.
  if (record.header().kind == MPRecord::kEnd) finalize(record.header().guid);
}

void MPFQWorker::schedule() {
  // One step per task; the task queues another while work is pending, so other tasks such as
  // finalize can run between steps.
  queue_.schedule<SerialQueue>(0, [this] {
    try {
      processNext();
    } catch (const FQException& e) {
      // Only a corrupt file is handled: everything in it is discarded and the step is not retried;
      // any other error propagates.
      if (e.code() != fq::make_error_code(fq::fq_error::file_corrupt)) throw;
      fq::QueueStorage* q = openStorage(false);
      if (!q) throw;
      TELVOR_SLOG(error, kModule, "processing failed: " << e.what() << " name=" << name_);
      truncate(*q);
    }
    if (workPending_) schedule();
  });
}

void MPFQWorker::finalize(const utils::Guid& guid) {
  queue_.schedule<SerialQueue>(0, [this, guid] {
    // pendingGuids_ is changed only by tasks on the serial queue, so steps see the GUIDs in the
    // order their end records were pushed.
    pendingGuids_.push_back(guid);
    workPending_ = true;
    schedule();
  });
}

void MPFQWorker::processNext() {
  fq::QueueStorage* q = openStorage(false);
  if (!q) {
    workPending_ = false;  // nothing on disk to work on
    return;
  }
  const FindResult found = dropConsumed(*q);
  if (found.stopped) return;
  // For example, prev_ 5 lets the walk see at most the first 5 records; if no end record appears
  // among them, visit supplies one.
  if (prev_ > 0) {
    // An event of an earlier run: walk no further than that run's records.
    VisitState state{.limited = true, .remaining = prev_};
    visit(*q, found.guid, state);
    if (!state.stopped) invalidate(*q, found.guid, state);
    return;
  }
  if (pendingGuids_.empty()) {
    // Nothing left to do: the file is released, and deleted if balance_ is 0.
    close();
    workPending_ = false;
    return;
  }
  const utils::Guid guid = pendingGuids_.front();
  VisitState state;
  visit(*q, guid, state);
  if (state.stopped) return;
  invalidate(*q, guid, state);
  // A stop during invalidation keeps the GUID, so the same event is processed again next time.
  if (!state.stopped) pendingGuids_.pop_front();
}

MPFQWorker::FindResult MPFQWorker::dropConsumed(fq::QueueStorage& q) {
  // For example, a file holding an invalidated begin, a part, an end and then a valid begin pops 3
  // records and returns the last begin's GUID.
  FindResult found = findFirst(q);
  if (found.skipped > 0) popRecords(q, found.skipped);
  return found;
}

MPFQWorker::FindResult MPFQWorker::findFirst(fq::QueueStorage& q) {
  FindResult found;
  fq::QueueCursor cursor(q);
  while (cursor.remaining() > 0 && !stopping_) {
    uint32_t length = 0;
    MPRecord::Header header;
    if (readHeader(cursor, length, header, name_)) {
      if (header.kind == MPRecord::kBegin && header.valid()) {
        found.guid = header.guid;
        TELVOR_SLOG(debug, kModule, "found rec=" << header.text());
        return found;
      }
      TELVOR_SLOG(debug, kModule, "skip rec=" << header.text());
    }
    // Records with an unreadable header count as skipped too, so they are popped with the rest.
    ++found.skipped;
    cursor.advance();
  }
  found.stopped = stopping_;
  return found;
}

void MPFQWorker::popRecords(fq::QueueStorage& q, uint64_t n) {
  q.popFront(n);
  // fetch_sub returns the old count, so n is subtracted again to log the new one.
  const uint64_t balance = balance_.fetch_sub(n) - n;
  // prev_ stops at 0, since the popped records may include ones pushed in this run.
  prev_ = prev_ > n ? prev_ - n : 0;
  TELVOR_SLOG(info, kModule, "popped=" << n << " balance=" << balance << " prev=" << prev_ << " name=" << name_);
}

void MPFQWorker::visit(fq::QueueStorage& q, const utils::Guid& guid, VisitState& state) {
  fq::QueueCursor cursor(q);  // records pushed from now on are not part of this walk
  state.stopped = stopping_;
  if (!state.stopped && !state.endSeen) {
    while (!(state.limited && state.remaining == 0) && cursor.remaining() > 0) {
      uint32_t length = 0;
      MPRecord::Header header;
      if (readHeader(cursor, length, header, name_) && header.guid == guid) {
        state.endSeen = header.kind == MPRecord::kEnd;
        TELVOR_SLOG(debug, kModule, "visit rec=" << header.text());
        // The payload is the rest of the record after the 32-byte header; for a header-only record
        // it is empty and nothing more is read.
        std::string payload(length - kHeaderBytes, '\0');
        if (!payload.empty()) cursor.read(payload.data(), payload.size(), kHeaderBytes);
        // A handler that returns false ends the walk early.
        if (recordHandler_ && !recordHandler_(header, payload)) return;
      }
      cursor.advance();
      // Each record walked, whether or not it belongs to the event, uses up one of the limited
      // walk's records.
      if (state.remaining > 0) --state.remaining;
      state.stopped = stopping_;
      if (state.stopped || state.endSeen) break;
    }
  }
  if (!state.endSeen && state.limited && state.remaining == 0 && recordHandler_) {
    // The earlier run ended before the event did: close it with what is on disk.
    const MPRecord end = MPRecord::end(guid);
    // The supplied end record carries the current time and an empty payload, and it is never
    // written to the file.
    recordHandler_(end.header(), std::string());
  }
}

void MPFQWorker::invalidate(fq::QueueStorage& q, const utils::Guid& guid, VisitState& state) {
  fq::QueueCursor cursor(q);
  state.stopped = stopping_;
  if (state.stopped) return;
  while (cursor.remaining() > 0) {
    uint32_t length = 0;
    MPRecord::Header header;
    if (readHeader(cursor, length, header, name_) && header.kind == MPRecord::kBegin && header.valid() &&
        header.guid == guid) {
      // Only the valid bit is cleared; the header is rewritten in place and the record count is
      // unchanged.
      header.flags &= static_cast<uint16_t>(~MPRecord::kValid);
      unsigned char bytes[kHeaderBytes];
      header.encode(bytes);
      cursor.write(bytes, sizeof bytes, 0);
      TELVOR_SLOG(info, kModule, "invalidate rec=" << header.text());
      return;
    }
    cursor.advance();
    state.stopped = stopping_;
    if (state.stopped) return;
  }
}

void MPFQWorker::close() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A push in flight is writing through storage_, so the file stays open; the last step of that
  // event closes it later.
  if (!storage_ || pushesInFlight_ != 0) return;
  storage_.reset();
  TELVOR_SLOG(info, kModule, "close num_items=" << balance_.load() << " name=" << name_);
  if (balance_ != 0) return;
  TELVOR_SLOG(info, kModule, "delete name=" << name_);
  fs::remove(path_);
  lock.unlock();
  // The handler is called after unlocking, so it may call back into this worker.
  if (fileDeletedHandler_) fileDeletedHandler_();
}

bool MPFQWorker::truncate(fq::QueueStorage& q) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refuses to clear while a push is writing, and leaves the file as it is.
  if (pushesInFlight_ != 0) return false;
  TELVOR_SLOG(error, kModule, "truncating shard loses num_items=" << balance_.load() << " name=" << name_);
  q.clear();
  balance_ = 0;
  prev_ = 0;
  pendingGuids_.clear();
  return true;
}

fq::QueueStorage* MPFQWorker::openStorage(bool create) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (storage_) return storage_.get();
  // Without create, a missing file opens nothing, so reading paths never create an empty shard
  // file.
  if (!create && !path_.exists()) return nullptr;
  storage_ = std::make_unique<fq::QueueStorage>(fq::kMultiPartQueue, path_, 0);
  return storage_.get();
}

}  // namespace telvor
