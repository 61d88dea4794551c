/*
 * Fills FileDownloadSettings from a FileDownloadInput. copyPreferences accepts the client's
 * preferences with the engine's limits and defaults, splitUrl breaks a URL into host, port, path,
 * last component and an https flag, and initialize joins these with the target names, folder, user
 * agent and referer. initialize applies the preferences first, so they stay applied even when it
 * then returns false.
 */
#include "download/engine/settings/file_download_settings.h"

#include <strings.h>

#include "download/engine/log/engine_log.h"
#include "download/engine/records/file_download_input.h"

namespace zure {
namespace {

constexpr uint64_t kDefaultThreadCount = 12;
constexpr uint64_t kMaxClassicThreads = 15;
constexpr uint64_t kMaxAdaptiveThreads = 50;
constexpr uint64_t kDefaultAdaptiveThreads = 40;

// Reads digits up to the first non-digit: "8080x" gives 8080 and "x" gives 0.
uint64_t leadingDecimal(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

UrlParts splitUrl(const std::string& url) {
  UrlParts parts;
  std::string rest = url;
  std::string scheme;
  // Without "://" the scheme is empty, so the URL counts as http on port 80.
  size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string::npos) {
    scheme = url.substr(0, schemeEnd);
    rest = url.substr(schemeEnd + 3);
  }
  // Schemes are case-insensitive: "HTTPS" must not be sent as plain http to port 80.
  parts.isHttps = strcasecmp(scheme.c_str(), "https") == 0;
  parts.port = parts.isHttps ? 443 : 80;

  size_t slash = rest.find('/');
  parts.host = rest.substr(0, slash);
  if (slash != std::string::npos) parts.path = rest.substr(slash + 1);
  // The last colon splits the port off; a host of "h:" keeps the scheme's default port.
  size_t colon = parts.host.rfind(':');
  if (colon != std::string::npos) {
    std::string portText = parts.host.substr(colon + 1);
    parts.host.erase(colon);
    if (!portText.empty()) parts.port = leadingDecimal(portText);
  }
  size_t lastSlash = parts.path.rfind('/');
  // A path ending in '/' or an empty path gives an empty name.
  parts.name = lastSlash == std::string::npos ? parts.path : parts.path.substr(lastSlash + 1);
  return parts;
}

// 12 threads unless copyPreferences accepts another count.
FileDownloadSettings::FileDownloadSettings() { preferences.threadCount = kDefaultThreadCount; }

bool FileDownloadSettings::copyPreferences(const DownloadPreferences& in) {
  // The trace lines below depend only on comparing the request with the limits; the accepted size
  // comes from clampSegmentSize.
  preferences.segmentSize = clampSegmentSize(in.segmentSize);
  if (in.segmentSize < kMinSegmentSize) {
    engineLog(zuvu::LOG_LEVEL_TRACE,
              "preference segment size (%llu) is less than the minimum value and hence setting the minimum "
              "value (%llu) now",
              static_cast<unsigned long long>(in.segmentSize), static_cast<unsigned long long>(kMinSegmentSize));
  } else if (in.segmentSize > kMaxSegmentSize) {
    engineLog(zuvu::LOG_LEVEL_TRACE,
              "preference segment size (%llu) is more than the maximum value and hence setting the maximum "
              "value (%llu) now",
              static_cast<unsigned long long>(in.segmentSize), static_cast<unsigned long long>(kMaxSegmentSize));
  }

  preferences.useAdaptiveAlgorithm = in.useAdaptiveAlgorithm;
  preferences.velmoDownload = in.velmoDownload;
  preferences.tailFirst = in.tailFirst;
  preferences.urlIsEncoded = in.urlIsEncoded;
  preferences.velmoReadSize = in.velmoReadSize;

  // Adaptive accepts 1..50 and turns anything else into 40; classic accepts 1..15 and otherwise
  // keeps the current count, e.g. 20 leaves the constructor's 12, while adaptive 20 is taken as
  // is.
  if (in.useAdaptiveAlgorithm) {
    engineLog(zuvu::LOG_LEVEL_INFO, "Using New Adaptive Algorithm");
    preferences.threadCount =
        (in.threadCount >= 1 && in.threadCount <= kMaxAdaptiveThreads) ? in.threadCount : kDefaultAdaptiveThreads;
  } else if (in.threadCount >= 1 && in.threadCount <= kMaxClassicThreads) {
    preferences.threadCount = in.threadCount;
  }

  // Empty proxy fields leave earlier values in place rather than clearing them.
  if (!in.proxyUserName.empty()) preferences.proxyUserName = in.proxyUserName;
  if (!in.proxyPassword.empty()) preferences.proxyPassword = in.proxyPassword;

  preferences.startAddress = in.startAddress;
  preferences.bytesToDownload = in.bytesToDownload;
  preferences.singleStreamDownload = in.singleStreamDownload;
  preferences.addCompressionHeader = in.addCompressionHeader;
  preferences.noRetryOnSpecificHttpErrors = in.noRetryOnSpecificHttpErrors;
  preferences.maxRetryAfter = in.maxRetryAfter;

  // Replacing drops the headers already held; merging keeps them and overwrites only same-named
  // ones.
  if (in.replaceHeaders) {
    preferences.headers = in.headers;
  } else {
    for (const auto& [name, value] : in.headers) preferences.headers[name] = value;
  }
  // requestHeaders is rebuilt from the whole map each time, so it follows the byte order of the
  // names.
  buildHeaderArray();
  return true;
}

void FileDownloadSettings::buildHeaderArray() {
  requestHeaders.clear();
  requestHeaders.reserve(preferences.headers.size());
  for (const auto& [name, value] : preferences.headers) requestHeaders.emplace_back(name, value);
}

bool FileDownloadSettings::initialize(const FileDownloadInput& input) {
  copyPreferences(input.preferences);

  if (input.serverFullPath.empty()) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "ERROR: serverfullpath is empty in input structure of DLE");
    return false;
  }
  UrlParts url = splitUrl(input.serverFullPath);
  host = url.host;
  serverPath = url.path;
  port = url.port;
  isHttps = url.isHttps ? 1 : 0;
  fileName = url.name;
  // Replaced below when a target file name is given.
  tempFileName = url.name + kTempFileExtension;

  if (!input.serverFullPathForHeadCall.empty()) {
    engineLog(zuvu::LOG_LEVEL_INFO, "INFO: serverfullpathForHeadCall is set in input structure of DLE");
    // Only the path of the HEAD URL is kept; its host, port and scheme are not used here.
    headCallPath = splitUrl(input.serverFullPathForHeadCall).path;
  } else {
    engineLog(zuvu::LOG_LEVEL_INFO, "INFO: serverfullpathForHeadCall is empty in input structure of DLE");
  }

  // Fails only when neither name exists; host, path, port and names are already updated by then.
  if (input.targetFileName.empty() && url.name.empty()) {
    engineLog(zuvu::LOG_LEVEL_TRACE,
              "target file name is not specified and no file name is detected in the url passed to Zure - %s",
              input.serverFullPath.c_str());
    return false;
  }

  serverFullPath = input.serverFullPath;
  serverFullPathForHeadCall = input.serverFullPathForHeadCall;
  // A non-empty folder gets a '/' appended so that targetFolder + fileName forms a path; an empty
  // folder stays empty.
  targetFolder = input.targetFolder.empty() ? std::string() : input.targetFolder + "/";

  if (!input.targetFileName.empty()) {
    fileName = input.targetFileName;
    tempFileName = input.targetFileName + kTempFileExtension;
  }

  resumable = input.resumable;
  adaptiveThreadCount = input.adaptiveThreadCount;
  userAgent = input.userAgent.empty() ? kDefaultUserAgent : input.userAgent;
  referer = input.referer.empty() ? kDefaultReferer : input.referer;
  return true;
}

}  // namespace zure
