/*
 * Implements the disk-image format: the 512-byte trailer is encoded and decoded as big-endian
 * fields, and the volume tree is packed into or unpacked from a tar archive through libarchive.
 * writeTar walks a folder, sorts the paths and writes GNU tar records into a string through
 * appendToString. extractTar reads the archive from memory and hands each accepted entry to
 * libarchive's disk writer with kExtractFlags. It runs with the working folder moved into the
 * destination by WorkingFolder, which moves it back when extractTar returns. Only regular files,
 * folders and symbolic links are written or extracted, and their permissions are narrowed on the
 * way.
 */
#include "tools/hdiutil/disk_image_format.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/system/unique_fd.h"

namespace fs = std::filesystem;

namespace disk_image {
namespace {

// Bytes per tar block; writeTar sets it as the writer's block size, so the archive length is a
// whole number of these.
constexpr size_t kBlock = 512;
// Written by encodeTrailer and demanded by decodeTrailer; a trailer with any other version is
// rejected.
constexpr uint32_t kTrailerVersion = 4;

// Most significant byte first, e.g. 0x01020304 becomes bytes 01 02 03 04 at off..off+3; the caller
// must have sized b so that off+4 fits.
void putBE32(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}
void putBE64(std::string& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<char>((v >> (56 - 8 * i)) & 0xff);
}
// Reverse of putBE32; bytes are taken as unsigned so that 0xff does not sign-extend into the high
// bits.
uint32_t getBE32(const std::string& b, size_t off) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}
uint64_t getBE64(const std::string& b, size_t off) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

// Which of an archive's entries may land on an installer volume: devices, fifos, sockets
// and hard links have no place there.
bool volumeEntry(archive_entry* e) {
  // Checked before the type because a hard-link entry can carry the regular-file type.
  if (archive_entry_hardlink(e) != nullptr) return false;
  const mode_t type = archive_entry_filetype(e);
  return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

// The text of the last libarchive error on a, or fallback.
std::string archiveError(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text ? text : fallback;
}

// Appends whatever the writer produces to the std::string behind client.
la_ssize_t appendToString(archive*, void* client, const void* buffer, size_t length) {
  // client is the &out handed to archive_write_open in writeTar; returning the full length tells
  // libarchive that every byte was taken.
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Restores the working folder it saw at construction: extraction runs relative to the volume
// so that libarchive's refusal of absolute names applies to the archive's names alone.
class WorkingFolder {
 public:
  // The saved descriptor is what makes a later return possible; if it cannot be opened, enter
  // refuses so extraction never starts from a folder it cannot leave.
  WorkingFolder() : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~WorkingFolder() {
    if (saved_.valid() && ::fchdir(saved_.get()) != 0) {
      // Nothing to fall back to; the tool exits right after either way.
    }
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  // Fails without moving when nothing was saved, so the destructor never has to restore an unknown
  // folder.
  bool enter(const std::string& folder) { return saved_.valid() && ::chdir(folder.c_str()) == 0; }

 private:
  zuvu::UniqueFd saved_;
};

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;
using Entry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// Safe extraction: no absolute names, no "..", no path through a symbolic link, nothing
// overwritten; permissions are restored (and masked below), owners and times are not.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_NO_OVERWRITE |
                              ARCHIVE_EXTRACT_PERM;

// Copies the data of the current entry of in to out.
bool copyData(archive* in, archive* out, std::string& error) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    // The offset is passed on unchanged, so each block lands where the reader placed it, including
    // past holes in sparse entries.
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return true;
    if (r != ARCHIVE_OK) {
      // The message comes from whichever side failed: the reader here, the disk writer below.
      error = archiveError(in, "damaged archive");
      return false;
    }
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      error = archiveError(out, "cannot write");
      return false;
    }
  }
}

}  // namespace

std::string encodeTrailer(const Trailer& t) {
  // Starts all zero, so every field not set below stays zero in the image.
  std::string b(kTrailerSize, '\0');
  std::memcpy(b.data(), "koly", 4);
  putBE32(b, 4, kTrailerVersion);
  putBE32(b, 8, kTrailerSize);
  putBE32(b, 12, 1);  // flags: flattened
  putBE64(b, 16, 0);  // running data fork offset
  putBE64(b, 24, t.dataForkOffset);
  putBE64(b, 32, t.dataForkLength);
  putBE64(b, 40, 0);  // resource fork offset
  putBE64(b, 48, 0);  // resource fork length
  putBE32(b, 56, 1);  // segment number
  putBE32(b, 60, 1);  // segment count
  // Offset and length of the XML property list, which hdiutil create places right after the tar
  // data.
  putBE64(b, 216, t.xmlOffset);
  putBE64(b, 224, t.xmlLength);
  putBE32(b, 488, 1);  // image variant
  // Sector count; hdiutil create derives it from the tar length in 512-byte units.
  putBE64(b, 492, t.sectorCount);
  return b;
}

bool decodeTrailer(const std::string& bytes, uint64_t fileSize, Trailer& t) {
  // Rejects a buffer that is not exactly one trailer, or a file too short to hold one, before any
  // field is read.
  if (bytes.size() != kTrailerSize || fileSize < kTrailerSize) return false;
  if (bytes.compare(0, 4, "koly") != 0 || getBE32(bytes, 4) != kTrailerVersion || getBE32(bytes, 8) != kTrailerSize)
    return false;
  t.dataForkOffset = getBE64(bytes, 24);
  t.dataForkLength = getBE64(bytes, 32);
  t.xmlOffset = getBE64(bytes, 216);
  t.xmlLength = getBE64(bytes, 224);
  t.sectorCount = getBE64(bytes, 492);
  // Bytes available before the trailer; both regions must fit in them.
  const uint64_t limit = fileSize - kTrailerSize;
  // Written as len <= limit - off so that a huge off+len cannot wrap around; e.g. fileSize 2560
  // gives limit 2048, and off 1536 with len 600 fails since 600 > 512.
  auto inside = [limit](uint64_t off, uint64_t len) { return off <= limit && len <= limit - off; };
  return inside(t.dataForkOffset, t.dataForkLength) && inside(t.xmlOffset, t.xmlLength);
}

bool writeTar(const std::string& srcFolder, std::string& out, std::string& error) {
  std::error_code ec;
  if (!fs::is_directory(srcFolder, ec)) {
    error = "source folder not found";
    return false;
  }
  // All paths are gathered before anything is written, so an iteration error stops the tool before
  // any archive bytes exist.
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(srcFolder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    entries.push_back(it->path());
  if (ec) {
    error = ec.message();
    return false;
  }
  // Paths compare element by element, so "a" comes before "a/b" and each folder's header precedes
  // its contents.
  std::sort(entries.begin(), entries.end());  // a folder sorts before its contents

  WriteArchive writer(archive_write_new(), archive_write_free);
  // GNU tar: ustar headers, with long-name records for paths over 99 bytes.
  if (!writer || archive_write_set_format_gnutar(writer.get()) != ARCHIVE_OK ||
      archive_write_add_filter_none(writer.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(writer.get(), static_cast<int>(kBlock)) != ARCHIVE_OK ||
      archive_write_open(writer.get(), &out, nullptr, appendToString, nullptr) != ARCHIVE_OK) {
    error = writer ? archiveError(writer.get(), "cannot start the archive") : "cannot start the archive";
    return false;
  }
  for (const auto& p : entries) {
    // Generic form uses "/" separators, the form tar names need.
    const std::string rel = p.lexically_relative(srcFolder).generic_string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      error = "cannot read " + p.string();
      return false;
    }
    // Devices, fifos and sockets are dropped silently, matching what volumeEntry accepts on
    // extraction.
    if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    Entry entry(archive_entry_new(), archive_entry_free);
    // Folder names get a trailing "/", the tar marking for a directory entry.
    archive_entry_copy_pathname(entry.get(), S_ISDIR(st.st_mode) ? (rel + "/").c_str() : rel.c_str());
    archive_entry_set_filetype(entry.get(), st.st_mode & S_IFMT);
    // Links always get 0777; other entries keep their permission and special bits, while owner and
    // group are forced to 0 just below.
    archive_entry_set_perm(entry.get(), S_ISLNK(st.st_mode) ? 0777 : st.st_mode & 07777);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    zuvu::UniqueFd fd;
    if (S_ISLNK(st.st_mode)) {
      archive_entry_copy_symlink(entry.get(), fs::read_symlink(p, ec).c_str());
    } else if (S_ISREG(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the path was swapped for a symbolic link after lstat saw
      // a regular file.
      fd = zuvu::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd.valid()) {
        error = "cannot read " + p.string();
        return false;
      }
      // The header's size comes from lstat; the data loop below must then supply that many bytes.
      archive_entry_set_size(entry.get(), st.st_size);
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      error = archiveError(writer.get(), "cannot write the archive");
      return false;
    }
    // Folders and links carry no data; only a regular file has an open descriptor here.
    if (!fd.valid()) continue;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
      if (archive_write_data(writer.get(), buf, static_cast<size_t>(n)) != n) {
        error = archiveError(writer.get(), "cannot write the archive");
        return false;
      }
    // A negative read ends the loop as an error, not as end of file.
    if (n < 0) {
      error = "cannot read " + p.string();
      return false;
    }
  }
  // Closing writes the end-of-archive blocks; until then out is not a complete archive.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    error = archiveError(writer.get(), "cannot finish the archive");
    return false;
  }
  return true;
}

bool extractTar(const std::string& archiveBytes, const std::string& dest, std::string& error) {
  ReadArchive reader(archive_read_new(), archive_read_free);
  WriteArchive disk(archive_write_disk_new(), archive_write_free);
  // Only tar is accepted; any other format fails at the first header.
  if (!reader || !disk || archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
      archive_read_open_memory(reader.get(), archiveBytes.data(), archiveBytes.size()) != ARCHIVE_OK ||
      archive_write_disk_set_options(disk.get(), kExtractFlags) != ARCHIVE_OK) {
    error = "damaged archive";
    return false;
  }
  // Created before entering dest, so every return below, error or success, goes back to the saved
  // folder.
  WorkingFolder cwd;
  if (!cwd.enter(dest)) {
    error = "cannot enter " + dest;
    return false;
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      error = archiveError(reader.get(), "damaged archive header");
      return false;
    }
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    // The archive's own root entry names dest itself, which already exists, so it is skipped
    // rather than refused by the check below.
    if (!volumeEntry(entry) || name == "." || name == "./") continue;
    // An entry that would replace what an earlier one made is refused, not skipped.
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    struct stat st {};
    // The relative name is resolved against dest, the current folder now; absolute names skip this
    // test and are left to libarchive's refusal. A folder entry may meet an existing folder, for
    // example a repeated folder entry.
    if (!name.empty() && name[0] != '/' && ::lstat(name.c_str(), &st) == 0 && !(S_ISDIR(st.st_mode) && folder)) {
      error = (folder ? "entry outside the volume: " : "cannot create ") + name;
      return false;
    }
    // Keeps only the rwx bits, dropping setuid, setgid and sticky; folders also get owner rwx so
    // their contents can be created in them.
    const mode_t perm = archive_entry_perm(entry) & 0777;
    archive_entry_set_perm(entry, folder ? perm | 0700 : perm);
    if (archive_write_header(disk.get(), entry) != ARCHIVE_OK) {
      error = "unsafe entry " + name + ": " + archiveError(disk.get(), "refused");
      return false;
    }
    // Entries with no data skip copyData, so folders and links go straight to finishing.
    if (archive_entry_size(entry) > 0 && !copyData(reader.get(), disk.get(), error)) return false;
    if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK) {
      error = "cannot create " + name + ": " + archiveError(disk.get(), "refused");
      return false;
    }
  }
  // A failing close of the disk writer fails the whole extraction, even after every entry was
  // written.
  if (archive_write_close(disk.get()) != ARCHIVE_OK) {
    error = archiveError(disk.get(), "cannot finish the volume");
    return false;
  }
  return true;
}

}  // namespace disk_image
