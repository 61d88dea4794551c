/*
 * Owns one queue file. It holds an 8-byte magic at 0, a slot selector byte at 8, two QueueHeader
 * slots from 16, and a data area of records, each prefixed by a 4-byte little-endian length. The
 * constructor validates the file or recreates it empty. push appends and then writes the header,
 * while popFront and readRecord walk a copy of the header. QueueCursor reads a record through its
 * own header snapshot and can overwrite bytes inside it. Every public step takes mutex_, and
 * failures throw FQException.
 */
#include "telvor/core/queue/queue_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "compat/platform/no_links.h"
#include "telvor/core/filesystem/fs.h"
#include "telvor/core/logging/log.h"

namespace telvor::fq {
namespace {

constexpr const char* kModule = "fq";
constexpr uint64_t kSlotByteOffset = 8;
// The two slots sit at 16 and 16 + 64. The selector byte's low bit names the current one.
constexpr uint64_t kSlotOffset = 16;

constexpr const char* kReadFailed = "read-failed";
constexpr const char* kWriteFailed = "write-failed";

[[noreturn]] void fail(fq_error code, const char* text) { throw FQException(code, text); }

// A write refused for want of room (a full disk or quota, or a file size limit) leaves what is
// stored intact: it is a full disk to the owner, never damage that would make it empty the file.
[[noreturn]] void failWrite(int error) {
  // Any other write error is reported as damage, which lets the owner treat the file as
  // unreadable.
  if (error == ENOSPC || error == EDQUOT || error == EFBIG) throw FQException(telvor_error::disk_full, kWriteFailed);
  fail(fq_error::file_corrupt, kWriteFailed);
}

// Runs a positioned read or write until all `length` bytes are done; false on an error or at
// the end of the file.
template <class Buffer, class Io>
bool transferAll(Buffer* p, uint64_t length, uint64_t offset, Io&& io) {
  // EINTR is retried. A zero return is treated as failure with errno set to EIO.
  while (length > 0) {
    const ssize_t n = io(p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // no progress and no error: never a stale errno for the caller
    if (n <= 0) return false;
    p += n;
    length -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool preadAll(int fd, void* buffer, uint64_t length, uint64_t offset) {
  return transferAll(static_cast<char*>(buffer), length, offset,
                     [fd](char* p, uint64_t n, off_t at) { return ::pread(fd, p, n, at); });
}

bool pwriteAll(int fd, const void* buffer, uint64_t length, uint64_t offset) {
  return transferAll(static_cast<const char*>(buffer), length, offset,
                     [fd](const char* p, uint64_t n, off_t at) { return ::pwrite(fd, p, n, at); });
}

}  // namespace

QueueStorage::QueueStorage(const QueueType& type, Path path, uint64_t maxDataSize)
    : type_(type),
      path_(std::move(path)),
      maxFileSize_(maxDataSize > std::numeric_limits<uint64_t>::max() - kFileHeaderSize ? 0
                                                                                          : maxDataSize + kFileHeaderSize) {
  // A missing file, or one with a bad size or magic, is replaced by an empty one, and any records
  // in it are lost.
  if (!path_.exists() || !validateExistingFile()) {
    closeFile();
    if (path_.exists()) fs::remove(path_);
    createNewFile();
  }
  readCurrentHeader();
  // A header that cannot describe the file would drive reads and growth anywhere.
  if (!header_.isConsistent(fileSize_ - kFileHeaderSize)) {
    TELVOR_LOG(warn, kModule, "Invalid header: capacity=%llu size=%llu path=%s",
               static_cast<unsigned long long>(header_.capacity), static_cast<unsigned long long>(fileSize_),
               path_.toString().c_str());
    closeFile();
    fs::remove(path_);
    createNewFile();
    readCurrentHeader();
  }
}

QueueStorage::~QueueStorage() = default;

void QueueStorage::push(const std::string& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  append(record);
  writeHeader();
}

void QueueStorage::popFront(uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  QueueHeader h = header_;
  // Popping works on a copy and is assigned only after every readLength has succeeded, so a
  // damaged length leaves header_ as it was. n is clamped, so asking for more than are stored pops
  // them all.
  n = std::min(n, h.count());
  for (uint64_t i = 0; i < n; ++i) h.commitPop(uint64_t{readLength(h, h.readOffset)} + 4);
  header_ = h;
  writeHeader();
}

void QueueStorage::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  closeFile();
  // Recreating the file is the clearing: the old data and both header slots go with it.
  fs::remove(path_);
  createNewFile();
  readCurrentHeader();
}

uint64_t QueueStorage::recordCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return header_.count();
}

QueueHeader QueueStorage::header() {
  std::lock_guard<std::mutex> lock(mutex_);
  return header_;
}

// Only the caller's snapshot advances. header_ and the stored header keep the record until
// popFront. A null out just measures the record and skips over it.
uint32_t QueueStorage::readRecord(QueueHeader& snapshot, std::string* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t length = readLength(snapshot, snapshot.readOffset);
  if (out) {
    out->resize(length);
    readBytes(out->data(), length, kFileHeaderSize + snapshot.readOffset + 4);
  }
  snapshot.commitPop(uint64_t{length} + 4);
  return length;
}

void QueueStorage::append(const std::string& record) {
  if (record.size() > kMaxRecordLength) fail(fq_error::file_limit_exceeded, "max-size-limit-exceeded");
  const uint64_t n = record.size() + 4;
  const QueueHeader::Reservation r = header_.reserve(n);
  if (r.grow) {
    // Growth is at least growthStep: capacity 4096, n 100 and growthStep 1024 give 5120. A record
    // longer than the step grows the file by exactly its n.
    const uint64_t capacity = header_.capacity + std::max(n, type_.growthStep);
    resize(capacity);
    header_.capacity = capacity;
  }
  writeData(record, r.offset);
  // The count changes only after the bytes are written, so a failed write leaves header_ counting
  // the same records.
  header_.commitPush(n);
}

bool QueueStorage::writeHeader() {
  // The selector is read back from the file, not cached. Example: slot 0 is current, so the new
  // header goes to 16 + 64 = 80, and then the byte becomes 1.
  unsigned char slot = 0;
  if (!preadAll(file_.get(), &slot, 1, kSlotByteOffset)) return false;
  const unsigned char next = static_cast<unsigned char>(1 - (slot & 1));
  unsigned char bytes[QueueHeader::kSize];
  header_.encode(bytes);
  // The current slot is never touched: a crash before the flip leaves the previous state.
  if (!pwriteAll(file_.get(), bytes, sizeof bytes, kSlotOffset + QueueHeader::kSize * next)) return false;
  return pwriteAll(file_.get(), &next, 1, kSlotByteOffset);
}

void QueueStorage::openFile(bool create) {
  TELVOR_LOG(trace, kModule, "Opening file path=%s", path_.toString().c_str());
  file_.reset();
  if (create) {
    // Creation truncates with a write-only descriptor. The file is then reopened read-write below,
    // like an existing file.
    FileHandle created(compat::nolinks::openFile(path_.toString(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!created.valid()) {
      TELVOR_LOG(error, kModule, "failed to create a new file at path=%s cause=%s", path_.toString().c_str(),
                 compat::nolinks::causeOf(errno).c_str());
      fail(fq_error::file_open_failed, "creation-failed");
    }
  }
  // A link planted in place of the queue file or on its way is refused, not followed.
  file_ = FileHandle(compat::nolinks::openFile(path_.toString(), O_RDWR, 0));
  if (!file_.valid()) {
    TELVOR_LOG(error, kModule, "failed to open file at path=%s cause=%s", path_.toString().c_str(),
               compat::nolinks::causeOf(errno).c_str());
    fail(fq_error::file_open_failed, "open-failed");
  }
  struct stat st {};
  // A size that cannot be measured counts as large, as an unsigned -1.
  fileSize_ = ::fstat(file_.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : std::numeric_limits<uint64_t>::max();
}

void QueueStorage::closeFile() { file_.reset(); }

bool QueueStorage::validateExistingFile() {
  openFile(false);
  TELVOR_LOG(trace, kModule, "Validating existing file path=%s", path_.toString().c_str());
  if (fileSize_ < kFileHeaderSize) {
    closeFile();
    TELVOR_LOG(warn, kModule, "Invalid filesize: size=%lld path=%s", static_cast<long long>(fileSize_),
               path_.toString().c_str());
    return false;
  }
  unsigned char bytes[8] = {};
  const uint64_t magic = preadAll(file_.get(), bytes, sizeof bytes, 0) ? loadLE(bytes, 8) : 0;
  if (magic != type_.magic) {
    closeFile();
    TELVOR_LOG(warn, kModule, "Invalid magic=%lld path=%s", static_cast<long long>(magic), path_.toString().c_str());
    return false;
  }
  return true;
}

void QueueStorage::createNewFile() {
  openFile(true);
  // A limited file is allocated to its full size at once. An unlimited one starts with an empty
  // data area and grows on demand.
  resize(maxFileSize_ > kFileHeaderSize ? maxFileSize_ - kFileHeaderSize : 0);
  header_ = QueueHeader{};
  // The ring spans the whole data area, so nothing spills until the first wrap fails.
  header_.ringEnd = header_.spillEnd = header_.capacity = fileSize_ - kFileHeaderSize;
  writeHeader();
  // The magic goes last: a file whose creation was cut short fails validation and is made anew.
  unsigned char bytes[8];
  storeLE(bytes, type_.magic, 8);
  writeBytes(bytes, sizeof bytes, 0);
}

// When either read fails, the default header remains, which describes an empty data area of
// capacity 0.
void QueueStorage::readCurrentHeader() {
  header_ = QueueHeader{};
  unsigned char slot = 0;
  unsigned char bytes[QueueHeader::kSize];
  if (!preadAll(file_.get(), &slot, 1, kSlotByteOffset)) return;
  if (!preadAll(file_.get(), bytes, sizeof bytes, kSlotOffset + QueueHeader::kSize * (slot & 1))) return;
  header_ = QueueHeader::decode(bytes);
}

void QueueStorage::resize(uint64_t dataSize) {
  const uint64_t total = dataSize + kFileHeaderSize;
  // The limit applies only when one was given, as explained at the constructor.
  if (maxFileSize_ > kFileHeaderSize && total > maxFileSize_)
    fail(fq_error::file_limit_exceeded, "max-size-limit-exceeded");
  // A resize to the current size makes no system call.
  if (total == fileSize_) return;
  TELVOR_LOG(trace, kModule, "Resizing file from %lld to %lld", static_cast<long long>(fileSize_),
             static_cast<long long>(total));
  if (::ftruncate(file_.get(), static_cast<off_t>(total)) != 0) {
    const int error = errno;
    TELVOR_LOG(error, kModule, "Failed to resize file to %lld path=%s", static_cast<long long>(total),
               path_.toString().c_str());
    failWrite(error);
  }
  fileSize_ = total;
}

void QueueStorage::readBytes(void* buffer, uint64_t length, uint64_t fileOffset) {
  if (!preadAll(file_.get(), buffer, length, fileOffset)) {
    TELVOR_LOG(error, kModule, "Failed to read data of len=%llu at offset=%llu", static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(fileOffset));
    fail(fq_error::file_corrupt, kReadFailed);
  }
}

void QueueStorage::writeBytes(const void* buffer, uint64_t length, uint64_t fileOffset) {
  if (!pwriteAll(file_.get(), buffer, length, fileOffset)) {
    const int error = errno;
    TELVOR_LOG(error, kModule, "Failed to write data of len=%llu at offset=%llu",
               static_cast<unsigned long long>(length), static_cast<unsigned long long>(fileOffset));
    failWrite(error);
  }
}

void QueueStorage::writeData(const std::string& record, uint64_t dataOffset) {
  unsigned char length[4];
  storeLE(length, record.size(), 4);
  const uint64_t offset = kFileHeaderSize + dataOffset;
  // The length prefix and the payload go out in one positioned write, so a record normally lands
  // in one call.
  iovec parts[2] = {{length, sizeof length}, {const_cast<char*>(record.data()), record.size()}};
  ssize_t n = 0;
  do {
    n = ::pwritev(file_.get(), parts, 2, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  // A short write is finished by writing both parts again: the same bytes at the same place.
  const bool ok = (n >= 0 && static_cast<uint64_t>(n) == record.size() + 4) ||
                  (pwriteAll(file_.get(), length, sizeof length, offset) &&
                   pwriteAll(file_.get(), record.data(), record.size(), offset + sizeof length));
  if (!ok) {
    const int error = errno;
    TELVOR_LOG(error, kModule, "Failed to write data of len=%llu at offset=%llu",
               static_cast<unsigned long long>(record.size()), static_cast<unsigned long long>(dataOffset));
    failWrite(error);
  }
}

uint32_t QueueStorage::readLength(const QueueHeader& h, uint64_t dataOffset) {
  // The bounds come from the record's region: the ring for offsets below ringEnd, otherwise the
  // spill region.
  const uint64_t end = h.regionEnd(dataOffset);
  unsigned char bytes[4];
  // Example: with the region ending at 1000, an offset of 998 leaves 2 bytes, fewer than a length
  // needs.
  if (h.count() == 0 || dataOffset > end || end - dataOffset < 4) {
    TELVOR_LOG(error, kModule, "Failed to read data of len=4 at offset=%llu", static_cast<unsigned long long>(dataOffset));
    fail(fq_error::file_corrupt, kReadFailed);
  }
  readBytes(bytes, sizeof bytes, kFileHeaderSize + dataOffset);
  const uint32_t length = static_cast<uint32_t>(loadLE(bytes, 4));
  // A damaged or planted length must not drive a read or an allocation past the record's
  // region, nor past what any writer of a queue stores.
  if (length > kMaxRecordLength) {
    TELVOR_LOG(error, kModule, "Refused a record of len=%u at offset=%llu: longer than %u path=%s", length,
               static_cast<unsigned long long>(dataOffset), kMaxRecordLength, path_.toString().c_str());
    fail(fq_error::file_corrupt, kReadFailed);
  }
  // Example: offset 900 in a region ending at 1000 leaves 96 payload bytes, so a stored length of
  // 100 is refused.
  if (uint64_t{length} > end - dataOffset - 4) {
    TELVOR_LOG(error, kModule, "Failed to read data of len=%u at offset=%llu", length,
               static_cast<unsigned long long>(dataOffset));
    fail(fq_error::file_corrupt, kReadFailed);
  }
  return length;
}

uint32_t QueueCursor::readLength() {
  std::lock_guard<std::mutex> lock(queue_.mutex_);
  length_ = queue_.readLength(snapshot_, snapshot_.readOffset);
  // payloadPos_ is nonzero only while a record is current. checkRange treats 0 as no record.
  payloadPos_ = kFileHeaderSize + snapshot_.readOffset + 4;
  return length_;
}

void QueueCursor::checkRange(uint64_t length, uint64_t offset, const char* text) const {
  // Testing offset first keeps the subtraction from underflowing. With length_ 10, offset 8 and
  // length 3, only 2 bytes remain, so the access is refused.
  if (payloadPos_ == 0 || offset > length_ || length > length_ - offset) {
    TELVOR_LOG(error, kModule, "Access of len=%llu at offset=%llu outside a record of len=%u",
               static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset), length_);
    fail(fq_error::file_corrupt, text);
  }
}

void QueueCursor::read(void* buffer, uint64_t length, uint64_t offset) {
  checkRange(length, offset, kReadFailed);
  std::lock_guard<std::mutex> lock(queue_.mutex_);
  queue_.readBytes(buffer, length, payloadPos_ + offset);
}

void QueueCursor::write(const void* buffer, uint64_t length, uint64_t offset) {
  checkRange(length, offset, kWriteFailed);
  std::lock_guard<std::mutex> lock(queue_.mutex_);
  // A cursor write changes bytes inside the current record only. Its length and the header are
  // untouched.
  queue_.writeBytes(buffer, length, payloadPos_ + offset);
}

void QueueCursor::advance() {
  std::lock_guard<std::mutex> lock(queue_.mutex_);
  // The length is read again from the snapshot rather than from length_, so advancing works even
  // when readLength() was never called.
  snapshot_.commitPop(uint64_t{queue_.readLength(snapshot_, snapshot_.readOffset)} + 4);
  // Clearing these makes any read or write before the next readLength() fail checkRange.
  payloadPos_ = 0;
  length_ = 0;
}

}  // namespace telvor::fq
