// The resume meta file beside a partial download: the magic text, one fixed-width entry per
// segment with the number of its bytes on disk, then the header map that identifies the
// download. Any unreadable, foreign or changed file only turns a resume into a restart.
#pragma once

#include <cstdint>
#include <string>

#include "download/engine/file/segment_file_handler.h"
#include "download/engine/records/engine_error.h"
#include "download/engine/resume/meta_header_map.h"

namespace zure {

// Appended to the temporary output file's path to name its meta file.
inline constexpr const char* kQuenorExtension = ".quenor";
// "Orvix_Download_" followed by the format version "001".
inline constexpr const char* kQuenorMagic = "Orvix_Download_001";
inline constexpr uint64_t kQuenorMagicLength = 18;
inline constexpr uint64_t kQuenorEntryLength = 21;

// Where entry `index` lives: 18 + 21 * index.
constexpr uint64_t quenorEntryOffset(uint64_t index) { return kQuenorMagicLength + kQuenorEntryLength * index; }
// Where the header text lives for n = length / segment size: right after entry n.
constexpr uint64_t quenorHeaderOffset(uint64_t n) { return quenorEntryOffset(n + 1); }

class QuenorFileManager {
 public:
  // Opens the existing meta file for reading and writing; true at once when already open.
  bool openFile(const std::string& path);
  // Closes the file when open; an error of the close stays in lastError.
  void close();

  // True when the file starts with the magic text.
  bool isHeaderValid();
  // Writes the magic text and a newline at offset 0.
  bool writeQuenorMetaInfoString();

  // Records that `value` bytes of segment `index` are on disk.
  bool writeEntry(uint64_t index, uint64_t value);
  // Reads entry `index`: 0 when it was never written or does not hold exactly one right-aligned
  // number. False only when the file is closed or cannot be read.
  bool readEntry(uint64_t index, uint64_t& value);
  // As readEntry, but a count above `segmentSize` is not trusted and reads as 0 (not started).
  bool readEntryWithin(uint64_t index, uint64_t segmentSize, uint64_t& value);

  // Writes the header text right after entry n and forces it to disk.
  bool writeHeaderMap(const HeaderMap& map, uint64_t n);
  // Reads the header text that starts at the first "<" of the file; false when the file cannot
  // be read or the text is malformed.
  bool readHeaderMap(HeaderMap& map);

  // Closes and deletes the file (an empty path is success); false with error type 1 on failure.
  bool deleteFile();
  // Closes, deletes and re-creates the file empty, then opens it.
  bool reset();

  EngineError lastError() const { return lastError_; }
  bool isOpen() const { return open_; }
  const std::string& path() const { return path_; }

 private:
  bool open_ = false;
  SegmentFileHandler handler_;
  std::string path_;
  EngineError lastError_;
};

}  // namespace zure
