/*
 * Reads big-endian AppleDouble bytes and turns the resource fork, non-zero Finder information and
 * the attribute list stored after the Finder information into name/value pairs whose names start
 * with "user.". parseAppleDouble walks the table of 12-byte entry descriptors, and a Finder-info
 * entry longer than its padded 34 bytes hands the rest to parseAttributes. Each offset read from
 * the bytes is checked with Reader::has before its data is read. applyAppleDouble parses
 * everything before it sets anything, so bytes that fail to parse set no attribute.
 */
#include "foundation/zip/apple_double.h"

#include <cerrno>
#include <cstdint>
#include <sys/xattr.h>

namespace zuvu::zip {

namespace {

constexpr uint32_t kAppleDoubleMagic = 0x00051607;
constexpr uint32_t kEntryResourceFork = 2;
constexpr uint32_t kEntryFinderInfo = 9;
constexpr uint32_t kAttributeMagic = 0x41545452;  // "ATTR"
constexpr size_t kFinderInfoSize = 32;
// The attribute header follows the Finder information after two bytes of padding.
constexpr size_t kAttributeHeaderOffset = kFinderInfoSize + 2;
constexpr size_t kAttributeHeaderSize = 36;
constexpr size_t kAttributeEntryFixedSize = 11;
constexpr const char* kLinuxPrefix = "user.";

// Holds a reference, so the string must outlive the Reader. u32, u16, u8 and text do no bounds
// check of their own: callers prove the range with has first.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  // Checks offset before subtracting, so offset + length never overflows. Example: size 10, offset
  // 8, length 3 gives 3 <= 2, false.
  bool has(size_t offset, size_t length) const { return offset <= bytes_.size() && length <= bytes_.size() - offset; }
  uint32_t u32(size_t at) const {
    return (uint32_t(uint8_t(bytes_[at])) << 24) | (uint32_t(uint8_t(bytes_[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes_[at + 2])) << 8) | uint32_t(uint8_t(bytes_[at + 3]));
  }
  uint16_t u16(size_t at) const { return uint16_t((uint8_t(bytes_[at]) << 8) | uint8_t(bytes_[at + 1])); }
  uint8_t u8(size_t at) const { return uint8_t(bytes_[at]); }
  std::string text(size_t at, size_t length) const { return bytes_.substr(at, length); }

 private:
  const std::string& bytes_;
};

// header is an absolute offset into the whole file, as are the value offsets of the entries. A
// missing header or another magic means no attributes, which is success. Each entry holds a 4-byte
// value offset, a 4-byte length and, at +10, the name length, with the name right after.
bool parseAttributes(const Reader& r, size_t header, std::vector<AppleDoubleAttribute>& out) {
  if (!r.has(header, kAttributeHeaderSize) || r.u32(header) != kAttributeMagic) return true;  // none
  // The entry count is the last two bytes of the 36-byte header.
  uint16_t count = r.u16(header + 34);
  size_t at = header + kAttributeHeaderSize;
  for (uint16_t i = 0; i < count; ++i) {
    if (!r.has(at, kAttributeEntryFixedSize)) return false;
    uint32_t offset = r.u32(at);
    uint32_t length = r.u32(at + 4);
    uint8_t nameLength = r.u8(at + 10);
    if (!r.has(at + kAttributeEntryFixedSize, nameLength) || !r.has(offset, length)) return false;
    std::string name = r.text(at + kAttributeEntryFixedSize, nameLength);
    // Stored names end in a NUL, so the name is cut at the first one; a name of only NULs becomes
    // empty and fails the parse.
    if (auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    if (name.empty()) return false;
    out.push_back({kLinuxPrefix + name, r.text(offset, length)});
    // Entries start on 4-byte boundaries. Example: 11 + 5 = 16 stays 16, and 11 + 6 = 17 rounds to
    // 20.
    at += (kAttributeEntryFixedSize + nameLength + 3) & ~size_t(3);
  }
  return true;
}

}  // namespace

// The header is 26 bytes with the entry count at 24. Each descriptor holds id, offset and length.
// Results are appended to attributes, which is not cleared first.
bool parseAppleDouble(const std::string& bytes, std::vector<AppleDoubleAttribute>& attributes) {
  Reader r(bytes);
  if (!r.has(0, 26) || r.u32(0) != kAppleDoubleMagic) return false;
  uint16_t entries = r.u16(24);
  // The whole descriptor table is checked once, so the reads in the loop need no check of their
  // own.
  if (!r.has(26, size_t(entries) * 12)) return false;
  for (uint16_t i = 0; i < entries; ++i) {
    size_t at = 26 + size_t(i) * 12;
    uint32_t id = r.u32(at);
    uint32_t offset = r.u32(at + 4);
    uint32_t length = r.u32(at + 8);
    // An entry that points past the end fails the whole parse, even when its id is one this code
    // does not use.
    if (!r.has(offset, length)) return false;
    if (id == kEntryResourceFork && length > 0) {
      attributes.push_back({std::string(kLinuxPrefix) + "com.apple.ResourceFork", r.text(offset, length)});
    } else if (id == kEntryFinderInfo && length >= kFinderInfoSize) {
      std::string finderInfo = r.text(offset, kFinderInfoSize);
      // Finder information of only zero bytes carries nothing and is not set.
      if (finderInfo.find_first_not_of('\0') != std::string::npos)
        attributes.push_back({std::string(kLinuxPrefix) + "com.apple.FinderInfo", finderInfo});
      if (length > kAttributeHeaderOffset && !parseAttributes(r, offset + kAttributeHeaderOffset, attributes))
        return false;
    }
  }
  return true;
}

// Each attribute is set with flags 0, so it is created or replaced, and one refusal does not stop
// the rest.
bool applyAppleDouble(const std::string& bytes, int targetFd, std::vector<AttributeNotKept>& notKept) {
  std::vector<AppleDoubleAttribute> attributes;
  if (!parseAppleDouble(bytes, attributes)) return false;
  // Mac metadata is an extra: what the file system cannot hold (a file system takes about one
  // block per attribute) leaves the file and its other attributes as they are.
  for (const auto& a : attributes)
    if (::fsetxattr(targetFd, a.name.c_str(), a.value.data(), a.value.size(), 0) != 0)
      notKept.push_back({a.name, errno});
  return true;
}

}  // namespace zuvu::zip
