/*
 * Reads and writes the resume meta file through a SegmentFileHandler: the magic at offset 0, a
 * 21-byte entry per segment at 18 + 21 * index, and the header text after entry n. Every method
 * except readHeaderMap, deleteFile and reset first checks that openFile succeeded, and each
 * handler failure is copied into lastError_. An unreadable entry is logged but still read
 * successfully, and readEntryWithin turns an oversized count into 0.
 */
#include "download/engine/resume/quenor_file_manager.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "download/engine/file/engine_file_utils.h"
#include "download/engine/log/engine_log.h"

namespace zure {
namespace {

// Room for the 21-character entry plus the NUL that snprintf adds.
constexpr size_t kEntryBufferSize = kQuenorEntryLength + 1;

// An entry is 20 characters (spaces, then at least one digit) and a newline; anything else was
// never completely written by us and must not be trusted.
bool parseEntry(const char* field, uint64_t& value) {
  value = 0;
  size_t i = 0;
  // Worked example: 5 is stored as 19 spaces, "5" and "\n"; the space loop stops at i = 19,
  // position 20 holds the newline, and the one digit is parsed. The largest uint64 has 20 digits
  // and fills the field with i = 0.
  const size_t digitsEnd = kQuenorEntryLength - 1;
  while (i < digitsEnd && field[i] == ' ') ++i;
  if (i == digitsEnd || field[digitsEnd] != '\n') return false;
  for (size_t j = i; j < digitsEnd; ++j) {
    if (!std::isdigit(static_cast<unsigned char>(field[j]))) return false;
  }
  return parseUnsigned(std::string_view(field + i, digitsEnd - i), value);
}

}  // namespace

bool QuenorFileManager::openFile(const std::string& path) {
  // A second call, even with another path, keeps the file already open.
  if (open_) return true;
  if (!handler_.openFile(path)) {
    lastError_ = handler_.getLastError();
    engineLog(zuvu::LOG_LEVEL_ERROR, "Failed to initialize the quenor file");
    return false;
  }
  path_ = path;
  open_ = true;
  return true;
}

void QuenorFileManager::close() {
  if (!open_) return;
  // open_ is cleared even when the close fails.
  if (!handler_.closeFile()) lastError_ = handler_.getLastError();
  open_ = false;
}

bool QuenorFileManager::isHeaderValid() {
  if (!open_) {
    engineLog(zuvu::LOG_LEVEL_WARN, "QuenorFileManager: unintialized. Invalid params");
    return false;
  }
  // Zeroed and one byte longer, so a short read leaves NULs that end the comparison.
  char head[kQuenorMagicLength + 1] = {};
  uint64_t got = 0;
  if (!handler_.readAt(0, head, kQuenorMagicLength, &got)) {
    lastError_ = handler_.getLastError();
    return false;
  }
  size_t length = 0;
  while (length < got && head[length] != '\0' && !std::isspace(static_cast<unsigned char>(head[length]))) ++length;
  return std::string_view(head, length) == kQuenorMagic;
}

bool QuenorFileManager::writeQuenorMetaInfoString() {
  if (!open_) {
    engineLog(zuvu::LOG_LEVEL_WARN, "writeQuenorMetaInfoString: unintialized. Invalid params");
    return false;
  }
  std::string text = std::string(kQuenorMagic) + "\n";
  if (!handler_.writeAt(0, text.data(), text.size())) {
    lastError_ = handler_.getLastError();
    return false;
  }
  return true;
}

bool QuenorFileManager::writeEntry(uint64_t index, uint64_t value) {
  if (!open_) {
    engineLog(zuvu::LOG_LEVEL_INFO, "QuenorFileManager: unintialized. Invalid params");
    return false;
  }
  char entry[kEntryBufferSize];
  // "%20llu" right-aligns the number in 20 space-padded characters, then a newline; only those 21
  // characters are written, not the NUL.
  std::snprintf(entry, sizeof entry, "%20llu\n", static_cast<unsigned long long>(value));
  if (!handler_.writeAt(quenorEntryOffset(index), entry, kQuenorEntryLength)) {
    lastError_ = handler_.getLastError();
    return false;
  }
  return true;
}

bool QuenorFileManager::readEntry(uint64_t index, uint64_t& value) {
  value = 0;
  if (!open_) {
    engineLog(zuvu::LOG_LEVEL_WARN, "quenor file manager is not initialized. Hence invalid parameters");
    return false;
  }
  char entry[kEntryBufferSize] = {};
  if (!handler_.readAt(quenorEntryOffset(index), entry, kQuenorEntryLength)) {
    lastError_ = handler_.getLastError();
    return false;
  }
  if (entry[0] == '\0') return true;  // never written
  // The warning does not fail the read, so one damaged entry restarts only its own segment.
  if (!parseEntry(entry, value)) {
    engineLog(zuvu::LOG_LEVEL_WARN, "resume entry %llu is unreadable; the segment starts over",
              static_cast<unsigned long long>(index));
  }
  return true;
}

bool QuenorFileManager::readEntryWithin(uint64_t index, uint64_t segmentSize, uint64_t& value) {
  if (!readEntry(index, value)) return false;
  // E.g. with 2097152-byte segments, an entry of 3000000 is discarded.
  if (value > segmentSize) {
    engineLog(zuvu::LOG_LEVEL_WARN, "resume entry %llu claims %llu bytes of a %llu-byte segment; the segment starts over",
              static_cast<unsigned long long>(index), static_cast<unsigned long long>(value),
              static_cast<unsigned long long>(segmentSize));
    value = 0;
  }
  return true;
}

bool QuenorFileManager::writeHeaderMap(const HeaderMap& map, uint64_t n) {
  if (!open_) {
    engineLog(zuvu::LOG_LEVEL_WARN, "writeQuenorMetaInfoString: unintialized.");
    return false;
  }
  std::string text = headerMapToText(map);
  // The identity goes to disk at once: every later entry is only meaningful with it.
  if (!handler_.writeAt(quenorHeaderOffset(n), text.data(), text.size()) || !handler_.sync()) {
    lastError_ = handler_.getLastError();
    return false;
  }
  return true;
}

bool QuenorFileManager::readHeaderMap(HeaderMap& map) {
  std::string content;
  if (!handler_.readToEnd(0, content)) {
    lastError_ = handler_.getLastError();
    return false;
  }
  // The magic and the entries hold no '<', so the first '<' begins the header text; a file without
  // one is parsed as empty text and reported malformed.
  size_t first = content.find('<');
  return parseHeaderText(first == std::string::npos ? std::string() : content.substr(first), map);
}

bool QuenorFileManager::deleteFile() {
  close();
  // An empty path means nothing was ever opened, so there is nothing to delete.
  if (path_.empty()) return true;
  int code = 0;
  if (!zure::deleteFile(path_, code)) {
    lastError_.errorType = ERROR_FILE_SYSTEM;
    lastError_.errorCode = code;
    lastError_.message = "Failed to delete the file meta file.";
    return false;
  }
  return true;
}

bool QuenorFileManager::reset() {
  close();
  std::string path = path_;
  if (!deleteFile()) return false;
  int code = 0;
  // The re-created file is empty; openFile opens it again because close left open_ false.
  if (!createLocalFile(path, code)) {
    lastError_.errorType = ERROR_FILE_SYSTEM;
    lastError_.errorCode = code;
    lastError_.message = std::strerror(code);
    return false;
  }
  return openFile(path);
}

}  // namespace zure
