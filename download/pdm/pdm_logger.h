// The package download manager's process-wide logger slot and the log calls that use it.
// While the slot holds no logger the download manager writes no log lines at all.
#pragma once

#include <mutex>
#include <string>

#include "foundation/log/logger.h"

namespace orvix::PackageDownloadManager {

class PdmLogger {
 public:
  // The process-wide slot, empty until set.
  static PdmLogger& getInstance();
  // Stores the logger (not owned; null stops logging) and the client's name.
  void set(zuvu::Logger* logger, const std::string& clientName);
  // The stored logger; null means no logging.
  zuvu::Logger* get();
  std::string clientName();

 private:
  std::mutex lock_;
  zuvu::Logger* logger_ = nullptr;
  std::string clientName_;
};

// Log lines of the download manager; warn and error lines carry the writing module's tag.
void pdmTrace(const char* format, ...) ZUVU_PRINTF(1, 2);
void pdmDebug(const char* format, ...) ZUVU_PRINTF(1, 2);
void pdmInfo(const char* format, ...) ZUVU_PRINTF(1, 2);
void pdmWarn(const char* tag, const char* format, ...) ZUVU_PRINTF(2, 3);
void pdmError(const char* tag, const char* format, ...) ZUVU_PRINTF(2, 3);

// The error tags of the download manager's modules.
inline constexpr const char* kTagPdm = "PackageDownloadManager";
inline constexpr const char* kTagAsset = "Asset";
inline constexpr const char* kTagAction = "Action";
inline constexpr const char* kTagAssetFactory = "AssetFactory";
inline constexpr const char* kTagZipAsset = "ZIPAsset";
inline constexpr const char* kTagExtractManager = "FileExtractManager";
inline constexpr const char* kTagWorkflowManager = "PDMWorkflowManager";
inline constexpr const char* kTagSignature = "validateAssetSignature";

}  // namespace orvix::PackageDownloadManager
