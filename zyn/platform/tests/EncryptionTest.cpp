#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <string_view>
#include <vector>

#include "compat/platform/tests/huge_reads.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/tests/MachineTestSupport.h"
#include "zyn/platform/tests/RecordingTarget.h"

namespace orvix::zyn {
namespace {

constexpr char kKey32[] = "0123456789abcdef0123456789abcdef";

std::string Bytes(const char* hex) {
  std::vector<unsigned char> bytes;
  HexToBytes(hex, bytes);
  return std::string(bytes.begin(), bytes.end());
}

class EncryptionTest : public test::FactoryLogTest {
 protected:
  test::RecordingStorageSink events_;
};

TEST_F(EncryptionTest, AesMatchesTheStandardCipherWithAZeroIv) {
  const int aes = 1;
  // Known answers of `openssl enc -aes-256-cbc` with this key and an all-zero IV.
  const std::pair<std::string, const char*> cases[] = {{"", "8aa36241fde8df054dc325c6c695b89e"},
                                                       {"abc", "9d7ab829be8b28fd0d1f1568d8842e00"}};
  for (const auto& [plain, hex] : cases) {
    std::string cipher;
    ASSERT_EQ(OSUtils::EncryptData(plain, kKey32, 0, cipher, &aes), 0);
    EXPECT_EQ(cipher, Bytes(hex));
    std::string back = "stale";
    ASSERT_EQ(OSUtils::DecryptData(cipher, kKey32, 0, back, &aes), 0);
    EXPECT_EQ(back, plain);
    std::string viaTransform;
    ASSERT_EQ(OSUtils::DecryptDataWithTransform(cipher, kKey32, 0, viaTransform, &aes), 0);
    EXPECT_EQ(viaTransform, plain);
  }
  // The key length picks the key size.
  std::string cipher128;
  EXPECT_EQ(OSUtils::EncryptData("text", std::string(kKey32, 16), 0, cipher128, &aes), 0);
  EXPECT_EQ(cipher128.size(), 16u);
  EXPECT_TRUE(events_.Events().empty());
}

TEST_F(EncryptionTest, FailuresKeepTheOutputAndAreReported) {
  const int aes = 1;
  std::string cipher;
  ASSERT_EQ(OSUtils::EncryptData("secret", kKey32, 0, cipher, &aes), 0);

  std::string out = "untouched";
  EXPECT_EQ(OSUtils::DecryptData(cipher, std::string(20, 'k'), 0, out, &aes), 1);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(OSUtils::EncryptDataWithTransform("x", std::string(20, 'k'), 0, out, &aes), 1);
  EXPECT_EQ(OSUtils::DecryptData("not a block", kKey32, 0, out, &aes), 1);
  EXPECT_EQ(out, "untouched");

  const auto events = events_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].subCategory, 447);
  EXPECT_EQ(events[0].statusCode, 507);
  EXPECT_EQ(events[0].errorCode, "-4300");
  EXPECT_EQ(events[0].description, "kCCParamError");
  EXPECT_EQ(events[0].osError, -1);
  EXPECT_EQ(events[1].subCategory, 446);
  EXPECT_EQ(events[1].statusCode, 506);
  EXPECT_EQ(events[2].description, "kCCAlignmentError");
  int errorLines = 0;
  for (const auto& record : journal_->records) {
    if (record.level == kLogError && record.subComponent == "OSUtils") ++errorLines;
  }
  EXPECT_EQ(errorLines, 3);
}

TEST_F(EncryptionTest, EveryOtherModeIsRc4) {
  const std::string plain("stream \0 cipher bytes", 21);
  std::string first;
  for (int mode : {0, 2, -1}) {
    std::string cipher;
    ASSERT_EQ(OSUtils::EncryptData(plain, "rc4-key", 0, cipher, &mode), 0) << mode;
    EXPECT_EQ(cipher.size(), plain.size());
    EXPECT_NE(cipher, plain);
    if (first.empty()) first = cipher;
    EXPECT_EQ(cipher, first);  // the same cipher whatever the non-AES mode
    std::string twice;
    ASSERT_EQ(OSUtils::EncryptDataWithTransform(cipher, "rc4-key", 0, twice, &mode), 0);
    EXPECT_EQ(twice, plain);
  }
}

// OpenSSL counts in int: an input longer than an int holds is refused whole, never cut to its
// length modulo 2^32 (4 GiB and 16 bytes would otherwise pass as its first 16 bytes), and the
// failure is reported as any other. The refusal comes on the size alone: the input is address
// space nobody may touch, and under a cap on the address space an output sized by it fails at
// once instead of taking the gigabytes.
TEST_F(EncryptionTest, AnInputPastWhatAnIntCountsIsRefusedNotCut) {
  const size_t size = (size_t{1} << 32) + 16;
  void* pages = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const std::string_view input(static_cast<const char*>(pages), size);
  const int aes = 1;
  const int rc4 = 0;
  for (const int* mode : {&aes, &rc4}) {
    std::string out = "untouched";
    const compat::test::AddressSpaceCap cap;
    ASSERT_TRUE(cap.set());
    EXPECT_EQ(OSUtils::EncryptData(input, kKey32, 0, out, mode), 1) << *mode;
    EXPECT_EQ(OSUtils::DecryptData(input, kKey32, 0, out, mode), 1) << *mode;
    EXPECT_EQ(out, "untouched");
  }
  ::munmap(pages, size);
  const auto events = events_.Events();
  ASSERT_EQ(events.size(), 4u);
  for (const auto& event : events) EXPECT_EQ(event.description, "kCCParamError");
}

}  // namespace
}  // namespace orvix::zyn
