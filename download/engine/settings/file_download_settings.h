// The engine's per-file settings: the preferences as the engine accepted them, the parts of
// the URL, the file names and the switches that the HTTP layer, the jobs and the manager read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/engine/net/http_header.h"
#include "download/engine/settings/download_preferences.h"

namespace zure {

struct FileDownloadInput;

// Appended to the final file name while the file grows.
inline constexpr const char* kTempFileExtension = ".zivoduzeridu";
inline constexpr const char* kDefaultUserAgent = "Lumora";
inline constexpr const char* kDefaultReferer = "Orvix.referer";

// Accepted segment sizes, inclusive.
inline constexpr uint64_t kMinSegmentSize = 65536;
inline constexpr uint64_t kMaxSegmentSize = 4194304;
// The segment size the engine really uses when asked for requested bytes per segment.
inline constexpr uint64_t clampSegmentSize(uint64_t requested) {
  return requested < kMinSegmentSize ? kMinSegmentSize : requested > kMaxSegmentSize ? kMaxSegmentSize : requested;
}

// The parts of a URL that the engine uses.
struct UrlParts {
  std::string host;    // without the port
  std::string path;    // after the first "/" behind the host, no leading "/"
  std::string name;    // the path's last component
  uint64_t port = 80;  // 443 for https unless the URL names a port
  bool isHttps = false;
};

// Splits scheme://host[:port]/path; the scheme "https" is recognised in any letter case.
UrlParts splitUrl(const std::string& url);

class FileDownloadSettings {
 public:
  // Defaults of a new engine: the preference defaults with 12 threads.
  FileDownloadSettings();

  // Accepts the caller's preferences within the engine's limits (segment size, thread count),
  // keeps earlier proxy texts for empty ones, merges or replaces the headers and rebuilds
  // requestHeaders. Always true.
  bool copyPreferences(const DownloadPreferences& preferences);

  // Fills the settings from the input: preferences, URL parts, names, switches. False when the
  // URL is empty or names no file and the input gives no target file name.
  bool initialize(const FileDownloadInput& input);

  // Rebuilds requestHeaders from preferences.headers, in byte order of the names.
  void buildHeaderArray();

  DownloadPreferences preferences;
  std::string targetFolder;    // input folder plus "/", or empty
  std::string tempFileName;    // fileName + ".zivoduzeridu"
  std::string fileName;
  std::string serverFullPath;
  std::string host;
  std::string serverPath;
  std::string serverFullPathForHeadCall;
  std::string headCallPath;
  std::string userAgent;
  std::string referer;
  uint64_t port = 0;
  int32_t isHttps = 0;
  bool resumable = true;
  bool adaptiveThreadCount = true;
  bool isSingleStreamFileDownload = false;
  bool restartFromBeginning = true;
  bool noRetryOnSpecificHttpErrors = false;
  uint64_t maxRetryAfter = 60;
  std::vector<HTTPHeader> requestHeaders;  // empty when the header map is empty
};

}  // namespace zure
