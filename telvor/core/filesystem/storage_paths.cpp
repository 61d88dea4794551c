#include "telvor/core/filesystem/storage_paths.h"

#include "telvor/core/filesystem/fs.h"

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

}  // namespace telvor
