#include "telvor/core/filesystem/fs.h"

#include <boost/filesystem.hpp>

#include "telvor/core/filesystem/guarded.h"
#include "telvor/core/logging/log.h"

namespace telvor::fs {
namespace {

// Runs a Boost operation; a failure is logged as "<what> failed with error: <reason>".
template <class Operation>
bool attempt(const char* function, const std::string& what, Operation&& operation) {
  return detail::guarded(function, what + " failed with error: ", false, operation);
}

}  // namespace

bool resizeFile(const Path& path, uint64_t size) {
  if (!path.isRegularFile()) {
    TELVOR_LOG(warn, "fs", "source for resizeFile should exist and should be a file");
    return false;
  }
  return attempt(__func__, "Resizing " + path.toString() + " to " + std::to_string(size), [&] {
    boost::filesystem::resize_file(path.toString(), size);
    return true;
  });
}

bool remove(const Path& path) {
  return attempt(__func__, "Deleting " + path.toString(), [&] {
    boost::filesystem::remove(path.toString());
    return true;
  });
}

bool removeAll(const Path& path) {
  return attempt(__func__, "Deleting " + path.toString() + " recursively", [&] {
    boost::filesystem::remove_all(path.toString());
    return true;
  });
}

}  // namespace telvor::fs
