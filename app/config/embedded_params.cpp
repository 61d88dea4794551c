/*
 * Reads a property list embedded in a disk image file and pulls one string value out of it.
 * readImagePropertyList reads the 512-byte block at the end of the file and takes an offset and a
 * length from it. It checks both against the file size and then reads that span.
 * findProductDetails scans the resulting text with plain substring searches rather than an XML
 * parser.
 */
#include "app/config/embedded_params.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/system/unique_fd.h"

namespace embedded_params {
namespace {

constexpr uint64_t kTrailerSize = 512;
constexpr size_t kXmlOffsetAt = 216;
constexpr size_t kXmlLengthAt = 224;
constexpr const char* kKey = "<key>ProductDetails</key>";
constexpr const char* kStringOpen = "<string>";
constexpr const char* kStringClose = "</string>";
constexpr size_t kShortestText = 25;

// Most significant byte first: the bytes 00 00 00 00 00 00 01 00 give 256.
uint64_t bigEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Loops because pread may return fewer bytes than asked for. An interrupted call is retried, while
// an error or end of file (n == 0) before length bytes gives false.
bool readAt(int fd, uint64_t offset, unsigned char* into, uint64_t length) {
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

PlistRead readImagePropertyList(const std::string& imagePath, std::string& plist, int& errorNumber) {
  plist.clear();
  errno = 0;
  // Read-only: the image may be a read-only file, and nothing here writes to it.
  zuvu::UniqueFd fd(::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    errorNumber = errno;
    return PlistRead::kOpenFailed;
  }
  struct stat st {};
  // A directory or device also counts as malformed. errorNumber is set only when open fails.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return PlistRead::kMalformed;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < kTrailerSize) return PlistRead::kMalformed;

  unsigned char trailer[kTrailerSize];
  if (!readAt(fd.get(), size - kTrailerSize, trailer, kTrailerSize)) return PlistRead::kMalformed;
  // The bounds test below subtracts instead of adding offset and length, so very large values
  // cannot wrap around past size.
  const uint64_t xmlOffset = bigEndian64(trailer + kXmlOffsetAt);
  const uint64_t xmlLength = bigEndian64(trailer + kXmlLengthAt);
  // A trailer that points outside the file is treated as no property list at all.
  if (xmlOffset > size || xmlLength > size - xmlOffset) return PlistRead::kMalformed;

  std::string text(static_cast<size_t>(xmlLength), '\0');
  if (xmlLength > 0 &&
      !readAt(fd.get(), xmlOffset, reinterpret_cast<unsigned char*>(text.data()), xmlLength))
    return PlistRead::kMalformed;
  // Keeps only the text before the first NUL. A zero length gives an empty plist and still returns
  // kRead.
  text.resize(std::strlen(text.c_str()));
  plist = std::move(text);
  return PlistRead::kRead;
}

bool findProductDetails(const std::string& plist, std::string& value) {
  // 25 is the length of kKey itself, so shorter text cannot contain it. value is left untouched on
  // every false return.
  if (plist.size() < kShortestText) return false;
  const size_t key = plist.find(kKey);
  if (key == std::string::npos) return false;
  const size_t open = plist.find(kStringOpen, key + std::strlen(kKey));
  if (open == std::string::npos) return false;
  const size_t begin = open + std::strlen(kStringOpen);
  const size_t close = plist.find(kStringClose, begin);
  if (close == std::string::npos) return false;
  value = plist.substr(begin, close - begin);
  return true;
}

}  // namespace embedded_params
