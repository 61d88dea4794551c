// UnzipHandler: unpacks one ZIP archive at a time (minizip) below a destination folder:
// folders with their permission bits, files streamed in chunks, symbolic links only after
// every other entry, "__MACOSX/" AppleDouble entries applied as extended attributes, and
// entries that hold raw LZMA2 streams. Entries can also be walked, located by position and
// extracted one by one. Nothing is ever written outside the destination: entry names that
// are absolute or climb with "..", and links whose target leaves it, are refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/system/unique_fd.h"

namespace zuvu {
class Logger;
namespace zip {
class ExtractionFolder;
class ZipArchive;
}
}  // namespace zuvu

// What a progress report is about.
enum UnzipStatus : int32_t {
  kUnzipEntryStarting = 1,  // an entry is about to be extracted
  kUnzipChunkDone = 2,      // a chunk of an entry's data was written or decoded
  kUnzipEntryDone = 3,      // an entry (or a link made at the end) is finished
};

// Answers a callback may give at kUnzipEntryStarting; at kUnzipChunkDone any non-zero stops.
enum UnzipAnswer : int32_t {
  kUnzipContinue = 0,  // go on
  kUnzipStop = 1,      // the entry fails, and so does extractAll
  kUnzipSkip = 2,      // the entry is left out; still a success
};

// How entries hold their data (the handler-wide entryEncoding).
enum UnzipEntryEncoding : int32_t {
  kUnzipEncodingPlain = 0,  // as stored or deflated in the archive
  kUnzipEncodingLzma2 = 1,  // one LZMA2 property byte, then a raw LZMA2 stream; the local
                            // extra field holds the decoded size as decimal text
};

// The callback's argument, valid during the call only.
struct UnzipProgress {
  int32_t status = 0;
  uint64_t bytes = 0;  // bytes produced by this step; 0 for starting and done
  void* userData = nullptr;
  const char* entryName = nullptr;   // after path stripping; null outside a call
  const char* outputPath = nullptr;  // null outside a call
  bool isDirectory = false;
};

// Returns an UnzipAnswer.
using UnzipProgressCallback = int32_t (*)(UnzipProgress* progress);

// One archive entry as its central directory describes it.
struct UnzipEntryInfo {
  std::string name;  // "\" turned into "/"
  std::string comment;
  uint64_t version = 0;
  uint64_t versionNeeded = 0;
  uint64_t flags = 0;
  uint64_t compressionMethod = 0;
  uint64_t dosDate = 0;
  uint64_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t internalAttributes = 0;
  uint64_t mode = 0;               // external attributes >> 16: the Unix type and permission bits
  uint64_t localHeaderOffset = 0;  // file position of the entry's local header
  bool isDirectory = false;        // name ends with "/"
};

// A symbolic link found while extracting, made once every other entry is written.
struct PendingLink {
  std::string target;
  std::string entryName;
  uint64_t mode = 0;
  std::string destination;  // the folder the link and its target must stay inside
};

class UnzipHandler {
 public:
  // Opens zipPath when given. Logs go to logger when given, else through the installed sink.
  explicit UnzipHandler(const char* zipPath = nullptr, zuvu::Logger* logger = nullptr);
  virtual ~UnzipHandler();
  UnzipHandler(const UnzipHandler&) = delete;
  UnzipHandler& operator=(const UnzipHandler&) = delete;

  // Closes any open archive, then opens path; true when its central directory could be read.
  bool OpenZip(const char* path);
  bool openZip(const char* path) { return OpenZip(path); }
  // Closes the open archive; false (with warnings) when none was open.
  bool CloseZip();
  // A non-null callback replaces the current one; userData is always replaced.
  void setProgressCallback(UnzipProgressCallback callback, void* userData);
  // Opens zipPath, extracts every entry below destination (the archive's path without its
  // extension when null) and closes it; the result of extractAll.
  bool extractZip(const char* zipPath, const char* destination, bool junkPaths, int64_t mode);
  // Extracts every entry, then makes the recorded links; false at the first failed entry.
  bool extractAll(const char* destination, bool junkPaths, int64_t mode);
  // Extracts the current entry below destination (defaultDestination when null). mode -1
  // uses the entry's own mode; junkPaths keeps only the name after its last "/".
  bool extractCurrentFile(const char* destination, bool junkPaths, int64_t mode, bool useCentralBuffer);
  // Goes to the first entry; with an extension, to the first whose name ends with "." and
  // that extension (ignoring case). False when there is none.
  bool findFirstFileWithExtension(const char* extension);
  // Goes to the next entry (with an extension, the next one that matches); false at the end.
  bool findNextFileWithExtension(const char* extension);
  // Describes the current entry; false when no archive is open or it cannot be read.
  bool getCurrentFileInfo(UnzipEntryInfo& info);
  // The current entry's position: its offset in the central directory and its number.
  bool getFilePosition(uint64_t& directoryOffset, uint64_t& entryNumber);
  // Makes the entry at that position the current one, dropping cached bytes of the archive.
  bool goToFilePosition(uint64_t directoryOffset, uint64_t entryNumber);
  // Number of entries; 0 when no archive is open.
  uint64_t getEntryCount();
  // The file position where the open archive's central directory starts; 0 when none is open.
  uint64_t getCentralDirectoryOffset();
  // Makes path and its missing parents (mode 0775) through compat::nolinks::openFolder; true
  // when path is a folder at the end. A bare name, with no folder to make it in, makes nothing.
  bool createDirectory(const std::string& path);
  // createDirectory of everything before the last "/" of filePath; false without a "/".
  bool CreateFilePath(const std::string& filePath);
  // Sets mode & 0777 on path itself (never following a link there), its folder reached through
  // compat::nolinks::openFolder; nothing for 0 or -1.
  bool setPermissions(const std::string& path, int64_t mode);
  // Makes every recorded link (in path order) whose target stays inside its destination. Always true.
  bool createPendingSymlinks();

  void setEntryEncoding(int32_t encoding) { entryEncoding_ = encoding; }
  int32_t entryEncoding() const { return entryEncoding_; }
  const std::string& defaultDestination() const { return defaultDestination_; }
  const std::map<std::string, PendingLink>& pendingLinks() const { return pendingLinks_; }

  // Size of the buffer an LZMA2 entry declaring declaredSize bytes is decoded into.
  static uint64_t lzmaBufferSize(uint64_t declaredSize) { return declaredSize + 65536; }
  // Largest decoded size an LZMA2 entry may declare.
  static constexpr uint64_t kMaxLzmaEntrySize = 4ull << 30;
  // An AppleDouble entry carries a file's Mac metadata (Finder information, extended attributes,
  // a resource fork), which the attributes it becomes hold only a little of: larger is refused
  // before anything is written or read.
  static constexpr uint64_t kMaxAppleDoubleSize = 1ull << 20;

 private:
  int32_t report(int32_t status, const std::string& name, const std::string& outputPath, uint64_t bytes,
                 bool isDirectory);
  bool extractLink(const std::string& destination, const std::string& name, const std::string& outputPath,
                   uint64_t mode);
  bool copyData(int fd, bool useCentralBuffer, const std::string& name, const std::string& outputPath);
  // `limit`: the most the entry may declare.
  bool decodeLzma2(int fd, const std::string& name, const std::string& outputPath, uint64_t limit);
  bool makeLink(const std::string& path, const PendingLink& link);
  // Opens destination (made when missing) as the folder every entry is reached from.
  bool useDestination(const std::string& destination);
  // Opens path as a folder, made when missing, retrying what waiting may mend; -1 otherwise.
  int openFolderRetrying(const std::string& path);
  // Sets the attributes of AppleDouble bytes (from entry `name`) on `target` below the destination;
  // an attribute the file system does not keep is logged and passed over. False when the bytes
  // do not parse or the file cannot be opened.
  bool applyAppleDouble(const std::string& bytes, const std::string& name, const std::string& target);
  // Logs why the folder of an entry could not be had, for errno `error`.
  void logFolderFailure(int error, const std::string& name, const std::string& outputPath);
  bool prepareFolder(const std::string& name, const std::string& outputPath);
  void forgetFolders();

  std::unique_ptr<zuvu::zip::ZipArchive> zipFile_;
  UnzipProgress progress_;
  UnzipProgressCallback progressCallback_ = nullptr;
  std::string defaultDestination_;
  std::unique_ptr<unsigned char[]> centralBuffer_;
  int32_t entryEncoding_ = kUnzipEncodingPlain;
  std::map<std::string, PendingLink> pendingLinks_;
  zuvu::Logger* logger_;
  // The destination, opened once, and the folder of the last file written, already walked and
  // made, so that entries of one folder skip the walk (and its system calls) after the first.
  std::unique_ptr<zuvu::zip::ExtractionFolder> destination_;
  std::string openFolderPath_;
  std::unique_ptr<zuvu::UniqueFd> openFolder_;
};
