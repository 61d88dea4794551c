// The stand-in disk-image file: the volume's tree as a tar archive (the data fork), an XML
// property list, then a 512-byte UDIF trailer ("koly", big-endian fields at their UDIF
// offsets) that locates both.
#pragma once

#include <cstdint>
#include <string>

namespace disk_image {

constexpr size_t kTrailerSize = 512;

// The fields of the trailer that the stand-in writes and reads.
struct Trailer {
  uint64_t dataForkOffset = 0;
  uint64_t dataForkLength = 0;
  uint64_t xmlOffset = 0;
  uint64_t xmlLength = 0;
  uint64_t sectorCount = 0;
};

// The 512 trailer bytes for t.
std::string encodeTrailer(const Trailer& t);
// Reads the trailer at the end of an image of fileSize bytes; false when the signature,
// version or header size are wrong or a region lies outside the bytes before the trailer.
bool decodeTrailer(const std::string& bytes, uint64_t fileSize, Trailer& t);

// Writes the tree below srcFolder as a tar archive to out (regular files, folders and
// symbolic links; paths relative, folders before their contents). False with error set.
bool writeTar(const std::string& srcFolder, std::string& out, std::string& error);

// Unpacks a tar archive into the existing empty folder dest. Refuses absolute names, ".."
// components and any entry whose path passes through a symbolic link; never overwrites.
bool extractTar(const std::string& archive, const std::string& dest, std::string& error);

}  // namespace disk_image
