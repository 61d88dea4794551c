// A crash-safe first-in, first-out queue of variable-length binary records in one file.
//
// Layout (little-endian): 8-byte magic of the queue type, the active-slot byte, 7 zero bytes,
// two 64-byte header slots, then the data area. Each record is a 32-bit length and that many
// payload bytes, written once and never moved. A header update goes to the slot that is not
// current and is then made current by flipping the active-slot byte, so a crash at any point
// reopens at the state before or after the update, never between.
//
// Locking: push, popFront, clear, recordCount, header, readRecord and every cursor step take
// the queue's mutex themselves. Pushes may come from any thread while one consumer walks and
// pops; a walk sees only the records of its header snapshot.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "telvor/core/filesystem/path.h"
#include "telvor/core/queue/file_handle.h"
#include "telvor/core/queue/fq_exception.h"
#include "telvor/core/queue/queue_header.h"

namespace telvor::fq {

// What tells the queue files of one user apart: the magic in their first 8 bytes and the
// least number of bytes by which their data area grows.
struct QueueType {
  uint64_t magic;
  uint64_t growthStep;
};

// The multi-part record store's shard files.
inline constexpr QueueType kMultiPartQueue{0x100000000000965DULL, 102400};
// The event store's manifest and part files.
inline constexpr QueueType kEventQueue{0x24792BC719CA965DULL, 80};

inline constexpr uint64_t kFileHeaderSize = 144;

// The longest payload a record may have. The SDK's records are single events and the texts of
// multi-part events, a few KiB each; an event store part file holds 10 MiB by default, so no
// payload the SDK would keep comes near this. Writer and reader hold to the same bound, so a
// length beyond it can only be damage or a planted file, and a reader running as root never
// allocates what a file merely claims (a sparse file costs its owner no disk).
inline constexpr uint32_t kMaxRecordLength = 32u << 20;

class QueueStorage {
 public:
  // Opens the queue file at `path`, or creates it when it is missing, shorter than the file
  // header, of another type or with a header that cannot describe the file or claims more than
  // `maxDataSize`. A `maxDataSize` of 0 means no limit; otherwise a new file takes its full size
  // at once.
  // Throws FQException file_open_failed when the file cannot be created or opened.
  QueueStorage(const QueueType& type, Path path, uint64_t maxDataSize);
  // Closes the file; its last written header stays.
  ~QueueStorage();
  QueueStorage(const QueueStorage&) = delete;
  QueueStorage& operator=(const QueueStorage&) = delete;

  // Appends one record and persists the header. Throws file_limit_exceeded when the record is
  // longer than kMaxRecordLength or the file would pass its limit (nothing changes), telvor_error disk_full when the disk has no room for it
  // and file_corrupt "write-failed" when a write fails otherwise; after a failure the header
  // on disk still describes the records stored before.
  void push(const std::string& record);
  // Removes the n oldest records (at most all) and persists the header. Throws file_corrupt
  // "read-failed" when a record's length cannot be read, leaves the data area or passes
  // kMaxRecordLength; nothing is removed then.
  void popFront(uint64_t n);
  // Returns the queue to a new, empty file.
  void clear();
  uint64_t recordCount();
  // A copy of the current header, the start of a cursor walk or a readRecord loop.
  QueueHeader header();

  // Reads the record at the snapshot's readOffset (its payload into `out` when given) and
  // advances the snapshot past it. Returns the payload length. Throws file_corrupt
  // "read-failed" when the record cannot be read or its length leaves the data area or passes
  // kMaxRecordLength.
  uint32_t readRecord(QueueHeader& snapshot, std::string* out = nullptr);

  const Path& path() const { return path_; }
  uint64_t fileSize() const { return fileSize_; }

 private:
  friend class QueueCursor;

  // Appends without persisting the header.
  void append(const std::string& record);
  bool writeHeader();
  void openFile(bool create);
  void closeFile();
  bool validateExistingFile();
  void createNewFile();
  void readCurrentHeader();
  void resize(uint64_t dataSize);
  void readBytes(void* buffer, uint64_t length, uint64_t fileOffset);
  void writeBytes(const void* buffer, uint64_t length, uint64_t fileOffset);
  void writeData(const std::string& record, uint64_t dataOffset);
  // The length of the record at `dataOffset` of `h`, checked against its region and
  // kMaxRecordLength before anything is sized by it.
  uint32_t readLength(const QueueHeader& h, uint64_t dataOffset);

  QueueType type_;
  Path path_;
  FileHandle file_;
  uint64_t maxFileSize_;
  uint64_t fileSize_ = 0;
  QueueHeader header_;
  std::mutex mutex_;
};

// Walks the records of a header snapshot without removing them.
class QueueCursor {
 public:
  explicit QueueCursor(QueueStorage& queue) : queue_(queue), snapshot_(queue.header()) {}

  // Records left under the cursor.
  uint64_t remaining() const { return snapshot_.count(); }
  // The payload length of the current record. Throws file_corrupt "read-failed".
  uint32_t readLength();
  // Reads or rewrites `length` bytes at `offset` inside the current record's payload (after
  // readLength). Throws file_corrupt when the range leaves the payload or the file access fails.
  void read(void* buffer, uint64_t length, uint64_t offset);
  void write(const void* buffer, uint64_t length, uint64_t offset);
  // Moves to the next record.
  void advance();

 private:
  void checkRange(uint64_t length, uint64_t offset, const char* text) const;

  QueueStorage& queue_;
  QueueHeader snapshot_;
  uint64_t payloadPos_ = 0;  // file offset of the current payload; 0 before readLength
  uint32_t length_ = 0;
};

}  // namespace telvor::fq
