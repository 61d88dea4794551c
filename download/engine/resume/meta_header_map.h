// The header map of the resume meta file: which remote file, size, segment size and byte range
// a partial download belongs to, and its text form
// "<headers>@START@key{|}value@END@...</headers>".
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zure {

using HeaderMap = std::map<std::string, std::string>;  // ascending byte order of the keys

inline constexpr const char* kKeyDownloadStartAddress = "DOWNLOAD_START_ADDRESS";
inline constexpr const char* kKeyEtag = "ETAG";
inline constexpr const char* kKeyFileSize = "FILE_SIZE";
inline constexpr const char* kKeyBytesToDownload = "NO_Of_BYTES_TO_DOWNLOAD";
inline constexpr const char* kKeySegmentSize = "SEGMENT_SIZE";
inline constexpr const char* kKeyServerPath = "SERVER_PATH";

// What identifies one partial download.
struct DownloadIdentity {
  std::string etag;            // "ETag" of the HEAD response (may be empty)
  std::string serverFullPath;  // the file's URL
  uint64_t remoteFileSize = 0;
  uint64_t segmentSize = 0;    // the accepted segment size
  uint64_t downloadLength = 0;
  uint64_t downloadStart = 0;
};

// The map that a fresh download stores.
HeaderMap buildHeaderMap(const DownloadIdentity& current);

// True when the stored map describes the current download; on the first difference (checked
// in the order ETag and URL, size, segment size, length, start) a trace line says which.
bool compareHeaderMap(const HeaderMap& stored, const DownloadIdentity& current);

// The text form of the map, keys in ascending byte order, written as they are.
std::string headerMapToText(const HeaderMap& map);

// Reads the pairs between the first "<headers>" and the first "</headers>" of `text` into `map`;
// false (after the warning "header xml is malformed.") when either tag is missing or out of order.
bool parseHeaderText(const std::string& text, HeaderMap& map);

}  // namespace zure
