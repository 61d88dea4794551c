// The file-contents side of FileUtils: deleting, copying and reading files, and writing a
// file atomically.
#include "foundation/files/file_utils.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"
#include "compat/platform/paths.h"
#include "compat/platform/root_state.h"
#include "compat/platform/settings.h"
#include "foundation/files/file_utils_internal.h"
#include "foundation/log/log_sink.h"
#include "foundation/process/spawn.h"

namespace fs = std::filesystem;
using namespace zuvu::files::internal;

namespace {

constexpr const char* kMsgDeleteDestFailed = "Unable to delete destination file '%s'.";
constexpr const char* kMsgCopyFailed = "Error Failed to copy src file '%s' to dst file '%s'.";

bool lexists(const std::string& path, struct stat* st = nullptr) {
  struct stat local{};
  return compat::nolinks::status(path, st ? *st : local, false);
}

// True when bytes are well-formed UTF-8.
bool isValidUtf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The second reading with the encoding detected: UTF-16 with a byte-order mark, else
// Windows-1252 (what the platform settles on for 8-bit text that is not UTF-8).
bool decodeDetected(const std::string& bytes, std::string& out) {
  std::string result;
  if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) {
    if (bytes.size() % 2 != 0) return false;
    const bool little = bytes[0] == '\xFF';
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      uint32_t u = little ? (static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8)
                          : (static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]));
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 3 >= bytes.size()) return false;
        i += 2;
        uint32_t lo = little ? (static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8)
                             : (static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]));
        if (lo < 0xDC00 || lo > 0xDFFF) return false;
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return false;
      }
      appendUtf8(result, u);
    }
    out = std::move(result);
    return true;
  }
  static const uint16_t kCp1252High[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    appendUtf8(result, (c >= 0x80 && c < 0xA0) ? kCp1252High[c - 0x80] : c);
  }
  out = std::move(result);
  return true;
}

bool readAllBytes(const std::string& path, std::string& out) {
  // Root reads in a user's home only the regular file of its own at the name: a link there could
  // hand any file of the machine to whoever reads the text next. And only within a bound: the
  // user's files it reads (preferences, markers) are small, and the user could make one huge.
  const bool rootInAHome = compat::actsAsRoot() && compat::nolinks::inUserHome(path);
  const compat::OwnedFd file(rootInAHome ? compat::nolinks::openFile(path, O_RDONLY, 0)
                                         : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return file.valid() && compat::nolinks::readBounded(file.get(), rootInAHome ? kMaxUserFileRead : SIZE_MAX, out);
}

}  // namespace

// ---- Files ----

bool FileUtils::deleteFile(const std::string& path) {
  // Only a file that is not there counts as deleted: one that cannot be reached (a link on the
  // way, a folder closed to whom the look-up acts as) is a failure.
  if (!lexists(path)) return errno == ENOENT;
  // Through the folder's descriptor: a link on the way below a home fails, one at the name goes.
  return compat::nolinks::remove(path);
}

bool FileUtils::copyFile(const std::string& source, const std::string& destination, bool replaceExisting,
                         zuvu::Logger* logger) {
  bool sourceIsDir = false;
  if (replaceExisting && fileExistsAtPath(source, sourceIsDir) && !sourceIsDir) {
    if (!deleteFile(destination)) {
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, kMsgDeleteDestFailed, destination.c_str());
      return false;
    }
  }
  std::string parent = destination;
  if (stripLastPathComponent(parent)) createDirectoryRecursive(parent, nullptr, false);

  // As the platform's copy: the destination must not exist; links are copied as links.
  std::error_code ec;
  if (source.empty() || destination.empty() || !lexists(source)) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else if (lexists(destination)) {
    ec = std::make_error_code(std::errc::file_exists);
  } else {
    fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  }
  if (ec) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, kMsgCopyFailed, source.c_str(), destination.c_str());
    return false;
  }
  return true;
}

bool FileUtils::dittoCopy(const std::string& source, const std::string& destination) {
  const std::string ditto = compat::paths::tool("ditto");
  if (::access(ditto.c_str(), X_OK) != 0) return false;
  bool sourceIsDir = false;
  if (!fileExistsAtPath(source, sourceIsDir) || !sourceIsDir) return false;
  int status = -1;
  if (!zuvu::proc::spawnAndWait(zuvu::proc::RunAs::kRoot, {ditto, "--noqtn", source, destination}, status)) return false;
  return status == 0;
}

bool FileUtils::readFile(const std::string& path, std::string& text) {
  if (!fileExists(path)) return false;
  std::string bytes;
  if (!readAllBytes(path, bytes)) return false;
  if (isValidUtf8(bytes)) {
    text = std::move(bytes);
    return true;
  }
  // Not UTF-8: read again letting the encoding be detected; that attempt decides.
  return decodeDetected(bytes, text);
}

// ---- File creation ----

bool CreateFileWithContentAtPath(const std::string& path, const std::string& content, zuvu::Logger* /*logger*/,
                                 bool skipLinkCheck) {
  if (path.empty()) return false;
  // Below a user's home the writer itself refuses a link on the way and replaces one at the
  // name, through the folder's descriptor; a check by name there would only race with it.
  if (!skipLinkCheck && !compat::nolinks::inUserHome(path)) {
    switch (FileUtils::checkPathLinks(path, true, false)) {
      case kParentIsSymlink:
        return false;
      case kPathIsSymlink:
        if (!FileUtils::deleteFile(path)) return false;
        break;
      default:
        break;
    }
  }

  // The one whole-file writer: a new file beside the name, renamed over it through the folder's
  // descriptor; below a user's home no link on the way is followed.
  constexpr mode_t kCreatedFileMode = 0666;  // less the process's mask
  return compat::nolinks::replaceFile(path, content, kCreatedFileMode);
}
