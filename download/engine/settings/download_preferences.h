// The per-file preference record that the engine's client fills; the engine accepts it into
// FileDownloadSettings with its own limits (FileDownloadSettings::copyPreferences).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zure {

// Bytes per segment when nobody asks for another size.
inline constexpr uint64_t kDefaultSegmentSize = 2097152;

struct DownloadPreferences {
  bool useAdaptiveAlgorithm = false;  // thread limit 1..50 (default 40) and a faster adaptive step
  bool velmoDownload = false;         // whole-segment read mode of the download jobs
  bool tailFirst = false;             // the file's tail first; the finished file keeps its temporary name
  uint64_t velmoReadSize = 131072;    // handed to the Velmo read step, which ignores it
  std::string proxyUserName;          // optionally "DOMAIN\\user"
  std::string proxyPassword;
  uint64_t segmentSize = kDefaultSegmentSize;  // bytes per segment
  uint64_t threadCount = 0;           // maximum number of worker threads
  uint64_t startAddress = 0;          // first byte of the part of the file to fetch
  uint64_t bytesToDownload = 0;       // length of that part; 0 with startAddress 0: the whole file
  bool singleStreamDownload = false;  // one stream, no HEAD request, no size beforehand
  bool addCompressionHeader = true;   // with singleStreamDownload, ask for a gzip response
  std::map<std::string, std::string> headers;  // extra request header fields, byte order of names
  bool noRetryOnSpecificHttpErrors = false;    // 408, 503 and 504 become fatal
  uint64_t maxRetryAfter = 60;        // largest acceptable Retry-After in seconds
  bool replaceHeaders = false;        // the caller's header map replaces the engine's instead of merging
  bool urlIsEncoded = false;          // false: the HTTP layer decodes and re-encodes the URL
};

}  // namespace zure
