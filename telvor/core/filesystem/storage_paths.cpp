#include "telvor/core/filesystem/storage_paths.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "compat/platform/no_links.h"
#include "telvor/core/filesystem/fs.h"
#include "telvor/core/queue/file_handle.h"
#include "telvor/core/types/errors.h"
#include "telvor/core/utils/stoi.h"

namespace telvor {
namespace {

const char* const kBundleFolder = "com.orvix.telvor";
const char* const kMakerFolder = "Orvix";

// base / components, created when asked; empty when the user folder is unknown, so that
// nothing lands relative to the working folder.
Path below(const Path& base, const char* const* components, bool create) {
  if (base.toString().empty()) return Path();
  Path path = base;
  for (; *components; ++components) path /= *components;
  if (create) fs::makeDirectories(path);
  return path;
}

}  // namespace

Path StoragePaths::dataRoot(bool create) {
  static const char* const kComponents[] = {kBundleFolder, nullptr};
  return below(fs::getApplicationSupportDirectory(), kComponents, create);
}

Path StoragePaths::logRoot(bool create) {
  static const char* const kComponents[] = {kMakerFolder, kBundleFolder, nullptr};
  return below(fs::getLoggingDirectory(), kComponents, create);
}

namespace {

// The GUID is the host's text and is joined into a path: one component, nothing that climbs.
bool isPlainComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Why the folder could not be made or locked, for the refusal's log line: a link on the way, or
// the lock itself.
std::string whyNotOpen(const Path& folder) {
  const fq::FileHandle opened(compat::nolinks::openFolder(folder.toString(), false, 0));
  if (!opened.valid()) return compat::nolinks::causeOf(errno);
  return "its lock file cannot be opened or locked";
}

// "v" and the decimal version of the folder layout, which is 1.
const char* const kVersionFolder = "v1";

}  // namespace

std::unique_ptr<LockedPath> StoragePaths::workPath(const std::string& configGuid, bool create) {
  if (!isPlainComponent(configGuid))
    throw std::system_error(make_error_code(telvor_error::invalid_argument), "invalid config guid for work path");
  const Path root = dataRoot(false);
  if (root.toString().empty()) {
    if (create) throw std::system_error(make_error_code(telvor_error::cache_lock_error), "no data root");
    return nullptr;
  }
  const Path versionFolder = root / configGuid / kVersionFolder;

  LockedPath candidate{Path()};
  candidate.setLocked(true);
  int64_t highest = -1;  // wide enough that a folder named INT_MAX still has a successor
  fs::listDirectory(versionFolder, [&](const std::string& name) {
    highest = std::max<int64_t>(highest, utils::stoi(name));
    candidate = LockedPath(versionFolder / name);
    return candidate.isLocked();
  });

  if (create) {
    while (candidate.isLocked()) {
      ++highest;
      const Path folder = versionFolder / std::to_string(highest);
      fs::makeDirectories(folder);
      candidate = LockedPath(folder);
    }
    if (!candidate.hasLockFile())
      throw std::system_error(make_error_code(telvor_error::cache_lock_error),
                              "cannot lock an instance folder " + candidate.toString() + ": " + whyNotOpen(candidate));
  }
  if (!candidate.hasLockFile()) return nullptr;
  return std::make_unique<LockedPath>(std::move(candidate));
}

}  // namespace telvor
