/*
 * Rotates the default log target's file by size and builds and writes its header block.
 * rotateIfNeeded checks the size against the level's threshold, copies at most the file's tail to
 * a dated sibling through copyFile, empties the live file with truncateLogFile and reopens it.
 * Unless a marker file in the log folder reads exactly "keeplogs", it then purges dated copies
 * through purgeOldLogs. Rotation sets headerPending_, so the next line written is preceded by the
 * header block that buildHeaderBlock gathers and writeBlock sends line by line through write.
 */
#include "foundation/log/log_rotation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "compat/platform/clock.h"
#include "compat/platform/folder_names.h"
#include "compat/platform/no_links.h"
#include "compat/platform/tail_copy.h"
#include "foundation/files/file_utils.h"
#include "foundation/locale/locale_utils.h"
#include "foundation/log/log_folder_permissions.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_target_default.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_info.h"
#include "foundation/system/unique_fd.h"

namespace zuvu {
namespace {

constexpr int64_t kTraceThreshold = 52'428'800;    // 50 MiB
constexpr int64_t kDebugThreshold = 20'971'520;    // 20 MiB
constexpr int64_t kDefaultThreshold = 15'728'640;  // 15 MiB

constexpr const char* kKeepLogsMarker = "rvt.trace";
constexpr const char* kKeepLogsText = "keeplogs";
constexpr size_t kMarkerReadBytes = 9;

constexpr const char* kBannerLine =
    "******************************************************************************";  // 78
constexpr const char* kKeyOsName = "OS Name: ";
constexpr const char* kKeyOsVersion = "OS Version: ";
constexpr const char* kKeyOsLocale = "OS Locale: ";
constexpr const char* kKeyBit = "Bit: ";
constexpr const char* kKeyOluVersion = "OLU Version: ";
constexpr const char* kOluBundle = "OLU/Lumora.app";

std::string localTime(std::time_t when, const char* format) {
  struct tm local{};
  localtime_r(&when, &local);
  char text[64];
  if (std::strftime(text, sizeof text, format, &local) == 0) return "";
  return text;
}

std::time_t wallNowSeconds() { return std::chrono::system_clock::to_time_t(compat::clock().wallNow()); }

// Position of the extension's "." in the last component; npos when there is none.
size_t extensionDot(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "/a.b/c" has no extension, while "/a/c.log"
  // gives the dot at index 4.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string::npos;
  return dot;
}

// Path link check before a log file is written: no link at all, or a final link that was
// removed.
bool linkCheckPasses(const std::string& path) {
  const int links = FileUtils::checkPathLinks(path, true, true);
  if (links == kPathNoLink) return true;
  // A final link that cannot be deleted fails the check, as does any other link result.
  return links == kPathIsSymlink && FileUtils::deleteFile(path);
}

}  // namespace

// Trace rotates at 50 MiB, debug at 20 MiB and every other level at 15 MiB, so the copy limits are
// 100, 40 and 30 MiB.
int64_t rotationThresholdForLevel(int level) {
  if (level == LOG_LEVEL_TRACE) return kTraceThreshold;
  if (level == LOG_LEVEL_DEBUG) return kDebugThreshold;
  return kDefaultThreshold;
}

int64_t rotationCopyLimitForLevel(int level) { return 2 * rotationThresholdForLevel(level); }

// "/logs/a.log" becomes "/logs/a <stamp>.log", while "/logs/a" becomes "/logs/a <stamp>". Two
// rotations in the same second share a name, and O_TRUNC in copyFile lets the later copy replace
// the earlier one.
std::string datedLogPath(const std::string& filePath, std::time_t when) {
  const size_t dot = extensionDot(filePath);
  const std::string stamp = localTime(when, "%Y-%m-%d %H-%M-%S");
  if (dot == std::string::npos) return filePath + " " + stamp;
  return filePath.substr(0, dot) + " " + stamp + filePath.substr(dot);
}

bool LogTargetDefault::rotateIfNeeded() {
  const std::string folder = filePath_.substr(0, filePath_.rfind('/'));
  // Zero-filled, so whatever is read stays terminated. Nine bytes are read, one more than
  // "keeplogs", so the marker matches only when the file holds those 8 bytes and nothing after
  // them; a trailing newline already defeats it.
  char marker[1024] = {};
  const std::string markerPath = folder + "//" + kKeepLogsMarker;
  // The user's own marker file, never what a link at its name points to.
  if (const UniqueFd f(compat::nolinks::openFile(markerPath, O_RDONLY, 0)); f.valid()) {
    if (::read(f.get(), marker, kMarkerReadBytes) <= 0) marker[0] = '\0';
  }

  int64_t size = 0;
  // An unreadable size fails the check. Below the threshold nothing changes and the check
  // succeeds.
  if (!FileUtils::getFileSize(filePath_, size)) return false;
  if (size < rotationThresholdForLevel(level_)) return true;

  // Set before any step that can fail, so the next line written is preceded by the header block
  // even when the copy fails.
  headerPending_ = true;
  if (stream_.is_open() && !stream_.fail()) stream_.close();
  const std::string dated = datedLogPath(filePath_, wallNowSeconds());
  // The live file is emptied only after a complete copy. A failed copy leaves it whole for the
  // next check.
  if (copyFile(filePath_, dated)) truncateLogFile();
  const bool reopened = openLogFile(stream_);
  // Purging runs whether or not the copy and the reopen succeeded.
  if (std::strcmp(marker, kKeepLogsText) != 0) purgeOldLogs(kPurgeDays);
  return reopened;
}

bool LogTargetDefault::copyFile(const std::string& source, const std::string& destination) {
  if (!linkCheckPasses(destination)) return false;
  UniqueFd in(compat::nolinks::openFile(source, O_RDONLY, 0));
  if (!in.valid()) return false;
  UniqueFd out(compat::nolinks::openFile(destination, O_WRONLY | O_CREAT | O_TRUNC, kLogFileMode));
  if (!out.valid()) return false;
  // Only the last rotationCopyLimitForLevel bytes are copied, so a 120 MiB trace log leaves a copy
  // of its final 100 MiB.
  if (!compat::copyTail(in.get(), out.get(), rotationCopyLimitForLevel(level_))) return false;
  // An error that surfaces only on close fails the copy, and the live log is then not emptied.
  return ::close(out.release()) == 0;
}

bool LogTargetDefault::truncateLogFile() {
  if (stream_.is_open()) stream_.close();
  if (!linkCheckPasses(filePath_)) return false;
  // O_TRUNC empties the file. The stream is closed again because rotateIfNeeded reopens it for
  // appending right after.
  if (!openLogStream(stream_, filePath_, O_WRONLY | O_CREAT | O_TRUNC, std::ios::out | std::ios::trunc)) return false;
  stream_.close();
  return true;
}

void LogTargetDefault::purgeOldLogs(int days) {
  const size_t dot = extensionDot(filePath_);
  // For "/logs/a.log" this gives extension "log", folder "/logs", baseName "a" and liveName
  // "a.log".
  const std::string extension = dot == std::string::npos ? "" : filePath_.substr(dot + 1);
  const std::string base = dot == std::string::npos ? filePath_ : filePath_.substr(0, dot);
  const size_t slash = base.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : base.substr(0, slash);
  const std::string baseName = slash == std::string::npos ? base : base.substr(slash + 1);
  const std::string liveName = baseName + "." + extension;

  std::vector<std::string> keptPrefixes;
  const std::time_t now = wallNowSeconds();
  for (int d = 0; d < days; ++d)
    keptPrefixes.push_back(baseName + " " + localTime(now - static_cast<std::time_t>(d) * 86'400, "%Y-%m-%d"));
  // With days 4 the prefixes cover today and the three days before. Zero or negative days leave
  // the folder untouched.
  if (keptPrefixes.empty()) return;

  // The console user's folder, which they can fill with any number of names: only the folder
  // itself is read, through the layer as that user, at most the listing's cap of its entries.
  std::vector<std::string> candidates;
  std::vector<std::string> stale;
  compat::listFolder(folder, [&](const std::string& entry) {
    // Names that don't start with the base name are left alone. Returning true keeps the listing
    // going.
    if (entry.rfind(baseName, 0) != 0) return true;
    // Any other name starting with the base name goes to stale and is removed, whatever its
    // ending.
    const bool kept = entry == liveName || std::any_of(keptPrefixes.begin(), keptPrefixes.end(),
                                                       [&](const std::string& p) { return entry.rfind(p, 0) == 0; });
    (kept ? candidates : stale).push_back(folder + "/" + entry);
    return true;
  });
  for (const std::string& path : stale) compat::nolinks::remove(path);
  // A blank sorts before ".", so dated copies come before the live file, and their stamp makes
  // them sort oldest first.
  std::sort(candidates.begin(), candidates.end());
  // With 8 candidates and keep 5, the 3 oldest are removed, and the live file, sorting last,
  // stays.
  const size_t keep = static_cast<size_t>(days) + 1;
  // Each through its folder's descriptor: the user who owns the log folder may swap a name on the
  // way for a link between the listing and the removal.
  for (size_t i = 0; i + keep < candidates.size(); ++i) compat::nolinks::remove(candidates[i]);
}

void LogTargetDefault::buildHeaderBlock() {
  // Values merged in earlier through writeWithAttributes are dropped on a rebuild.
  headerBlock_ = LogAttributes{};
  headerBlock_.header = kBannerLine;
  headerBlock_.footer = kBannerLine;
  OSVersion version;
  GetCurrentOSVersion(version);
  std::string text;
  GetCurrentOSName(version, text);
  headerBlock_.attributes[kKeyOsName] = text;
  GetOSVersionStringFromOSVersion(version, text);
  headerBlock_.attributes[kKeyOsVersion] = text;
  LocaleUtils::getUILocale(text);
  headerBlock_.attributes[kKeyOsLocale] = text;
  int bits = 0;
  GetCurrentOSBitness(bits);
  headerBlock_.attributes[kKeyBit] = StringUtils::toString(bits);
  std::string apps;
  // Only looked at: opening a log makes no folder of the machine's.
  if (FileUtils::findTableFolderPath(folder_type::kDazuzUdurodApp, apps)) {
    // The version line appears only when the bundle exists and its short version can be read.
    const std::string bundle = apps + "/" + kOluBundle;
    std::string shortVersion;
    if (FileUtils::fileExists(bundle) && FileUtils::getBundleShortVersion(bundle, shortVersion))
      headerBlock_.attributes[kKeyOluVersion] = shortVersion;
  }
}

bool LogTargetDefault::writeWithAttributes(int level, const char* c1, const char* c2, const char* c3, const char* c4,
                                           const LogAttributes& attributes, bool useLock) {
  // Cleared before the block's lines pass through write, so none of them brings out the pending
  // header ahead of it.
  headerPending_ = false;
  // With merge set, the non-empty header, the footer and every attribute replace those of
  // headerBlock_ for good, so later rotations repeat them.
  if (!attributes.merge) return writeBlock(level, c1, c2, c3, c4, attributes, useLock);
  if (!attributes.header.empty()) headerBlock_.header = attributes.header;
  for (const auto& [key, value] : attributes.attributes) headerBlock_.attributes[key] = value;
  if (!attributes.footer.empty()) headerBlock_.footer = attributes.footer;
  return writeBlock(level, c1, c2, c3, c4, headerBlock_, useLock);
}

void LogTargetDefault::writeHeaderBlock(int level, const char* c1, const char* c2, const char* c3, const char* c4,
                                        bool useLock) {
  // Cleared first because each header line goes through write, which would otherwise start the
  // header again.
  headerPending_ = false;
  writeBlock(level, c1, c2, c3, c4, headerBlock_, useLock);
}

bool LogTargetDefault::writeBlock(int level, const char* c1, const char* c2, const char* c3, const char* c4,
                                  const LogAttributes& block, bool useLock) {
  const LogAttributes& lines = block;
  // Each line goes through write with no arguments, so the text stands as written and write's
  // level filter applies. The result is true whatever write returns.
  if (!lines.header.empty()) write(level, c1, c2, c3, c4, "", "", lines.header.c_str(), nullptr, 0, useLock);
  for (const auto& [key, value] : lines.attributes) {
    const std::string line = key + value;
    write(level, c1, c2, c3, c4, "", "", line.c_str(), nullptr, 0, useLock);
  }
  if (!lines.footer.empty()) write(level, c1, c2, c3, c4, "", "", lines.footer.c_str(), nullptr, 0, useLock);
  return true;
}

}  // namespace zuvu
