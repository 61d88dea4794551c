// The resume meta file beside a partial download, as a hostile file: its magic text, its
// fixed-width segment entries and its header map, read the way a resume reads them and
// compared with the download at hand.
#include <algorithm>
#include <string>

#include "download/engine/file/engine_file_utils.h"
#include "download/engine/resume/meta_header_map.h"
#include "download/engine/resume/quenor_file_manager.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint64_t kMaxEntries = 256;

uint64_t numberOf(const zure::HeaderMap& map, const char* key) {
  auto it = map.find(key);
  uint64_t value = 0;
  if (it != map.end()) zure::parseUnsigned(it->second, value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch() + "/download.part" + zure::kQuenorExtension;
  fuzz::writeFile(path, data, size);

  // The text form alone, and written back out and read again.
  zure::HeaderMap parsed;
  if (zure::parseHeaderText(fuzz::text(data, size), parsed)) {
    zure::HeaderMap again;
    zure::parseHeaderText(zure::headerMapToText(parsed), again);
  }

  zure::QuenorFileManager meta;
  if (!meta.openFile(path)) return 0;
  if (meta.isHeaderValid()) {
    zure::HeaderMap map;
    if (meta.readHeaderMap(map)) {
      zure::DownloadIdentity current;
      current.etag = "\"etag\"";
      current.serverFullPath = "http://127.0.0.1/file.bin";
      current.remoteFileSize = 1000;
      current.segmentSize = 100;
      current.downloadLength = 1000;
      zure::compareHeaderMap(map, current);
      // The entries a resume of the stored download would read.
      const uint64_t segmentSize = numberOf(map, zure::kKeySegmentSize);
      const uint64_t length = numberOf(map, zure::kKeyBytesToDownload);
      const uint64_t segments = segmentSize ? std::min(length / segmentSize + 1, kMaxEntries) : 0;
      for (uint64_t index = 0; index < segments; ++index) {
        uint64_t value = 0;
        meta.readEntryWithin(index, segmentSize, value);
        if (value > segmentSize) std::abort();  // a count above the segment is never trusted
      }
    }
  }
  uint64_t value = 0;
  meta.readEntry(0, value);
  meta.readEntry(UINT64_MAX / zure::kQuenorEntryLength, value);
  meta.close();
  return 0;
}
