/*
 * Copies the tail of one descriptor into another in 64 KiB blocks. It uses positioned reads, so
 * the source's file offset is never moved, and writes each block in full, retrying interrupted
 * calls. Before every block it checks for a recorded termination request.
 */
#include "compat/platform/tail_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "compat/platform/termination.h"

namespace compat {
namespace {

constexpr size_t kBlock = 65536;

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

bool copyTail(int from, int to, int64_t limit) {
  struct stat status {};
  if (::fstat(from, &status) != 0) return false;
  const int64_t size = status.st_size;
  // Example: size 100000 and limit 65536 start at 34464; a file under the limit starts at 0.
  int64_t at = size > limit ? size - limit : 0;
  char block[kBlock];
  while (at < size) {
    // Checked before each block, so a large copy stops within one block of a request.
    if (termination::requested()) {
      errno = EINTR;
      return false;
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - at, static_cast<int64_t>(sizeof block)));
    const ssize_t got = ::pread(from, block, want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    // Cut short under us: what is there is copied.
    if (got == 0) break;
    if (!writeAll(to, block, static_cast<size_t>(got))) return false;
    at += got;
  }
  return true;
}

}  // namespace compat
