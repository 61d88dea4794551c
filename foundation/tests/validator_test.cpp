/*
 * Tests the MD5 and SHA-256 validators and the factory that builds them. Known inputs pin the
 * digests and hex text. Signature documents are written from scratch files and read back from path
 * or string, then used to check whole files, single segments and segment sizes. Hand-built
 * documents check every rejection message the parser logs. Each LogCapture gathers the log lines
 * emitted while it is alive, which is why several tests open a fresh one just before the calls
 * whose output they inspect.
 */
#include "foundation/validation/md5_validator.h"
#include "foundation/validation/sha256_validator.h"
#include "foundation/validation/validator_factory.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/log/log_levels.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/scratch_dir.h"

namespace {

// Reads the whole file in binary mode, so a missing file yields an empty string rather than an
// error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses the non-fatal EXPECT so a hashing failure is reported while the helper still returns, here
// an empty string, to the caller.
std::string md5Hex(const std::string& data) {
  MD5Validator v;
  std::string hash;
  EXPECT_TRUE(v.getHash(data.data(), static_cast<uint32_t>(data.size()), hash));
  return hash;
}

// A validationInfo document with the given numbers and (segmentNumber, hash) elements.
std::string document(const std::string& segmentSize, const std::string& lastSize, const std::string& count,
                     const std::vector<std::pair<std::string, std::string>>& segments,
                     const std::string& algorithm = "TYPE1") {
  // Elements are concatenated in a fixed order with the caller's text inserted raw, so tests can
  // place empty, signed or oversized numbers exactly where the parser will read them.
  std::string xml = "<validationInfo><segmentSize>" + segmentSize + "</segmentSize><version>1.0</version>"
                    "<algorithm>" + algorithm + "</algorithm><segmentCount>" + count +
                    "</segmentCount><lastSegmentSize>" + lastSize + "</lastSegmentSize><segments>";
  for (const auto& [number, hash] : segments) {
    // An empty number leaves out the segmentNumber attribute entirely, which tests a segment
    // element with no number.
    xml += number.empty() ? "<segment>" : "<segment segmentNumber=\"" + number + "\">";
    xml += hash + "</segment>";
  }
  return xml + "</segments></validationInfo>";
}

TEST(Validator, KnownDigests) {
  struct Case {
    std::string input;
    std::string md5;
    std::string sha256;
  };
  // The expected values are the lowercase hex digests of each input; the empty string checks that
  // a zero-length buffer still hashes.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
  };
  MD5Validator md5;
  SHA256Validator sha;
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(md5.getHash(c.input.data(), static_cast<uint32_t>(c.input.size()), out));
    EXPECT_EQ(out, c.md5);
    ASSERT_TRUE(sha.getHash(c.input.data(), static_cast<uint32_t>(c.input.size()), out));
    EXPECT_EQ(out, c.sha256);
  }
  EXPECT_EQ(md5.algorithmType(), 1);
  EXPECT_EQ(md5.algorithmName(), "TYPE1");
  EXPECT_EQ(sha.algorithmType(), 2);
  EXPECT_EQ(sha.algorithmName(), "TYPE2");
}

TEST(Validator, HexBufferMustHoldDigitsAndNul) {
  LogCapture log;
  MD5Validator v;
  const unsigned char bytes[16] = {0x00, 0x01, 0xab, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  char text[33];
  std::memset(text, 'z', sizeof text);
  // 16 bytes need 32 hex digits plus a terminating NUL, so a 32-byte buffer must be refused and
  // left untouched, which the still-'z' first byte confirms.
  EXPECT_FALSE(v.getHashValueInHex(bytes, 16, text, 32));
  EXPECT_EQ(text[0], 'z');
  EXPECT_TRUE(log.contains("Failed in getHashValueInHex  while calculating buffer requirement", zuvu::LOG_LEVEL_ERROR));
  ASSERT_TRUE(v.getHashValueInHex(bytes, 16, text, 33));
  // Each byte becomes two lowercase digits, with leading zeros kept: 0x00 becomes "00" and 0xab
  // becomes "ab".
  EXPECT_STREQ(text, "0001abff000000000000000000000010");
}

TEST(Validator, TenByteFileRoundTrip) {
  ScratchDir dir;
  const std::string data = dir.write("data.bin", "0123456789");
  const std::string info = dir.sub("info.xml");
  SHA256Validator writer;
  // Ten bytes in 4-byte segments give three segments of 4, 4 and 2 bytes, hence a count of 3 and a
  // last size of 2.
  ASSERT_TRUE(writer.createSignatureFile(data, info, 4));
  const std::string xml = readAll(info);
  EXPECT_NE(xml.find("<segmentSize>4</segmentSize>"), std::string::npos);
  EXPECT_NE(xml.find("<segmentCount>3</segmentCount>"), std::string::npos);
  EXPECT_NE(xml.find("<lastSegmentSize>2</lastSegmentSize>"), std::string::npos);
  EXPECT_NE(xml.find("<algorithm>TYPE2</algorithm>"), std::string::npos);
  EXPECT_NE(xml.find("<version>1.0</version>"), std::string::npos);
  // Segment numbers in the document are 1-based, so the third segment is numbered 3, while
  // isSegmentValid below takes a 0-based index.
  EXPECT_NE(xml.find("segmentNumber=\"3\""), std::string::npos);

  ValidatorFactory factory;
  std::unique_ptr<ValidatorBase> v = factory.createFromPath(info);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->algorithmType(), kValidatorSHA256);
  EXPECT_EQ(v->getSegmentSize(), 4u);
  EXPECT_EQ(v->getSegmentCount(), 3u);
  // The asset size is rebuilt from the document as (count - 1) * segmentSize + lastSize = 2 * 4 +
  // 2 = 10.
  EXPECT_EQ(v->getAssetSize(), 10u);
  EXPECT_TRUE(v->isAssetValid(data));
  EXPECT_TRUE(v->isSegmentValid("4567", 4, 1));
  EXPECT_TRUE(v->isSegmentValid("89", 2, 2));
  // "4567" is the second segment (index 1), so checking it against index 0 must fail.
  EXPECT_FALSE(v->isSegmentValid("4567", 4, 0));

  struct SizeCase {
    uint32_t length;
    int32_t index;
    bool valid;
  };
  // Index 2 is the last segment and must be exactly 2 bytes; indices 0 and 7 expect the full 4
  // bytes, so an index past the count is still treated as a full segment.
  for (const SizeCase& c : {SizeCase{2, 2, true}, SizeCase{4, 2, false}, SizeCase{4, 7, true}, SizeCase{4, 0, true},
                            SizeCase{2, 0, false}})
    EXPECT_EQ(v->isSegmentSizeValid(c.length, c.index), c.valid) << c.length << "@" << c.index;

  // The same text parsed from memory must give a validator equivalent to the one read from the
  // file.
  std::unique_ptr<ValidatorBase> fromText = factory.createFromString(xml);
  ASSERT_TRUE(fromText);
  EXPECT_TRUE(fromText->isAssetValid(data));
}

TEST(Validator, WholeMultipleAndEmptyFiles) {
  LogCapture log;
  ScratchDir dir;
  MD5Validator eight;
  ASSERT_TRUE(eight.createSignatureFile(dir.write("eight.bin", "abcdefgh"), dir.sub("eight.xml"), 4));
  MD5Validator readBack;
  ASSERT_TRUE(readBack.initializeFromFile(dir.sub("eight.xml")));
  // Eight bytes split evenly into two full segments, so the last segment is a full 4 bytes and the
  // asset size is 1 * 4 + 4 = 8.
  EXPECT_EQ(readBack.getSegmentCount(), 2u);
  EXPECT_TRUE(readBack.isSegmentSizeValid(4, 1));
  EXPECT_EQ(readBack.getAssetSize(), 8u);

  MD5Validator empty;
  ASSERT_TRUE(empty.createSignatureFile(dir.write("empty.bin", ""), dir.sub("empty.xml"), 4));
  const std::string xml = readAll(dir.sub("empty.xml"));
  EXPECT_NE(xml.find("<segmentCount>0</segmentCount>"), std::string::npos);
  MD5Validator emptyBack;
  // An empty file is written with zero segments, but reading that document back is refused because
  // its last segment size is 0.
  EXPECT_FALSE(emptyBack.initializeFromFile(dir.sub("empty.xml")));
  EXPECT_TRUE(log.contains("Invalid Last segment size (0) specified", zuvu::LOG_LEVEL_ERROR));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().module, "Validator");

  MD5Validator none;
  EXPECT_FALSE(none.createSignatureFile(dir.sub("missing.bin"), dir.sub("m.xml"), 4));
  EXPECT_TRUE(log.contains("Data file could not be opened at path " + dir.sub("missing.bin")));
  // A segment size of 0 is refused before any output is created, so no document file appears.
  EXPECT_FALSE(none.createSignatureFile(dir.sub("eight.bin"), dir.sub("zero.xml"), 0));
  EXPECT_FALSE(std::filesystem::exists(dir.sub("zero.xml")));

  // A document that cannot be written says where and why.
  MD5Validator unwritable;
  // A relative output path is refused with EINVAL in the logged error, and nothing is created in
  // the working directory.
  EXPECT_FALSE(unwritable.createSignatureFile(dir.sub("eight.bin"), "relative.xml", 4));
  EXPECT_TRUE(log.contains("Failed to write the validation document relative.xml: Error " + std::to_string(EINVAL),
                           zuvu::LOG_LEVEL_ERROR))
      << log.dump();
  EXPECT_FALSE(std::filesystem::exists("relative.xml"));
}

TEST(Validator, InitializeRefusesInconsistentDocuments) {
  const std::string h = md5Hex("x");
  struct Case {
    std::string xml;
    std::string message;
  };
  // Each case runs with its own capture and validator, so a message can only match output from
  // that case's parse.
  const Case cases[] = {
      {"<validationInfo>", "Signature file could not be initialized"},
      {document("", "1", "1", {{"1", h}}), "Invalid segment size () specified"},
      {"<validationInfo><lastSegmentSize>1</lastSegmentSize></validationInfo>", "Segment size not specified"},
      {document("abc", "1", "1", {{"1", h}}), "Invalid segment size (abc) specified"},
      {"<validationInfo><segmentSize>4</segmentSize></validationInfo>", "Last segment size not specified"},
      {document("4", "5", "1", {{"1", h}}), "Last segment size is more than segment size"},
      {"<validationInfo><segmentSize>4</segmentSize><lastSegmentSize>2</lastSegmentSize></validationInfo>",
       "Segment count not specified"},
      {document("4", "2", "0", {{"1", h}}), "Segment count is invalid"},
      {document("4", "2", "3", {{"1", h}, {"2", h}}), "Segment count mismatch in the validation information"},
      {document("4", "2", "2", {}), "Segment count mismatch in the validation information"},
      // Skipped or repeated numbers leave fewer hashes than segments.
      {document("4", "2", "2", {{"0", h}, {"1", h}}), "Segment count mismatch in the validation information"},
      {document("4", "2", "2", {{"", h}, {"1", h}}), "Segment count mismatch in the validation information"},
      {document("4", "2", "2", {{"1", h}, {"1", h}}), "Segment count mismatch in the validation information"},
      // Numbers that would wrap as unsigned or overflow as signed, or ask for a buffer of gigabytes.
      {document("-1", "1", "1", {{"1", h}}), "Invalid segment size (-1) specified"},
      {document("4294967295", "1", "1", {{"1", h}}), "Invalid segment size (4294967295) specified"},
      {document("4294967296", "1", "1", {{"1", h}}), "Invalid segment size (4294967296) specified"},
      {document("1073741824", "1", "1", {{"1", h}}), "Invalid segment size (1073741824) specified"},
      {document("4", "-1", "1", {{"1", h}}), "Invalid Last segment size (-1) specified"},
      {document("4", "2", "-1", {{"1", h}}), "Segment count is invalid"},
      {document("4", "2", "1", {{"-2147483648", h}}), "Invalid segment number (-2147483648) specified"},
      {document("4", "2", "1", {{"2147483648", h}}), "Invalid segment number (2147483648) specified"},
      {document("4", "2", "1", {{"-1", h}}), "Invalid segment number (-1) specified"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    MD5Validator v;
    EXPECT_FALSE(v.initializeFromString(c.xml)) << c.xml;
    EXPECT_TRUE(log.contains(c.message, zuvu::LOG_LEVEL_ERROR)) << c.message;
    // After any refusal the asset size must not be left holding a huge wrapped value.
    EXPECT_EQ(v.getAssetSize() < (1ull << 40), true);
  }
}

TEST(Validator, SegmentChecksAreExactAndByIndex) {
  LogCapture log;
  const std::string h0 = md5Hex("abcd");
  const std::string h1 = md5Hex("ef");
  std::string upper = h0;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  MD5Validator v;
  // Numbers 1, 2 and 5: three hashes for three segments, but none for the third.
  ASSERT_TRUE(v.initializeFromString(document("4", "2", "3", {{"1", upper}, {"2", h1}, {"5", h1}})));
  // Comparison is case-sensitive: the computed lowercase digest differs from the stored uppercase
  // one.
  EXPECT_FALSE(v.isSegmentValid("abcd", 4, 0));
  EXPECT_TRUE(log.contains("Signature MISMATCH of segmentID 0 Download Data Signature = " + h0 +
                           " and Signature from ValidationXML = " + upper));
  EXPECT_TRUE(v.isSegmentValid("ef", 2, 1));
  EXPECT_FALSE(v.isSegmentValid("ef", 2, 2));
  EXPECT_TRUE(log.contains("SegmentID 2 is not present in validationXML MAP structure"));
  // Index 2 is the last segment, whose expected size is 2, so 3 bytes are refused.
  EXPECT_FALSE(v.isSegmentSizeValid(3, 2));
  EXPECT_TRUE(log.contains("Downloaded Size=3 of segmentID=2 does match Validator Size=2"));
  // A document of the other algorithm is taken, and then every segment fails.
  SHA256Validator other;
  // The algorithm element defaults to TYPE1, and the SHA-256 validator still accepts the document;
  // its 64-digit digests then never equal the stored MD5 hashes.
  ASSERT_TRUE(other.initializeFromString(document("4", "2", "2", {{"1", h0}, {"2", h1}})));
  EXPECT_FALSE(other.isSegmentValid("abcd", 4, 0));
}

TEST(Validator, AssetCheckRefusesWrongSizeWithoutReading) {
  ScratchDir dir;
  MD5Validator writer;
  const std::string data = dir.write("data.bin", "0123456789");
  ASSERT_TRUE(writer.createSignatureFile(data, dir.sub("info.xml"), 4));
  MD5Validator v;
  ASSERT_TRUE(v.initializeFromFile(dir.sub("info.xml")));
  {
    LogCapture log;
    // A file of the wrong length, or a missing one, fails before any segment is hashed, so no log
    // lines are produced.
    EXPECT_FALSE(v.isAssetValid(dir.write("long.bin", "0123456789A")));
    EXPECT_FALSE(v.isAssetValid(dir.sub("missing.bin")));
    EXPECT_TRUE(log.lines().empty());
  }
  LogCapture log;
  EXPECT_FALSE(v.isAssetValid(dir.write("changed.bin", "0123456780")));
  // Changing the tenth byte from '9' to '0' lands in bytes 8 and 9, the third segment, index 2.
  EXPECT_TRUE(log.contains("Signature MISMATCH of segmentID 2"));
  MD5Validator unset;
  // A validator that was never initialized refuses every asset.
  EXPECT_FALSE(unset.isAssetValid(data));
}

TEST(Validator, AssetCheckOfAFileSmallerThanASegmentReadsOnlyTheFile) {
  // The whole-file check once allocated and zeroed a buffer of the document's segment size
  // (4 GiB for "-1"); now a large segment size costs no more than the file.
  ScratchDir dir;
  const std::string data = dir.write("ten.bin", "0123456789");
  MD5Validator v;
  // With one segment the asset size is 0 * 268435456 + 10 = 10, so the file fits inside the first
  // segment.
  ASSERT_TRUE(v.initializeFromString(document("268435456", "10", "1", {{"1", md5Hex("0123456789")}})));
  EXPECT_TRUE(v.isAssetValid(data));
  EXPECT_FALSE(v.isAssetValid(dir.write("other.bin", "0123456780")));
  // Written with the sign and blanks that atoi accepts, a number still reads.
  MD5Validator lenient;
  EXPECT_TRUE(lenient.initializeFromString(document(" +16", "10", "1", {{"+1", md5Hex("0123456789")}})));
  // Here the asset size is 0 * 16 + 10 = 10, confirming that both the padded, signed segment size
  // and the "+1" segment number were read.
  EXPECT_EQ(lenient.getAssetSize(), 10u);
}

TEST(ValidatorFactory, TypesAndFailures) {
  LogCapture log;
  ValidatorFactory factory;
  // Type names are matched exactly: lowercase and a trailing space are both refused, though the
  // request is still logged at info level.
  EXPECT_FALSE(factory.createFromType("type1"));
  EXPECT_FALSE(factory.createFromType("TYPE1 "));
  EXPECT_TRUE(log.contains("Validator type (type1) is not defined", zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(log.contains("createFromType Validator type is TYPE1 ", zuvu::LOG_LEVEL_INFO));
  std::unique_ptr<ValidatorBase> sha = factory.createFromType("TYPE2");
  ASSERT_TRUE(sha);
  std::string hash;
  ASSERT_TRUE(sha->getHash("a", 1, hash));
  EXPECT_EQ(hash.size(), 64u);
  // The most recent log line comes from the factory's module, not the validator's.
  EXPECT_EQ(log.lines().back().module, "ValidatorFactory");

  EXPECT_FALSE(factory.createFromString("not xml"));
  EXPECT_FALSE(factory.createFromString("<validationInfo/>"));
  // TYPE3 names no known algorithm, so the factory returns nothing.
  EXPECT_FALSE(factory.createFromString(document("4", "2", "1", {{"1", "x"}}, "TYPE3")));
  // A last size of 5 over a segment size of 4 fails initialization, which the factory logs as a
  // warning before returning nothing.
  EXPECT_FALSE(factory.createFromString(document("4", "5", "1", {{"1", "x"}})));
  EXPECT_TRUE(log.contains("Validator could not be initialized", zuvu::LOG_LEVEL_WARN));
  ScratchDir dir;
  EXPECT_FALSE(factory.createFromPath(dir.sub("missing.xml")));
  EXPECT_FALSE(factory.createFromPath(dir.write("bad.xml", document("4", "5", "1", {{"1", "x"}}))));
  // One 4-byte segment whose last size is a full 4 bytes, so "abcd" at index 0 must validate.
  std::unique_ptr<ValidatorBase> md5 = factory.createFromString(document("4", "4", "1", {{"1", md5Hex("abcd")}}));
  ASSERT_TRUE(md5);
  EXPECT_EQ(md5->algorithmType(), kValidatorMD5);
  EXPECT_TRUE(md5->isSegmentValid("abcd", 4, 0));
}

}  // namespace
