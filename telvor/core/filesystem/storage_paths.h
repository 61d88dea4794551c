// The SDK's two per-user folders: the data root for its queues and stores, and the log root.
#pragma once

#include "telvor/core/filesystem/path.h"

namespace telvor {

class StoragePaths {
 public:
  // Application Support / "com.orvix.telvor"; created (with parents) when `create` is set.
  static Path dataRoot(bool create);
  // Library / "Logs" / "Orvix" / "com.orvix.telvor"; created when `create` is set.
  static Path logRoot(bool create);
};

}  // namespace telvor
