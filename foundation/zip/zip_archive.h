// One open ZIP archive for UnzipHandler: minizip's handle over a descriptor read through two
// cached windows (minizip reads its fields a few bytes at a time and alternates between the
// central directory and the entries' data), plus the records minizip does not hand out:
// where the central directory and each local header lie in the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/system/unique_fd.h"

namespace zuvu::zip {

class ZipArchive {
 public:
  // Opens path; null when it cannot be read or has no readable central directory.
  static std::unique_ptr<ZipArchive> open(const std::string& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // minizip's handle (unzFile).
  void* handle() const { return handle_; }
  // Closes minizip's handle; unzClose's result.
  int close();
  // File position of the central directory.
  uint64_t centralDirectory() const { return centralDirectory_; }
  // File position of the local header of the entry whose central record minizip places at
  // directoryOffset (unzGetOffset64); false when the record cannot be read.
  bool localHeaderOffset(uint64_t directoryOffset, uint64_t& offset);
  // Forgets cached bytes, for a file that is still being written.
  void invalidate();

  // Reads up to length bytes at offset through the cache; the number read.
  size_t read(uint64_t offset, void* buffer, size_t length);
  // The file's current size; 0 when it cannot be read.
  uint64_t size() const;
  // Bytes minizip is shown before the file: one for an archive with no entries, whose end
  // record then starts the file and which minizip would take for no archive at all.
  uint64_t lead() const { return lead_; }

 private:
  ZipArchive() = default;
  bool locate();

  struct Window {
    uint64_t start = 0;
    size_t length = 0;
    uint64_t lastUse = 0;
    std::unique_ptr<unsigned char[]> data;
  };

  zuvu::UniqueFd fd_;
  void* handle_ = nullptr;
  uint64_t centralDirectory_ = 0;
  uint64_t prefixBytes_ = 0;  // bytes before the archive proper (self-extracting stubs)
  uint64_t lead_ = 0;
  Window windows_[2];
  uint64_t uses_ = 0;
};

}  // namespace zuvu::zip
