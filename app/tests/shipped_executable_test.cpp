#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/tests/preinit_test_support.h"

namespace {

using apptest::readText;
using apptest::testBinaryDir;

// What the program has in memory when it runs: the sections it loads, not the debugging
// sections a developer's build keeps beside them.
std::string loadedSections(const std::string& image) {
  std::string loaded;
  Elf64_Ehdr header{};
  if (image.size() < sizeof header) return loaded;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return loaded;
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section{};
    const size_t at = header.e_shoff + static_cast<size_t>(i) * header.e_shentsize;
    if (at + sizeof section > image.size()) break;
    std::memcpy(&section, image.data() + at, sizeof section);
    if (!(section.sh_flags & SHF_ALLOC) || section.sh_type == SHT_NOBITS) continue;
    if (section.sh_offset + section.sh_size > image.size()) continue;
    loaded.append(image, section.sh_offset, section.sh_size);
  }
  return loaded;
}

// The shipped executable names no place of the build folder: a path compiled in would be looked
// at on every machine the installer runs on, where the folder is missing and anyone may make it.
TEST(ShippedExecutableTest, NamesNoPlaceOfTheBuildFolder) {
  const std::string build = testBinaryDir();
  ASSERT_FALSE(build.empty());
  const std::string loaded = loadedSections(readText(build + "/installer/Install"));
  ASSERT_GT(loaded.size(), 1000000u) << "the executable's sections could not be read";
  const size_t at = loaded.find(build);
  EXPECT_EQ(at, std::string::npos) << "names " << loaded.substr(at, loaded.find('\0', at) - at);
}

}  // namespace
