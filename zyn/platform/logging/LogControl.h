// The SDK's log settings as the per-application log-control file and the server give them: the
// target level and the upload thresholds. The first three fields are fixed limits that reading
// JSON never changes; the log posting bounds the server's values with them.
#pragma once

#include <cstdint>
#include <string>

namespace Json {
class Value;
}

namespace orvix::zyn::internal {

struct LogControl {
  uint64_t uploadIntervalFloor = 1800000;    // ms
  uint64_t minFileUploadSizeFloor = 0;       // KB
  uint64_t maxFileUploadSizeCeiling = 2000;  // KB
  int32_t level = 30;
  std::string levelText = "INFO";
  uint64_t minFileUploadSize = 500;    // KB
  uint64_t maxFileUploadSize = 1000;   // KB
  uint64_t uploadInterval = 86400000;  // ms
  bool uploadOnSessionStart = true;
  bool uploadOnError = true;            // carried only; nothing acts on it
  std::string name = "LogControl";

  // Reads "level" (a known level word in any case, kept as written; any other text gives 30 and
  // "INFO"), then the upload numbers and flags, each keeping its value when missing. A member
  // that cannot be converted, or a root that is not an object, puts the level, numbers and flags
  // back to their defaults (the level text stays) and writes an Error line under "LogControl".
  void FromJson(const Json::Value& json);

  // FromJson without the log line, for readers that run inside the logger (the log target reads
  // the control file while the logging lock is held); false after a conversion failure.
  bool FromJsonQuiet(const Json::Value& json);

  int32_t GetLevel() const { return level; }
  uint64_t GetMinFileUploadSize() const { return minFileUploadSize; }
  uint64_t GetMaxFileUploadSize() const { return maxFileUploadSize; }
  uint64_t GetUploadInterval() const { return uploadInterval; }
  bool GetUploadOnSessionStart() const { return uploadOnSessionStart; }
};

}  // namespace orvix::zyn::internal
