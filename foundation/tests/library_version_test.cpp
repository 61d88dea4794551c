/*
 * Tests reading a version from small library files written to a scratch folder. Each file is a
 * 64-bit ELF image carrying a "__info_plist" section, sometimes wrapped in a universal header
 * whose first record points at the image. A CFBundleVersion string is split into the parts of a
 * VersionRecord. The failing cases here return false, log an error and leave the record as it was.
 * Truncated files and offsets past the end must fail rather than crash.
 */
#include "foundation/files/library_version.h"

#include <cstring>
#include <elf.h>
#include <gtest/gtest.h>

#include "foundation/log/log_levels.h"
#include "foundation/strings/string_utils.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/scratch_dir.h"

namespace {

const std::string kPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>CFBundleName</key><string>libpim</string>"
    "<key>CFBundleVersion</key><string>4.12.7.1093</string></dict></plist>";

// A minimal 64-bit ELF file: header, section data, name table, then the section table.
std::string makeElf(const std::string& sectionName, const std::string& data) {
  // Section names are offsets into this table: ".shstrtab" starts at 1 and the section name at 11,
  // which is what sh_name 1 and 11 below point to.
  const std::string names = std::string("\0.shstrtab\0", 11) + sectionName + std::string(1, '\0');
  const size_t dataOff = sizeof(Elf64_Ehdr);
  const size_t namesOff = dataOff + data.size();
  // Rounds the section table offset up to a multiple of 8. For example, 200 data bytes end at 264
  // and a 24-byte name table ends at 288, which is already aligned; an end of 290 would become
  // 296.
  const size_t shOff = (namesOff + names.size() + 7) & ~size_t{7};
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_shoff = shOff;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = 3;
  eh.e_shstrndx = 1;
  // Entry 0 stays all zero as the null section. Entry 1 is the name table, matching e_shstrndx 1,
  // and entry 2 holds the data.
  Elf64_Shdr sh[3]{};
  sh[1].sh_name = 1;
  sh[1].sh_type = SHT_STRTAB;
  sh[1].sh_offset = namesOff;
  sh[1].sh_size = names.size();
  sh[2].sh_name = 11;
  sh[2].sh_type = SHT_PROGBITS;
  sh[2].sh_offset = dataOff;
  sh[2].sh_size = data.size();
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  out += data + names;
  // Pads with zeros up to the aligned table offset, so the table lands where e_shoff says.
  out.resize(shOff, '\0');
  out.append(reinterpret_cast<const char*>(sh), sizeof sh);
  return out;
}

// A universal file whose first architecture record points at image (placed at 4096).
std::string makeUniversal(const std::string& image) {
  // The image goes at offset 4096, so the first 4096 bytes hold the header followed by zero
  // padding.
  std::string out(4096, '\0');
  const unsigned char header[] = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 1,
                                  0x01, 0, 0, 0x07, 0, 0, 0, 3,  // processor type, subtype
                                  0, 0, 0x10, 0,                 // offset 4096
                                  0, 0, 0, 0,                    // size (filled below)
                                  0, 0, 0, 12};
  std::memcpy(out.data(), header, sizeof header);
  const uint32_t size = static_cast<uint32_t>(image.size());
  // Writes the size most significant byte first into bytes 20 to 23; for example, 300 becomes 00
  // 00 01 2C.
  for (int i = 0; i < 4; ++i) out[20 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  return out + image;
}

// Fills the parts with 100 to 104, so a failing call that wrote anything to the record shows up as
// a difference.
VersionRecord untouched() {
  VersionRecord r;
  for (int i = 0; i < 5; ++i) r.parts[i] = 100 + i;
  return r;
}

bool sameRecord(const VersionRecord& a, const VersionRecord& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(LibraryVersion, EmbeddedPlistGivesTheBundleVersion) {
  ScratchDir dir;
  LogCapture log;
  // Trailing zero bytes after the plist text still let the version be read.
  const std::string lib = dir.write("libpim.dylib", makeElf("__info_plist", kPlist + std::string(3, '\0')));
  VersionRecord record;
  ASSERT_TRUE(LibraryVersionUtils::GetDynamicLibraryVersion(lib, record));
  EXPECT_EQ(record.parts[0], 4);
  EXPECT_EQ(record.parts[1], 12);
  EXPECT_EQ(record.parts[2], 7);
  EXPECT_EQ(record.parts[3], 1093);
  EXPECT_TRUE(log.contains("Version for the dylib " + lib + " successfully obtained", zuvu::LOG_LEVEL_INFO));

  const std::string fat = dir.write("fat.dylib", makeUniversal(makeElf("__info_plist", kPlist)));
  VersionRecord viaUniversal;
  ASSERT_TRUE(LibraryVersionUtils::GetDynamicLibraryVersion(fat, viaUniversal));
  // The same image read through the universal wrapper must give a byte-for-byte identical record.
  EXPECT_TRUE(sameRecord(viaUniversal, record));
  EXPECT_TRUE(log.contains("Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method"));
}

TEST(LibraryVersion, LibrariesWithoutAVersionAreNotFoundAndRecordUntouched) {
  ScratchDir dir;
  std::string elf32 = makeElf("__info_plist", kPlist);
  elf32[EI_CLASS] = ELFCLASS32;
  const std::string noVersion =
      "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>x</string></dict></plist>";
  const std::string numberVersion =
      "<plist version=\"1.0\"><dict><key>CFBundleVersion</key><integer>3</integer></dict></plist>";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no-section", makeElf("__other", kPlist)},
      {"not-a-dict", makeElf("__info_plist", "<plist version=\"1.0\"><array/></plist>")},
      {"no-version", makeElf("__info_plist", noVersion)},
      {"version-not-text", makeElf("__info_plist", numberVersion)},
      {"not-xml", makeElf("__info_plist", "\x01\x02garbage")},
      {"elf32", elf32},
      {"text", "just some text that is not a library"},
      {"tiny", "ab"},
  };
  // Each case gets its own log capture, so the error line checked belongs to that file.
  for (const auto& c : cases) {
    LogCapture log;
    const std::string path = dir.write(c.name, c.bytes);
    VersionRecord record = untouched();
    EXPECT_FALSE(LibraryVersionUtils::GetDynamicLibraryVersion(path, record)) << c.name;
    EXPECT_TRUE(sameRecord(record, untouched())) << c.name;
    EXPECT_TRUE(log.contains("Error Failed to get the dylib " + path + "  version", zuvu::LOG_LEVEL_ERROR)) << c.name;
  }
}

TEST(LibraryVersion, EveryTruncationAndBadOffsetIsNotFoundNeverACrash) {
  ScratchDir dir;
  const std::string whole = makeElf("__info_plist", kPlist);
  // Every prefix of a valid file, from empty to one byte short, must fail.
  for (size_t len = 0; len < whole.size(); ++len) {
    const std::string path = dir.write("cut.dylib", whole.substr(0, len));
    VersionRecord record = untouched();
    EXPECT_FALSE(LibraryVersionUtils::GetDynamicLibraryVersion(path, record)) << len;
  }
  // Offsets and sizes pointing past the end of the file.
  auto patched = [&](size_t fieldOffset, uint64_t value) {
    std::string bytes = whole;
    std::memcpy(bytes.data() + fieldOffset, &value, sizeof value);
    return bytes;
  };
  // The section table is the last part of the file, so it starts three entries before the end, and
  // the data section's entry is its third.
  const size_t shOff = whole.size() - 3 * sizeof(Elf64_Shdr);
  const size_t plistSection = shOff + 2 * sizeof(Elf64_Shdr);
  // In order, these are: a section table offset near the top of the 64-bit range, a data offset
  // near it, a data size of 2^40, and a name table size of 2^40.
  const std::string hostile[] = {
      patched(offsetof(Elf64_Ehdr, e_shoff), ~uint64_t{0} - 10),
      patched(plistSection + offsetof(Elf64_Shdr, sh_offset), ~uint64_t{0} - 3),
      patched(plistSection + offsetof(Elf64_Shdr, sh_size), uint64_t{1} << 40),
      patched(shOff + sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_size), uint64_t{1} << 40),
  };
  for (const auto& bytes : hostile) {
    const std::string path = dir.write("hostile.dylib", bytes);
    VersionRecord record = untouched();
    EXPECT_FALSE(LibraryVersionUtils::GetDynamicLibraryVersion(path, record));
  }
}

TEST(LibraryVersion, UniversalWhoseFirstImageIsNot64BitIsNotFound) {
  ScratchDir dir;
  LogCapture log;
  std::string elf32 = makeElf("__info_plist", kPlist);
  elf32[EI_CLASS] = ELFCLASS32;
  const std::string path = dir.write("fat32.dylib", makeUniversal(elf32));
  VersionRecord record = untouched();
  EXPECT_FALSE(LibraryVersionUtils::GetUniversalDynamicLibraryVersion(path, record));
  // Changing only the class byte of the first image is enough for the universal path to log its
  // magic value as unmatched.
  EXPECT_TRUE(log.contains("magic value of dylib not matched 464c457f", zuvu::LOG_LEVEL_ERROR));
  EXPECT_TRUE(sameRecord(record, untouched()));
}

TEST(LibraryVersion, UnreadableFilesFailAtTheirStep) {
  ScratchDir dir;
  LogCapture log;
  VersionRecord record;
  // A missing file fails at the open step.
  EXPECT_FALSE(LibraryVersionUtils::GetDynamicLibraryVersion(dir.sub("missing"), record));
  EXPECT_TRUE(log.contains("Error Failed open the dylib " + dir.sub("missing") + " while getting its version"));
  // An empty file opens but fails at the mapping step, with its own message.
  EXPECT_FALSE(LibraryVersionUtils::GetDynamicLibraryVersion(dir.write("empty", ""), record));
  EXPECT_TRUE(log.contains("Error Failed map the dylib " + dir.sub("empty") + " while getting its version"));
}

}  // namespace
