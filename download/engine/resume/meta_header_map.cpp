/*
 * Builds, compares and serializes the string map that ties a resume meta file to one download.
 * buildHeaderMap stores the numeric fields as decimal text, and compareHeaderMap reads them back
 * as numbers while comparing ETag and URL as exact strings. headerMapToText and parseHeaderText
 * round-trip any map whose keys hold no "{|}" and whose keys and values hold no "@END@".
 */
#include "download/engine/resume/meta_header_map.h"

#include "download/engine/file/engine_file_utils.h"
#include "download/engine/log/engine_log.h"

namespace zure {
namespace {

constexpr std::string_view kOpenTag = "<headers>";
constexpr std::string_view kCloseTag = "</headers>";
constexpr std::string_view kPairStart = "@START@";
constexpr std::string_view kPairEnd = "@END@";
constexpr std::string_view kSeparator = "{|}";

std::string decimal(uint64_t value) {
  std::string text;
  uint64ToText(value, text);
  return text;
}

// A missing key yields a reference to one static empty string, so a missing entry and an empty
// value compare alike and the reference never dangles.
const std::string& valueOf(const HeaderMap& map, const char* key) {
  static const std::string empty;
  auto it = map.find(key);
  return it == map.end() ? empty : it->second;
}

// Missing, empty and non-numeric values all count as 0.
uint64_t numberOf(const HeaderMap& map, const char* key) {
  uint64_t value = 0;
  parseUnsigned(valueOf(map, key), value);
  return value;
}

// Logs the reason at trace level and returns false, so each check in compareHeaderMap is a single
// return.
bool differs(const char* message) {
  engineLog(zuvu::LOG_LEVEL_TRACE, "%s", message);
  return false;
}

}  // namespace

// Each number is written in decimal, e.g. a segment size of 2097152 becomes "2097152"; std::map
// orders the six keys DOWNLOAD_START_ADDRESS, ETAG, FILE_SIZE, NO_Of_BYTES_TO_DOWNLOAD,
// SEGMENT_SIZE, SERVER_PATH.
HeaderMap buildHeaderMap(const DownloadIdentity& current) {
  return HeaderMap{
      {kKeyDownloadStartAddress, decimal(current.downloadStart)},
      {kKeyEtag, current.etag},
      {kKeyFileSize, decimal(current.remoteFileSize)},
      {kKeyBytesToDownload, decimal(current.downloadLength)},
      {kKeySegmentSize, decimal(current.segmentSize)},
      {kKeyServerPath, current.serverFullPath},
  };
}

bool compareHeaderMap(const HeaderMap& stored, const DownloadIdentity& current) {
  if (valueOf(stored, kKeyEtag) != current.etag || valueOf(stored, kKeyServerPath) != current.serverFullPath)
    return differs(
        "Either ETAG value or server URL is changed from the last download. Hence download will resume from start "
        "again");
  // A missing stored number reads as 0, so a current value of 0 matches a map without that key,
  // e.g. a download from byte 0 with no DOWNLOAD_START_ADDRESS.
  if (numberOf(stored, kKeyFileSize) != current.remoteFileSize)
    return differs("File size has changed. Restarting the download");
  if (numberOf(stored, kKeySegmentSize) != current.segmentSize)
    return differs("segment size has changed. Restarting the download");
  if (numberOf(stored, kKeyBytesToDownload) != current.downloadLength)
    return differs("NoOfBytesToDownload has changed. Restarting the download");
  if (numberOf(stored, kKeyDownloadStartAddress) != current.downloadStart)
    return differs("start address of downloading has changed now. Restarting the download");
  return true;
}

// Nothing is escaped: {"ETAG": "x"} gives "<headers>@START@ETAG{|}x@END@</headers>".
std::string headerMapToText(const HeaderMap& map) {
  std::string text(kOpenTag);
  for (const auto& [key, value] : map) {
    text.append(kPairStart).append(key).append(kSeparator).append(value).append(kPairEnd);
  }
  text.append(kCloseTag);
  return text;
}

bool parseHeaderText(const std::string& text, HeaderMap& map) {
  size_t open = text.find(kOpenTag);
  size_t close = text.find(kCloseTag);
  if (open == std::string::npos || close == std::string::npos || close < open) {
    engineLog(zuvu::LOG_LEVEL_WARN, "header xml is malformed.");
    return false;
  }
  std::string_view body(text);
  body = body.substr(open + kOpenTag.size(), close - open - kOpenTag.size());
  for (;;) {
    size_t start = body.find(kPairStart);
    size_t end = body.find(kPairEnd);
    // An "@END@" sharing its "@" with the "@START@" before it ends the list like one before it.
    if (start == std::string_view::npos || end == std::string_view::npos || end < start + kPairStart.size()) break;
    std::string_view pair = body.substr(start + kPairStart.size(), end - start - kPairStart.size());
    size_t separator = pair.find(kSeparator);
    // The key ends at the first "{|}", so a value may contain "{|}" but a key may not; a pair
    // without a separator is skipped, and a repeated key keeps its last value.
    if (separator != std::string_view::npos) {
      map[std::string(pair.substr(0, separator))] = std::string(pair.substr(separator + kSeparator.size()));
    }
    // Drops everything through this "@END@", including any text between pairs, so the next search
    // starts after it.
    body.remove_prefix(end + kPairEnd.size());
  }
  // The map is not cleared first and success needs no pair at all: an empty body leaves the map as
  // it was.
  return true;
}

}  // namespace zure
