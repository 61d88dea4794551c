/*
 * Implements resizing and deleting over the no-links platform layer. Each operation runs its work
 * inside attempt, which goes through detail::guarded, so a thrown std::system_error becomes one
 * logged error line and a false answer. A failing platform call is turned into such an exception
 * by throwErrno, so every failure takes the same catch path.
 */
#include "telvor/core/filesystem/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "compat/platform/no_links.h"
#include "telvor/core/filesystem/guarded.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/queue/file_handle.h"

namespace telvor::fs {
namespace {

// Runs a file operation; a failure is logged as "<what> failed with error: <reason>".
template <class Operation>
bool attempt(const char* function, const std::string& what, Operation&& operation) {
  return detail::guarded(function, what + " failed with error: ", false, operation);
}

// Below the user's home, files are reached without following links (compat/platform/no_links.h).
[[noreturn]] void throwErrno(int error) { throw std::system_error(error, std::generic_category()); }

}  // namespace

bool resizeFile(const Path& path, uint64_t size) {
  // isRegularFile follows a link at the name, so a missing path or a folder is turned away here
  // with a warning, before any open is tried.
  if (!path.isRegularFile()) {
    TELVOR_LOG(warn, "fs", "source for resizeFile should exist and should be a file");
    return false;
  }
  return attempt(__func__, "Resizing " + path.toString() + " to " + std::to_string(size), [&] {
    const fq::FileHandle file(compat::nolinks::openFile(path.toString(), O_WRONLY, 0));
    // errno is read straight after the failing call, before anything else can overwrite it.
    if (!file.valid() || ::ftruncate(file.get(), static_cast<off_t>(size)) != 0) throwErrno(errno);
    return true;
  });
}

bool remove(const Path& path) {
  return attempt(__func__, "Deleting " + path.toString(), [&] {
    // A missing path (ENOENT) counts as deleted, so deleting the same path twice answers true both
    // times.
    if (!compat::nolinks::remove(path.toString()) && errno != ENOENT) throwErrno(errno);
    return true;
  });
}

bool removeAll(const Path& path) {
  return attempt(__func__, "Deleting " + path.toString() + " recursively", [&] {
    // Unlike remove, no errno is exempted: any failure that removeAll reports is logged and
    // answers false.
    if (!compat::nolinks::removeAll(path.toString())) throwErrno(errno);
    return true;
  });
}

}  // namespace telvor::fs
