/*
 * Reads CFBundleVersion from the property list held in a shared library's "__info_plist" ELF
 * section. GetDynamicLibraryVersion maps the whole file with FileMapping and checks its first four
 * bytes for the universal magic. Otherwise versionFromElf walks the section table and hands the
 * section's bytes to versionFromPlist. A universal file is unmapped first and passed to
 * GetUniversalDynamicLibraryVersion, which maps it again and searches only the image its first
 * architecture record locates. Every read of image bytes goes through Image::has, and finish logs
 * the outcome.
 */
#include "foundation/files/library_version.h"

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <pugixml.hpp>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/unique_fd.h"

namespace {

constexpr const char* kModule = "FileUtils";
constexpr const char* kSectionName = "__info_plist";
constexpr const char* kVersionKey = "CFBundleVersion";
constexpr uint32_t kUniversalMagic = 0xCAFEBABE;
constexpr uint32_t kUniversalMagicSwapped = 0xBEBAFECA;
constexpr size_t kUniversalHeaderSize = 8;
constexpr size_t kArchRecordSize = 20;

constexpr const char* kMsgOpenFailed = "Error Failed open the dylib %s while getting its version";
constexpr const char* kMsgStatFailed = "Error Failed to fstat file '%s' while getting its version";
constexpr const char* kMsgMapFailed = "Error Failed map the dylib %s while getting its version";
constexpr const char* kMsgUniversal = "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method";
constexpr const char* kMsgSuccess = "Version for the dylib %s successfully obtained";
constexpr const char* kMsgNotFound = "Error Failed to get the dylib %s  version";
constexpr const char* kMsgMagicMismatch = "magic value of dylib not matched %x";
constexpr const char* kMsgSectionType = "Type of load command 0x%x";

// A read-only private mapping of a whole file, released from its start with its full length.
class FileMapping {
 public:
  // data_ stays null after a failed open, so only a mapping that was made is released.
  ~FileMapping() {
    if (data_) ::munmap(data_, size_);
  }
  FileMapping() = default;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Opens, sizes and maps path, logging the step that failed.
  bool open(const std::string& path, zuvu::Logger* logger) {
    // A mapping outlives its descriptor, so fd may be closed when open returns.
    zuvu::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, kMsgOpenFailed, path.c_str());
      return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, kMsgStatFailed, path.c_str());
      return false;
    }
    // An empty file is never mapped; it takes the map-failure path and its log.
    void* p = st.st_size > 0 ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0)
                             : MAP_FAILED;
    if (p == MAP_FAILED) {
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, kMsgMapFailed, path.c_str());
      return false;
    }
    data_ = p;
    size_ = static_cast<size_t>(st.st_size);
    return true;
  }
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(data_); }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// A bounded view of one image inside the mapping; every read checks its range.
struct Image {
  const unsigned char* base;
  size_t size;
  // Compares against size - offset only after offset <= size, so nothing overflows: with size 100,
  // offset 90 and length 20, 20 > 10 gives false.
  bool has(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
};

uint32_t readBE32(const unsigned char* p) {
  // Assembles bytes explicitly, so the result does not depend on the host's byte order.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t readLE32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// A 64-bit little-endian ELF image (the only kind our builds make).
bool isElf64(const Image& image) {
  if (!image.has(0, sizeof(Elf64_Ehdr))) return false;
  const unsigned char* id = image.base;
  return std::memcmp(id, ELFMAG, SELFMAG) == 0 && id[EI_CLASS] == ELFCLASS64 && id[EI_DATA] == ELFDATA2LSB;
}

// Fills record from the property-list bytes; false when they hold no CFBundleVersion text.
bool versionFromPlist(const unsigned char* data, size_t size, VersionRecord& record) {
  // A section made from a C string carries its NUL (and alignment padding) at the end.
  while (size > 0 && data[size - 1] == '\0') --size;
  pugi::xml_document doc;
  if (!doc.load_buffer(data, size)) return false;
  pugi::xml_node root = doc.child("plist");
  pugi::xml_node dict = root ? root.first_child() : doc.document_element();
  while (dict && dict.type() != pugi::node_element) dict = dict.next_sibling();
  if (!dict || std::strcmp(dict.name(), "dict") != 0) return false;
  for (pugi::xml_node key = dict.child("key"); key; key = key.next_sibling("key")) {
    if (std::strcmp(key.child_value(), kVersionKey) != 0) continue;
    pugi::xml_node value = key.next_sibling();
    while (value && value.type() != pugi::node_element) value = value.next_sibling();
    // The first CFBundleVersion key decides: a value that is not a <string> fails instead of
    // looking at later keys.
    if (!value || std::strcmp(value.name(), "string") != 0) return false;
    StringUtils::parseVersion(value.child_value(), record);
    return true;
  }
  return false;
}

// Walks the section table of the ELF image for the embedded property list. Anything that
// reaches outside the image ends the search as not found.
bool versionFromElf(const Image& image, VersionRecord& record, zuvu::Logger* logger, bool logSections) {
  if (!isElf64(image)) return false;
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.base, sizeof eh);
  // A zero e_shoff means there is no section table, and the entry size must match Elf64_Shdr for
  // the index arithmetic below to hold.
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr)) return false;
  auto section = [&](uint64_t index, Elf64_Shdr& out) {
    const uint64_t at = eh.e_shoff + index * sizeof(Elf64_Shdr);
    // The index is capped at image.size / 64 and e_shoff is within the image, so the sum at never
    // overflows before has checks it.
    if (index > image.size / sizeof(Elf64_Shdr) || !image.has(eh.e_shoff, 0) || !image.has(at, sizeof out))
      return false;
    std::memcpy(&out, image.base + at, sizeof out);
    return true;
  };
  Elf64_Shdr first;
  if (!section(0, first)) return false;
  // Large tables keep their count and string-table index in the first entry.
  const uint64_t count = eh.e_shnum != 0 ? eh.e_shnum : first.sh_size;
  // SHN_XINDEX means the real string-table index is stored in the first entry's sh_link.
  const uint64_t strIndex = eh.e_shstrndx == SHN_XINDEX ? first.sh_link : eh.e_shstrndx;
  Elf64_Shdr strtab;
  // The string table must lie wholly inside the image before names points into it.
  if (strIndex >= count || !section(strIndex, strtab) || !image.has(strtab.sh_offset, strtab.sh_size)) return false;
  const char* names = reinterpret_cast<const char*>(image.base + strtab.sh_offset);
  const size_t wantedSize = std::strlen(kSectionName) + 1;
  for (uint64_t i = 0; i < count; ++i) {
    Elf64_Shdr sh;
    if (!section(i, sh)) return false;
    // Set only on the universal path, which logs every section's type.
    if (logSections) zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, kMsgSectionType, sh.sh_type);
    // Requires the whole name and its NUL (13 bytes for "__info_plist") to lie inside the string
    // table, so the memcmp stays in range.
    if (sh.sh_name >= strtab.sh_size || strtab.sh_size - sh.sh_name < wantedSize) continue;
    if (std::memcmp(names + sh.sh_name, kSectionName, wantedSize) != 0) continue;
    // A SHT_NOBITS section occupies no bytes in the file. A matching section that cannot be read
    // ends the search instead of trying later ones.
    if (sh.sh_type == SHT_NOBITS || !image.has(sh.sh_offset, sh.sh_size)) return false;
    // The first section with the name decides the result.
    return versionFromPlist(image.base + sh.sh_offset, static_cast<size_t>(sh.sh_size), record);
  }
  return false;
}

// Logs success or not-found and passes found through.
bool finish(bool found, const std::string& path, zuvu::Logger* logger) {
  if (found)
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, kMsgSuccess, path.c_str());
  else
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, kMsgNotFound, path.c_str());
  return found;
}

}  // namespace

bool LibraryVersionUtils::GetDynamicLibraryVersion(const std::string& path, VersionRecord& record,
                                                   zuvu::Logger* logger) {
  bool universal = false;
  bool found = false;
  {
    FileMapping map;
    if (!map.open(path, logger)) return false;
    // A file shorter than four bytes leaves found false and is logged as not found.
    if (map.size() >= 4) {
      const uint32_t magic = readBE32(map.bytes());
      // The magic is accepted in either byte order.
      universal = magic == kUniversalMagic || magic == kUniversalMagicSwapped;
      if (!universal) found = versionFromElf(Image{map.bytes(), map.size()}, record, logger, false);
    }
  }
  if (universal) {
    // The mapping is released before the universal variant maps the file again.
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, "%s", kMsgUniversal);
    return GetUniversalDynamicLibraryVersion(path, record, logger);
  }
  return finish(found, path, logger);
}

bool LibraryVersionUtils::GetUniversalDynamicLibraryVersion(const std::string& path, VersionRecord& record,
                                                            zuvu::Logger* logger) {
  FileMapping map;
  if (!map.open(path, logger)) return false;
  // Needs the 8-byte header and one 20-byte record, so at least 28 bytes.
  if (map.size() < kUniversalHeaderSize + kArchRecordSize) return finish(false, path, logger);
  // The first architecture record: type, subtype, offset, size, alignment (big-endian).
  const unsigned char* arch = map.bytes() + kUniversalHeaderSize;
  const uint64_t offset = readBE32(arch + 8);
  const uint64_t size = readBE32(arch + 12);
  // An offset at or past the end of the file locates no image.
  if (offset >= map.size()) return finish(false, path, logger);
  const size_t available = map.size() - static_cast<size_t>(offset);
  // The image ends at the record's size when that is nonzero and fits, else at the end of the
  // file: with a 10000-byte file and offset 4096, sizes 0 or 7000 give 5904 bytes, and 3000 gives
  // 3000.
  const Image image{map.bytes() + offset, size != 0 && size < available ? static_cast<size_t>(size) : available};
  if (!isElf64(image)) {
    // Read little-endian for the log only, and 0 when the image is shorter than four bytes.
    const uint32_t magic = image.has(0, 4) ? readLE32(image.base) : 0;
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, kMsgMagicMismatch, magic);
    return finish(false, path, logger);
  }
  return finish(versionFromElf(image, record, logger, true), path, logger);
}
