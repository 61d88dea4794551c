// The SDK's log settings as the per-application log-control file and the server give them: the
// target level and the upload thresholds. The first three fields are fixed limits that reading
// JSON never changes.
#pragma once

#include <cstdint>
#include <string>

namespace Json {
class Value;
}

namespace orvix::zyn {

struct LogControl {
  uint64_t minUploadInterval = 1800000;  // ms
  uint64_t minMinFileUploadSize = 0;     // KB
  uint64_t maxMaxFileUploadSize = 2000;  // KB
  int32_t level = 30;
  std::string levelText = "INFO";
  uint64_t minFileUploadSize = 500;   // KB
  uint64_t maxFileUploadSize = 1000;  // KB
  uint64_t uploadInterval = 86400000;  // ms
  bool uploadOnSessionStart = true;
  bool uploadOnError = true;
  std::string name = "LogControl";

  // Reads "level" (a known level word in any case, else 30 and "INFO"), then the upload numbers
  // and flags, each keeping its value when missing. A member of a type that cannot be converted
  // throws the JSON library's error, as does a root that is not an object.
  void FromJson(const Json::Value& json);

  int32_t GetLevel() const { return level; }
  uint64_t GetMinFileUploadSize() const { return minFileUploadSize; }
  uint64_t GetMaxFileUploadSize() const { return maxFileUploadSize; }
  uint64_t GetUploadInterval() const { return uploadInterval; }
  bool GetUploadOnSessionStart() const { return uploadOnSessionStart; }
};

}  // namespace orvix::zyn
