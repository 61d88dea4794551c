/*
 * Builds and checks segment hash documents: createSignatureFile reads a file in segmentSize chunks
 * and hashes each through getHash, and writeValidationInfo saves the XML, while initialize parses
 * such XML into the sizes, the count and the segmentHashes_ map that the checking methods consult.
 * Hashing goes through the subclass's computeHash, whose raw digest getHashValueInHex turns into
 * lower-case hex text. The map is keyed by 0-based segment index, while the document numbers
 * segments from 1. dataFile_ is open only during one createSignatureFile or isAssetValid call.
 */
#include "foundation/validation/validator_base.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/log/log_levels.h"
#include "foundation/strings/string_utils.h"
#include "foundation/validation/validation_log.h"
#include "foundation/xml/xml_parser.h"

namespace {

constexpr const char* kModule = "Validator";
constexpr const char* kDocumentVersion = "1.0";
// The empty root element that writeValidationInfo fills with its children.
constexpr const char* kSkeleton = "<validationInfo/>";

constexpr const char* kQuerySegmentSize = "//validationInfo/segmentSize";
constexpr const char* kQueryLastSegmentSize = "//validationInfo/lastSegmentSize";
constexpr const char* kQuerySegmentCount = "//validationInfo/segmentCount";
// Each match is one segment element whose text is the hash and whose segmentNumber attribute is
// its 1-based number.
constexpr const char* kQuerySegments = "//validationInfo/segments/segment";

// A segment is read into one buffer: a document may not ask for more than this at once.
constexpr uint32_t kMaxSegmentSize = 256u << 20;

// A number of the document, read as the C library's atoi reads it (leading blanks, an optional
// "+", digits up to the first other character; no digits read as 0), but refused (false) with
// a sign "-" or past max, where atoi would wrap or overflow.
bool readNumber(const std::string& text, uint64_t max, uint64_t& value) {
  // For example " +42abc" gives 42, "abc" gives 0 with true (callers refuse zero themselves), and
  // "-1" is refused.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '-') return false;
  if (i < text.size() && text[i] == '+') ++i;
  value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checking after every digit keeps value at most max before the next multiply, so with max no
    // larger than UINT32_MAX the 64-bit value never overflows.
    if (value > max) return false;
  }
  return true;
}

std::string decimal(int64_t value) {
  std::string text;
  StringUtils::int64ToString(value, text);
  return text;
}

void logError(const char* tag, const char* format, ...) ZUVU_PRINTF(2, 3);
// Logs at error level under this file's module name, with the operation as the error tag.
void logError(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zuvu::validation::vlog(kModule, tag, zuvu::LOG_LEVEL_ERROR, format, args);
  va_end(args);
}

}  // namespace

ValidatorBase::ValidatorBase(int32_t algorithmType, const char* algorithmName)
    : algorithmType_(algorithmType), algorithmName_(algorithmName) {}

ValidatorBase::~ValidatorBase() = default;

bool ValidatorBase::createSignatureFile(const std::string& dataPath, const std::string& outputPath,
                                        uint32_t segmentSize) {
  // The file is opened before segmentSize is checked, so a zero size closes it again and returns
  // false without a log.
  dataFile_.reset(std::fopen(dataPath.c_str(), "rb"));
  if (!dataFile_) {
    logError("createSignatureFile", "Data file could not be opened at path %s", dataPath.c_str());
    return false;
  }
  if (segmentSize == 0) {
    dataFile_.reset();
    return false;
  }
  segmentSize_ = segmentSize;
  std::vector<unsigned char> buffer(segmentSize);
  bool ok = true;
  std::string hash;
  // Segments are numbered from 0 in read order: a 2500-byte file at segmentSize 1000 gives
  // segments 0, 1 and 2 and lastSegmentSize_ 500, since only the final fread returns fewer bytes.
  for (int32_t index = 0;; ++index) {
    size_t read = std::fread(buffer.data(), 1, buffer.size(), dataFile_.get());
    if (read == 0) break;
    lastSegmentSize_ = static_cast<uint32_t>(read);
    // A failed hash makes the result false but the loop goes on reading.
    if (!getHash(buffer.data(), static_cast<uint32_t>(read), hash)) ok = false;
    segmentHashes_[index] = hash;
  }
  // A read error is not the end of the data: the document would describe a shorter file.
  if (std::ferror(dataFile_.get())) ok = false;
  dataFile_.reset();
  // The document is written only when every segment was read and hashed.
  return ok && writeValidationInfo(outputPath);
}

bool ValidatorBase::initializeFromString(const std::string& xmlText) { return initialize(xmlText); }

bool ValidatorBase::initializeFromFile(const std::string& path) {
  std::string text;
  if (!FileUtils::readFile(path, text)) return false;
  return initialize(text);
}

bool ValidatorBase::initialize(const std::string& xmlText) {
  XMLParser parser;
  if (!parser.initWithXMLString(xmlText)) {
    logError("initialize", "Signature file could not be initialized");
    return false;
  }
  std::string text;
  if (!parser.stringValueForXQuery(kQuerySegmentSize, text)) {
    logError("initialize", "Segment size not specified");
    return false;
  }
  uint64_t number = 0;
  // Zero, which readNumber also returns for text without digits, is refused along with anything
  // above kMaxSegmentSize.
  const bool sizeInRange = readNumber(text, kMaxSegmentSize, number);
  segmentSize_ = static_cast<uint32_t>(number);
  if (!sizeInRange || segmentSize_ == 0) {
    logError("initialize", "Invalid segment size (%s) specified", text.c_str());
    return false;
  }
  if (!parser.stringValueForXQuery(kQueryLastSegmentSize, text)) {
    logError("initialize", "Last segment size not specified");
    return false;
  }
  const bool lastInRange = readNumber(text, UINT32_MAX, number);
  lastSegmentSize_ = static_cast<uint32_t>(number);
  if (!lastInRange || lastSegmentSize_ == 0) {
    logError("initialize", "Invalid Last segment size (%s) specified", text.c_str());
    return false;
  }
  // The last segment may be anything from 1 byte up to segmentSize_.
  if (lastSegmentSize_ > segmentSize_) {
    logError("initialize", "Last segment size is more than segment size");
    return false;
  }
  if (!parser.stringValueForXQuery(kQuerySegmentCount, text)) {
    logError("initialize", "Segment count not specified");
    return false;
  }
  const bool countInRange = readNumber(text, UINT32_MAX, number);
  segmentCount_ = static_cast<uint32_t>(number);
  if (!countInRange || segmentCount_ == 0) {
    logError("initialize", "Segment count is invalid");
    return false;
  }
  int count = 0;
  XMLNodeList* segments = parser.getNodeListForXQuery(kQuerySegments, &count);
  // The node list must hold exactly segmentCount_ entries before any attribute is read.
  if (!segments || static_cast<uint32_t>(count) != segmentCount_) {
    logError("initialize", "Segment count mismatch in the validation information");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    XMLNode segment = parser.getNodeAtIndexFromNodeList(segments, i);
    auto attributes = parser.getMapFromNode(segment);
    auto number = attributes.find("segmentNumber");
    // A segment without segmentNumber, or numbered 0, adds no hash, so the size check after the
    // loop fails the document.
    if (number == attributes.end()) continue;
    uint64_t segmentNumber = 0;
    // Bounded by INT32_MAX so that the number less one fits the int32_t map key.
    if (!readNumber(number->second, INT32_MAX, segmentNumber)) {
      logError("initialize", "Invalid segment number (%s) specified", number->second.c_str());
      return false;
    }
    if (segmentNumber == 0) continue;
    std::string hash;
    parser.getNodeXMLString(segment, hash);
    // Stored 0-based: segmentNumber 1 becomes key 0; a repeated number overwrites the earlier
    // hash.
    segmentHashes_[static_cast<int32_t>(segmentNumber - 1)] = hash;
  }
  // Skipped or repeated numbers leave fewer hashes than segments; the asset size would be wrong.
  if (segmentHashes_.size() != segmentCount_) {
    logError("initialize", "Segment count mismatch in the validation information");
    return false;
  }
  return true;
}

bool ValidatorBase::isSegmentValid(const void* data, uint32_t length, int32_t index) {
  auto stored = segmentHashes_.find(index);
  if (stored == segmentHashes_.end()) {
    logError("isSegmentValid", "SegmentID %lu is not present in validationXML MAP structure",
             static_cast<unsigned long>(index));
    return false;
  }
  std::string computed;
  if (!getHash(data, length, computed)) {
    logError("isSegmentValid", "Failed to calculate the DataSignature of the downloaded data segment (segmentID=%lu)",
             static_cast<unsigned long>(index));
    return false;
  }
  // The comparison is case-sensitive, so a stored hash in upper-case hex never matches the
  // lower-case text getHash makes.
  if (computed != stored->second) {
    logError("isSegmentValid",
             "Signature MISMATCH of segmentID %lu Download Data Signature = %s and Signature from ValidationXML = %s",
             static_cast<unsigned long>(index), computed.c_str(), stored->second.c_str());
    return false;
  }
  return true;
}

bool ValidatorBase::isSegmentSizeValid(uint32_t length, int32_t index) {
  // With a count of 3, index 2 must have lastSegmentSize_ and indexes 0 and 1 segmentSize_; the
  // 64-bit arithmetic turns a count of 0 into -1 instead of wrapping.
  bool last = static_cast<int64_t>(index) == static_cast<int64_t>(getSegmentCount()) - 1;
  uint32_t expected = last ? lastSegmentSize_ : segmentSize_;
  if (length == expected) return true;
  logError("isSegmentSizeValid", "Downloaded Size=%lu of segmentID=%lu does match Validator Size=%lu",
           static_cast<unsigned long>(length), static_cast<unsigned long>(index), static_cast<unsigned long>(expected));
  return false;
}

uint64_t ValidatorBase::getAssetSize() {
  if (segmentHashes_.empty()) return 0;
  // For example segmentSize 1000, three stored hashes and lastSegmentSize 200 give 1000 x 2 + 200
  // = 2200 bytes.
  return static_cast<uint64_t>(segmentSize_) * (segmentHashes_.size() - 1) + lastSegmentSize_;
}

uint32_t ValidatorBase::getSegmentSize() { return segmentSize_; }

uint32_t ValidatorBase::getSegmentCount() { return segmentCount_; }

bool ValidatorBase::isAssetValid(const std::string& path) {
  if (!FileUtils::fileExists(path) || segmentSize_ == 0) return false;
  int64_t size = 0;
  // A size that cannot be read counts as 0, which matches only a document with no stored hashes.
  if (!FileUtils::getFileSize(path, size)) size = 0;
  // A file whose size differs from the described size is refused before any hashing.
  if (static_cast<uint64_t>(size) != getAssetSize()) return false;
  dataFile_.reset(std::fopen(path.c_str(), "rb"));
  if (!dataFile_) {
    logError("isAssetValid", "Data file could not be opened at path %s", path.c_str());
    return false;
  }
  // The file's size was checked against the document: a segment larger than the file is never
  // read whole, so the buffer need not be larger than the file.
  std::vector<unsigned char> buffer(std::min<uint64_t>(segmentSize_, static_cast<uint64_t>(size)));
  bool valid = true;
  // Stops at the first segment that fails; indexes start at 0 as the map's keys do.
  for (int32_t index = 0;; ++index) {
    size_t read = std::fread(buffer.data(), 1, buffer.size(), dataFile_.get());
    if (read == 0) break;
    if (!isSegmentValid(buffer.data(), static_cast<uint32_t>(read), index)) {
      valid = false;
      break;
    }
  }
  if (std::ferror(dataFile_.get())) valid = false;
  dataFile_.reset();
  return valid;
}

bool ValidatorBase::getHash(const void* data, uint32_t length, std::string& hash) {
  // EVP_MAX_MD_SIZE covers every OpenSSL digest, and the text buffer its hex form plus the NUL.
  unsigned char digest[EVP_MAX_MD_SIZE];
  uint32_t digestLength = 0;
  char text[2 * EVP_MAX_MD_SIZE + 1];
  if (!computeHash(data, length, digest, digestLength) || !getHashValueInHex(digest, digestLength, text, sizeof text))
    return false;
  // Two characters per digest byte, so the NUL is not copied.
  hash.assign(text, 2 * digestLength);
  return true;
}

bool ValidatorBase::digestWith(const evp_md_st* algorithm, const void* data, uint32_t length, unsigned char* digest,
                               uint32_t& digestLength) {
  unsigned int size = 0;
  // A null engine lets OpenSSL use its default implementation; the size goes through an unsigned
  // int because EVP_Digest takes one.
  if (EVP_Digest(data, length, digest, &size, algorithm, nullptr) != 1) return false;
  digestLength = size;
  return true;
}

bool ValidatorBase::getHashValueInHex(const unsigned char* bytes, uint32_t count, char* text, uint32_t capacity) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Computed in 64 bits so 2 x count + 1 cannot wrap; a 16-byte MD5 digest needs 33 bytes.
  if (static_cast<uint64_t>(capacity) < 2ull * count + 1) {
    logError("getHashValueInHex", "Failed in getHashValueInHex  while calculating buffer requirement");
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // High nibble first: byte 0x3a becomes "3a".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  text[2 * count] = '\0';
  return true;
}

bool ValidatorBase::writeValidationInfo(const std::string& outputPath) {
  XMLParser parser;
  XMLNode root = nullptr;
  if (!parser.initWithXMLString(kSkeleton) || !parser.getRootNode(root)) return false;
  // The children are added in this order, and && stops at the first addition that fails.
  bool ok = parser.addNewChildToNode("segmentSize", decimal(segmentSize_), root) &&
            parser.addNewChildToNode("version", kDocumentVersion, root) &&
            parser.addNewChildToNode("algorithm", algorithmName_, root) &&
            parser.addNewChildToNode("segmentCount", decimal(static_cast<int64_t>(segmentHashes_.size())), root) &&
            parser.addNewChildToNode("lastSegmentSize", decimal(lastSegmentSize_), root);
  XMLNode segments = nullptr;
  ok = ok && parser.addNewChildToNodeAndGetNode("segments", "", root, segments);
  // The map iterates by ascending index, so segments are written in order, each numbered index +
  // 1.
  for (auto it = segmentHashes_.begin(); ok && it != segmentHashes_.end(); ++it) {
    XMLNode segment = nullptr;
    ok = parser.addNewChildToNodeAndGetNode("segment", it->second, segments, segment) &&
         parser.addAttributeToNode(segment, "segmentNumber", decimal(static_cast<int64_t>(it->first) + 1));
  }
  if (!ok) {
    logError("writeValidationInfo", "Failed to build the validation document for %s", outputPath.c_str());
    return false;
  }
  // errno is cleared first so a leftover value is not reported as the save's cause; a 0 afterwards
  // falls back to a generic reason.
  errno = 0;
  if (!parser.saveToFile(outputPath, true)) {
    const int error = errno;
    logError("writeValidationInfo", "Failed to write the validation document %s: %s", outputPath.c_str(),
             error != 0 ? StringUtils::getErrorText(error).c_str() : "it could not be saved");
    return false;
  }
  return true;
}
