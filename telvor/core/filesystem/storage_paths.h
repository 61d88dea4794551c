// The SDK's two per-user folders: the data root for its queues and stores, and the log root.
#pragma once

#include <memory>
#include <string>

#include "telvor/core/filesystem/locked_path.h"
#include "telvor/core/filesystem/path.h"

namespace telvor {

class StoragePaths {
 public:
  // Application Support / "com.orvix.telvor"; created (with parents) when `create` is set.
  static Path dataRoot(bool create);
  // Library / "Logs" / "Orvix" / "com.orvix.telvor"; created when `create` is set.
  static Path logRoot(bool create);

  // The numbered instance folder of one configuration (data root / configGuid / "v1" / n), held
  // under an exclusive lock for the life of the result. The first entry of the version folder
  // that no other holder has is taken; with `create`, when every entry is held, a new folder one
  // above the highest numeric entry name is made. Without `create` answers null when nothing can
  // be locked. Throws std::system_error: telvor_error invalid_argument when `configGuid` is not
  // one plain path component, cache_lock_error when `create` ends without a lock.
  static std::unique_ptr<LockedPath> workPath(const std::string& configGuid, bool create);
};

}  // namespace telvor
