// Helpers of the download manager's tests: ZIP archives written with minizip, validation
// data for a file, and a bounded wait for a condition set by another thread.
#pragma once

#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/validation/sha256_validator.h"

namespace pdm_test {

struct ZipEntry {
  std::string name;
  std::string data;
  uint32_t mode = 0100644;
};

inline void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (const ZipEntry& e : entries) {
    zip_fileinfo info{};
    info.external_fa = static_cast<uLong>(e.mode) << 16;
    ASSERT_EQ(zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, -MAX_WBITS,
                                      8, Z_DEFAULT_STRATEGY, nullptr, 0, 3 << 8, 0, 0),
              ZIP_OK);
    if (!e.data.empty()) {
      ASSERT_EQ(zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())), ZIP_OK);
    }
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// The validationInfo document of the file cut into segments of segmentSize bytes.
inline std::string validationFor(const std::string& dataPath, const std::string& outPath, uint32_t segmentSize) {
  SHA256Validator writer;
  EXPECT_TRUE(writer.createSignatureFile(dataPath, outPath, segmentSize));
  return outPath;
}

// Waits (up to a generous bound) until the condition holds; its final value.
inline bool waitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace pdm_test
