/*
 * Lets minizip read a ZIP archive through a single file descriptor. open() first locates the end
 * record (or its zip64 form) to learn how many bytes come before the archive. It then gives
 * unzOpen2_64 a set of stream callbacks whose reads all go through ZipArchive::read. That read
 * serves small requests from two 64 KiB windows, refilled least-recently-used first, and sends
 * large misses straight to pread. Each minizip stream is a Stream with its own position over this
 * shared cache, shifted by lead() zero bytes. localHeaderOffset turns a central-directory offset
 * into a file position, adding prefixBytes_ and reading the zip64 extra field when the 32-bit
 * field overflows.
 */
#include "foundation/zip/zip_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <minizip/unzip.h>

namespace zuvu::zip {

namespace {

// Size of each of the two cache windows, and also the remaining length at which a missed read
// skips the windows.
constexpr size_t kWindowSize = 65536;
constexpr uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kZip64EndOfCentralDirectory = 0x06064b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr size_t kEndRecordSize = 22;
// Longest end-record comment, so the last 65535 + 22 bytes always contain an end record if the
// file has one.
constexpr size_t kMaxCommentSize = 65535;
constexpr uint16_t kZip64ExtraId = 0x0001;
// What a 32-bit size or offset field holds when its real value is in the zip64 extra field.
constexpr uint64_t kOverflow32 = 0xFFFFFFFFu;

// Little-endian decode with the last byte most significant: the bytes {0x01, 0x02} give 0x0201.
uint64_t le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// minizip's view of the file: a position over the archive's cached reads.
struct Stream {
  ZipArchive* archive;
  uint64_t position = 0;
};

voidpf openStream(voidpf opaque, const void*, int mode) {
  // Only read mode is served; writeStream always reports 0 bytes written.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  // The file name minizip passes is ignored; every read goes through the archive's open descriptor
  // and its cache.
  return new Stream{static_cast<ZipArchive*>(opaque)};
}

uLong readStream(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<Stream*>(stream);
  auto* out = static_cast<unsigned char*>(buffer);
  const uint64_t lead = s->archive->lead();
  size_t n = 0;
  // Positions below lead() read as zeros: with lead 1, reading 4 bytes at position 0 gives one
  // zero, then archive bytes 0 to 2.
  for (; n < size && s->position + n < lead; ++n) out[n] = 0;
  // A short count from the archive is passed on unchanged; minizip takes it as the failure.
  if (n < size) n += s->archive->read(s->position + n - lead, out + n, size - n);
  s->position += n;
  return static_cast<uLong>(n);
}

uLong writeStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T tellStream(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->position; }

long seekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<Stream*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: s->position = offset; return 0;
    case ZLIB_FILEFUNC_SEEK_CUR: s->position += offset; return 0;
    // The end counts the lead bytes too, so the stream is lead + file size bytes long.
    case ZLIB_FILEFUNC_SEEK_END: s->position = s->archive->lead() + s->archive->size() + offset; return 0;
    default: return -1;
  }
}

int closeStream(voidpf, voidpf stream) {
  delete static_cast<Stream*>(stream);
  return 0;
}

// A short read is how a failed read shows; there is no separate error state.
int errorStream(voidpf, voidpf) { return 0; }

bool readAt(int fd, uint64_t offset, unsigned char* buffer, size_t length, size_t& done) {
  done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of file stops the loop with done below length and still returns true; only a read error
    // returns false.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<ZipArchive> ZipArchive::open(const std::string& path) {
  std::unique_ptr<ZipArchive> archive(new ZipArchive());
  archive->fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive->fd_.valid() || !archive->locate()) return nullptr;
  zlib_filefunc64_def functions{};
  functions.zopen64_file = &openStream;
  functions.zread_file = &readStream;
  functions.zwrite_file = &writeStream;
  functions.ztell64_file = &tellStream;
  functions.zseek64_file = &seekStream;
  functions.zclose_file = &closeStream;
  functions.zerror_file = &errorStream;
  functions.opaque = archive.get();
  archive->handle_ = unzOpen2_64(path.c_str(), &functions);
  // Each Stream keeps a raw pointer to the archive, so the handle must be closed before the
  // archive goes, which the destructor's close() does.
  if (!archive->handle_) return nullptr;
  return archive;
}

ZipArchive::~ZipArchive() { close(); }

int ZipArchive::close() {
  if (!handle_) return UNZ_PARAMERROR;
  // Clearing handle_ first makes a second call, such as the destructor's, return UNZ_PARAMERROR
  // instead of closing twice.
  return unzClose(std::exchange(handle_, nullptr));
}

uint64_t ZipArchive::size() const {
  struct stat st {};
  // Asked on every call; 0 when fstat fails, which makes locate refuse the file.
  return ::fstat(fd_.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void ZipArchive::invalidate() {
  // Only the lengths are cleared, so the next read refills a window while reusing its buffer.
  for (Window& w : windows_) w.length = 0;
}

size_t ZipArchive::read(uint64_t offset, void* buffer, size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t total = 0;
  while (total < length) {
    const uint64_t at = offset + total;
    Window* hit = nullptr;
    for (Window& w : windows_)
      if (w.length > 0 && at >= w.start && at < w.start + w.length) hit = &w;
    if (!hit) {
      // Large reads go straight to the file; small ones refill the window used least lately.
      if (length - total >= kWindowSize) {
        size_t done = 0;
        readAt(fd_.get(), at, out + total, length - total, done);
        return total + done;
      }
      // lastUse comes from ++uses_, so the window used longer ago is refilled; on a tie, window 0.
      hit = windows_[0].lastUse <= windows_[1].lastUse ? &windows_[0] : &windows_[1];
      if (!hit->data) hit->data.reset(new unsigned char[kWindowSize]);
      size_t done = 0;
      hit->start = at;
      hit->length = 0;
      // The window is emptied before the read, so a failed or empty refill leaves nothing stale,
      // and the bytes copied so far are returned.
      if (!readAt(fd_.get(), at, hit->data.get(), kWindowSize, done) || done == 0) return total;
      hit->length = done;
    }
    hit->lastUse = ++uses_;
    // Copies only up to the window's end. For example, a window at 1000 holding 65536 bytes and a
    // request at 66000 copies 536 bytes, and the rest misses on the next pass.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - total, hit->start + hit->length - at));
    std::memcpy(out + total, hit->data.get() + (at - hit->start), n);
    total += n;
  }
  return total;
}

bool ZipArchive::locate() {
  const uint64_t fileSize = size();
  if (fileSize < kEndRecordSize) return false;
  const uint64_t tail = std::min<uint64_t>(fileSize, kMaxCommentSize + kEndRecordSize);
  std::vector<unsigned char> buffer(tail);
  size_t done = 0;
  if (!readAt(fd_.get(), fileSize - tail, buffer.data(), buffer.size(), done) || done != buffer.size()) return false;
  // The last end record wins, as minizip searches back from the end too.
  for (uint64_t i = tail - kEndRecordSize + 1; i-- > 0;) {
    // i starts at tail - 22, the last place a whole end record fits.
    if (le(&buffer[i], 4) != kEndOfCentralDirectory) continue;
    uint64_t recordPosition = fileSize - tail + i;
    // Offsets 12 and 16 of the end record hold the directory's size and offset, counted from the
    // archive's start.
    uint64_t directorySize = le(&buffer[i + 12], 4);
    uint64_t directoryOffset = le(&buffer[i + 16], 4);
    unsigned char locator[20];
    // A zip64 locator fills the 20 bytes before the end record. Its field at 8 locates the zip64
    // end record, whose fields at 40 and 48 replace the size and offset.
    if (recordPosition >= sizeof locator &&
        readAt(fd_.get(), recordPosition - sizeof locator, locator, sizeof locator, done) && done == sizeof locator &&
        le(locator, 4) == kZip64Locator) {
      unsigned char record[56];
      const uint64_t zip64Position = le(locator + 8, 8);
      if (!readAt(fd_.get(), zip64Position, record, sizeof record, done) || done != sizeof record ||
          le(record, 4) != kZip64EndOfCentralDirectory)
        return false;
      recordPosition = zip64Position;
      directorySize = le(record + 40, 8);
      directoryOffset = le(record + 48, 8);
    }
    // A directory that would end past its end record fails the open instead of the search going
    // further back.
    if (recordPosition < directoryOffset + directorySize) return false;
    // Example: a directory at 500 of size 100 with its end record at 1600 gives 1000 prefix bytes
    // and a central directory at 1500.
    prefixBytes_ = recordPosition - (directoryOffset + directorySize);
    lead_ = recordPosition == 0 ? 1 : 0;
    centralDirectory_ = directoryOffset + prefixBytes_;
    return true;
  }
  return false;
}

bool ZipArchive::localHeaderOffset(uint64_t directoryOffset, uint64_t& offset) {
  unsigned char record[46];
  const uint64_t at = directoryOffset + prefixBytes_;
  // The fixed part of a central header is 46 bytes, and the local header offset is at 42.
  if (read(at, record, sizeof record) != sizeof record || le(record, 4) != kCentralHeader) return false;
  offset = le(record + 42, 4);
  if (offset == kOverflow32) {
    // The real value sits in the zip64 extra field, after the sizes that overflowed too.
    const uint64_t nameLength = le(record + 28, 2);
    const size_t extraLength = le(record + 30, 2);
    std::vector<unsigned char> extra(extraLength);
    if (read(at + sizeof record + nameLength, extra.data(), extra.size()) != extra.size()) return false;
    bool found = false;
    // Walks the id/length records of the extra field; a record running past its end fails the
    // lookup.
    for (size_t p = 0; p + 4 <= extra.size() && !found;) {
      const uint64_t id = le(&extra[p], 2);
      const size_t length = le(&extra[p + 2], 2);
      if (p + 4 + length > extra.size()) return false;
      if (id == kZip64ExtraId) {
        size_t field = p + 4;
        // The zip64 field lists the uncompressed size, then the compressed size, each only when it
        // overflowed; with both overflowed, the offset starts 16 bytes in.
        if (le(record + 24, 4) == kOverflow32) field += 8;
        if (le(record + 20, 4) == kOverflow32) field += 8;
        if (field + 8 > p + 4 + length) return false;
        offset = le(&extra[field], 8);
        found = true;
      }
      p += 4 + length;
    }
    if (!found) return false;
  }
  // Directory offsets count from the archive's start, so adding the prefix gives the file
  // position.
  offset += prefixBytes_;
  return true;
}

}  // namespace zuvu::zip
