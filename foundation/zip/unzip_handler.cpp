/*
 * Drives minizip over one ZipArchive at a time and writes its entries below a destination held as
 * an ExtractionFolder. extractAll walks the entries in archive order through extractCurrentFile.
 * That method checks each name, then defers links to pendingLinks_ through extractLink, makes
 * folders, decodes AppleDouble side files into a temporary file and sets them as attributes, or
 * writes regular files through the cached parent folder openFolder_/openFolderPath_. Links are
 * made after every other entry by makeLink, which checks them again on disk. useDestination
 * reopens the destination only when its path changes, forgetFolders drops the cached folders, and
 * report passes progress to the callback, whose answer can stop or skip.
 */
#include "foundation/zip/unzip_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <lzma.h>
#include <minizip/unzip.h>

#include "compat/platform/clock.h"
#include "compat/platform/no_links.h"
#include "compat/platform/paths.h"
#include "foundation/log/log_sink.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/unique_fd.h"
#include "foundation/zip/apple_double.h"
#include "foundation/zip/extraction_paths.h"
#include "foundation/zip/zip_archive.h"

namespace {

constexpr const char* kModule = "UnzipHandler";
constexpr size_t kCentralBufferSize = 262144;
constexpr size_t kLocalBufferSize = 65536;
constexpr size_t kLzmaReadSize = 65536;
// The size of the stack chunk extractLink reads a link target in.
constexpr unsigned kLinkReadSize = 65535;
constexpr size_t kMaxLinkTarget = 4096;  // PATH_MAX: no longer target can be made
// Bounds the entry names read from the central directory and the length of the default
// destination.
constexpr size_t kMaxPathText = 1024;
constexpr size_t kMaxNameText = 1023;
constexpr int kRetryAttempts = 20;
constexpr int64_t kRetryDelayMs = 100;
constexpr int64_t kAllocationRetryDelayMs = 1000;
// The file type bits of a POSIX mode and the value they hold for a symbolic link, as in st_mode.
constexpr uint64_t kTypeMask = 0xF000;
constexpr uint64_t kTypeLink = 0xA000;
constexpr const char* kResourceForkFolder = "__MACOSX/";
constexpr const char* kAppleDoublePrefix = "._";
// mkostemp replaces the trailing X characters with a unique suffix.
constexpr const char* kTempTemplate = "/tmp/ovxzip.temp.XXXXXX";

std::string errorText(int error) { return StringUtils::getErrorText(error); }

// The text with each NUL shown as "\0", so that a log line shows all of a hostile name.
std::string printable(const std::string& text) {
  // Example: the three bytes a, NUL, b become the text a\0b.
  std::string out;
  for (char c : text) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

// Why a folder path is never one to open, or null: every path below is absolute and holds no "..".
const char* refusedFolderReason(const std::string& path) {
  if (path.empty() || path.front() != '/') return "it is not an absolute path";
  if ((path + "/").find("/../") != std::string::npos) return "it holds \"..\"";
  return nullptr;
}

// Retries on EINTR; a write of zero bytes counts as failure so the loop cannot spin.
bool writeAll(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Example: "/d/" or "/d" with "a" both give "/d/a"; an empty folder gives "/a".
std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Compares the text after the last dot, ignoring case: "A.ZIP" matches "zip", and "a.tar.gz"
// matches only "gz".
bool hasExtension(const std::string& name, const char* extension) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  return strcasecmp(name.c_str() + dot + 1, extension) == 0;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// lzma_end on destruction frees the decoder on every return path of decodeLzma2.
struct LzmaStream {
  lzma_stream stream = LZMA_STREAM_INIT;
  ~LzmaStream() { lzma_end(&stream); }
};

}  // namespace

// The central buffer is allocated with nothrow and may be null; the two users of it check before
// use.
UnzipHandler::UnzipHandler(const char* zipPath, zuvu::Logger* logger)
    : centralBuffer_(new (std::nothrow) unsigned char[kCentralBufferSize]),
      logger_(logger),
      openFolder_(std::make_unique<zuvu::UniqueFd>()) {
  if (zipPath) OpenZip(zipPath);
}

// Links still pending are dropped here, not made.
UnzipHandler::~UnzipHandler() {
  centralBuffer_.reset();
  if (zipFile_) CloseZip();
  pendingLinks_.clear();
}

// The default destination is the path without its last extension, cut to 1024 bytes: "/data/a.zip"
// gives "/data/a".
bool UnzipHandler::OpenZip(const char* path) {
  // Closing quietly: CloseZip's warnings are for callers that close nothing.
  if (zipFile_) CloseZip();
  if (!path) return false;
  std::unique_ptr<zuvu::zip::ZipArchive> archive = zuvu::zip::ZipArchive::open(path);
  if (!archive) {
    int error = errno;
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Could not open zip File: %s with error: %s", path,
                  errorText(error).c_str());
    return false;
  }
  zipFile_ = std::move(archive);
  std::string destination = path;
  size_t dot = destination.rfind('.');
  if (dot != std::string::npos) destination.resize(dot);
  if (destination.size() > kMaxPathText) destination.resize(kMaxPathText);
  defaultDestination_ = destination;
  return true;
}

// With nothing open it logs three warnings and answers false. Otherwise it closes the current
// entry, then the archive, and forgets the folders so the next archive opens its destination
// afresh.
bool UnzipHandler::CloseZip() {
  if (!zipFile_) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN, "No open ZIP file to close");
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN,
                  "Failed to close the currently open file in the ZIP archive.");
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN, "Failed to close the ZIP archive.");
    return false;
  }
  // UNZ_PARAMERROR only says that no entry was open.
  int closed = unzCloseCurrentFile(zipFile_->handle());
  if (closed != UNZ_OK && closed != UNZ_PARAMERROR)
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN,
                  "Failed to close the currently open file in the ZIP archive.");
  int result = zipFile_->close();
  zipFile_.reset();
  forgetFolders();
  if (result != UNZ_OK) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN, "Failed to close the ZIP archive.");
    return false;
  }
  return true;
}

// A null callback keeps the one set before; userData is replaced every time.
void UnzipHandler::setProgressCallback(UnzipProgressCallback callback, void* userData) {
  if (callback) progressCallback_ = callback;
  progress_.userData = userData;
}

// A null destination means the default OpenZip derived. The archive is closed afterwards whatever
// the result.
bool UnzipHandler::extractZip(const char* zipPath, const char* destination, bool junkPaths, int64_t mode) {
  if (zipFile_) CloseZip();
  if (!OpenZip(zipPath)) return false;
  const std::string target = destination ? destination : defaultDestination_;
  bool ok = extractAll(target.c_str(), junkPaths, mode);
  CloseZip();
  return ok;
}

// An archive with no entries counts as failure. A failing entry ends the extraction with false,
// while a failed step to the next entry only ends the loop, and the pending links are still made.
bool UnzipHandler::extractAll(const char* destination, bool junkPaths, int64_t mode) {
  if (!zipFile_) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Zip File handle is not available");
    return false;
  }
  if (!destination || !useDestination(destination)) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Folder creation failed: %s",
                  destination ? destination : "");
    return false;
  }
  const uint64_t count = getEntryCount();
  if (count == 0) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to get file count.");
    return false;
  }
  if (unzGoToFirstFile(zipFile_->handle()) != UNZ_OK) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to go to First File.");
    return false;
  }
  pendingLinks_.clear();
  for (uint64_t i = 0; i < count; ++i) {
    if (!extractCurrentFile(destination, junkPaths, mode, false)) return false;
    // i + 1 < count keeps the last entry from stepping past the end.
    if (i + 1 < count && unzGoToNextFile(zipFile_->handle()) != UNZ_OK) break;
  }
  // Links last, so that no entry is ever written through one.
  for (const auto& [path, link] : pendingLinks_) {
    makeLink(path, link);
    // A stop answer ends link making; the links left are cleared unmade and the result is still
    // true.
    if (report(kUnzipEntryDone, link.entryName, path, 0, false) == kUnzipStop) break;
  }
  pendingLinks_.clear();
  return true;
}

// entryName and outputPath point into the arguments only while the callback runs and are reset to
// null afterwards. With no callback the answer is continue.
int32_t UnzipHandler::report(int32_t status, const std::string& name, const std::string& outputPath, uint64_t bytes,
                             bool isDirectory) {
  progress_.status = status;
  progress_.bytes = bytes;
  progress_.entryName = name.c_str();
  progress_.outputPath = outputPath.c_str();
  progress_.isDirectory = isDirectory;
  int32_t answer = progressCallback_ ? progressCallback_(&progress_) : kUnzipContinue;
  progress_.entryName = nullptr;
  progress_.outputPath = nullptr;
  return answer;
}

// Order matters: destination, entry info, junked name, NUL check and containment check all come
// before anything is opened, and a link is set apart before any folder is made for the entry.
bool UnzipHandler::extractCurrentFile(const char* destinationArg, bool junkPaths, int64_t mode,
                                      bool useCentralBuffer) {
  if (!zipFile_) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "NULL unzip File. OpenZip not called successfully.");
    return false;
  }
  if (useCentralBuffer && !centralBuffer_) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Central buffer has not been allocated.");
    return false;
  }
  const std::string destination = destinationArg ? destinationArg : defaultDestination_;
  if (!useDestination(destination)) {
    int error = errno;
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to create destinationFolder '%s'.  %s",
                  destination.c_str(), errorText(error).c_str());
    return false;
  }
  UnzipEntryInfo info;
  if (!getCurrentFileInfo(info)) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to read the current entry of the ZIP archive.");
    return false;
  }
  std::string name = info.name;
  // Keeps only the text after the last slash: "a/b/c.txt" gives "c.txt".
  if (junkPaths) {
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
  }
  // The system would use the name only up to its NUL, past every check made on the whole.
  if (zuvu::zip::holdsNul(name)) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Refusing entry '%s': its name holds a NUL byte",
                  printable(name).c_str());
    return false;
  }
  // Zip-slip: an entry must land below the destination, whatever its name says.
  if (!zuvu::zip::isContainedName(name)) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR,
                  "Refusing entry '%s': its path leads outside the destination '%s'", name.c_str(),
                  destination.c_str());
    return false;
  }
  std::string outputPath = joinPath(destination, name);
  // -1 takes each entry's own stored mode; any other value applies to every entry, type bits
  // included, so it also decides the link test below.
  const uint64_t effectiveMode = mode == -1 ? info.mode : static_cast<uint64_t>(mode);

  if ((effectiveMode & kTypeMask) == kTypeLink) return extractLink(destination, name, outputPath, effectiveMode);

  // "__MACOSX/dir/._name" carries the Mac metadata of "dir/name".
  std::string appleDoubleTarget;
  // Example: "__MACOSX/dir/._name" gives folder "dir", file "._name" and target "dir/name", while
  // "__MACOSX/._top" gives "top". At least 3 bytes keep one character after "._". Folder entries
  // under "__MACOSX/" fall through and are made.
  if (name.rfind(kResourceForkFolder, 0) == 0) {
    std::string rest = name.substr(std::strlen(kResourceForkFolder), kMaxNameText);
    size_t slash = rest.rfind('/');
    std::string folder = slash == std::string::npos ? "" : rest.substr(0, slash);
    std::string file = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (file.size() >= 3 && file.rfind(kAppleDoublePrefix, 0) == 0) {
      appleDoubleTarget = folder.empty() ? file.substr(2) : folder + "/" + file.substr(2);
      if (appleDoubleTarget.size() > kMaxNameText) appleDoubleTarget.resize(kMaxNameText);
    } else if (!info.isDirectory) {
      // Mac side files with no file to belong to carry nothing for this system.
      return true;
    }
  }

  // The size is refused before anything is written or made.
  if (!appleDoubleTarget.empty() && info.uncompressedSize > kMaxAppleDoubleSize) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR,
                  "Refusing entry '%s': %llu bytes are more than the metadata of a file holds", name.c_str(),
                  static_cast<unsigned long long>(info.uncompressedSize));
    return false;
  }

  zuvu::UniqueFd output;
  if (!appleDoubleTarget.empty()) {
    const std::string realPath = joinPath(destination, appleDoubleTarget);
    std::string leaf;
    // Parent folders of the target are made, so that the target can exist.
    const zuvu::UniqueFd folder(destination_->openParent(appleDoubleTarget, true, leaf));
    if (!folder.valid()) {
      logFolderFailure(errno, name, realPath);
      return false;
    }
    // Made empty when missing, so that the attributes have a file to go to.
    zuvu::UniqueFd real(zuvu::zip::openFileIn(folder.get(), leaf, O_WRONLY | O_CREAT, 0666));
    std::string tempPath = kTempTemplate;
    // The side file is decoded into a temporary file so that its bytes can be read back whole
    // before they are parsed.
    output.reset(::mkostemp(tempPath.data(), O_CLOEXEC));
    if (!output.valid()) {
      int error = errno;
      zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to create temp file: %s",
                    errorText(error).c_str());
      return false;
    }
    ::fcntl(output.get(), F_SETFD, FD_CLOEXEC);
    // From here outputPath names the temporary file, for the reports and the unlink below.
    outputPath = tempPath;
  } else if (info.isDirectory) {
    const zuvu::UniqueFd folder(destination_->openFolder(zuvu::zip::pathComponents(name), true));
    if (!folder.valid()) {
      logFolderFailure(errno, name, outputPath);
      return false;
    }
    // Permission bits of zero leave the folder as it was made.
    if ((effectiveMode & 0777) != 0) ::fchmod(folder.get(), static_cast<mode_t>(effectiveMode & 0777));
    return report(kUnzipEntryDone, name, outputPath, 0, true) != kUnzipStop;
  } else {
    const std::vector<std::string> components = zuvu::zip::pathComponents(name);
    if (components.empty()) {
      zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Refusing entry '%s': its name names no file",
                    name.c_str());
      return false;
    }
    const std::string leaf = components.back();
    // Done before the report, so the callback is told of a path whose folder exists.
    if (!prepareFolder(name, outputPath)) return false;
    int32_t answer = report(kUnzipEntryStarting, name, outputPath, 0, false);
    if (answer == kUnzipStop) return false;
    // Skip leaves whatever stands at the path untouched and counts the entry as done.
    if (answer == kUnzipSkip) return true;

    // Each attempt prepares the folder again, since a failure drops the cached one. O_TRUNC
    // overwrites an existing regular file. 20 attempts at 100 ms apart wait about two seconds in
    // all.
    for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
      if (!prepareFolder(name, outputPath)) return false;
      output.reset(zuvu::zip::openFileIn(openFolder_->get(), leaf, O_WRONLY | O_CREAT | O_TRUNC, 0666));
      if (output.valid()) break;
      int error = errno;
      openFolder_->reset();
      openFolderPath_.clear();
      // A link, a folder, a pipe or a second name where the file belongs will not go away by waiting.
      bool lasting = error == ELOOP || error == ENOTDIR || error == EISDIR || error == EINVAL || error == ENXIO;
      if (attempt == kRetryAttempts || lasting) {
        zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN, "Cannot open file '%s' after all retries for writing: %s",
                      outputPath.c_str(), errorText(error).c_str());
        return false;
      }
      zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_TRACE, "Failed to open file : %s with code %s",
                    outputPath.c_str(), errorText(error).c_str());
      compat::sleepMs(kRetryDelayMs);
    }
  }

  // A null password opens the entry as unencrypted. On failure the temporary side file is removed.
  if (unzOpenCurrentFilePassword(zipFile_->handle(), nullptr) != UNZ_OK) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to unzOpenCurrentFilePassword: %s", name.c_str());
    output.reset();
    if (!appleDoubleTarget.empty()) ::unlink(outputPath.c_str());
    return false;
  }

  bool ok = true;
  // An encoding of -1 is copied as plain data, like kUnzipEncodingPlain.
  if (entryEncoding_ == kUnzipEncodingPlain || entryEncoding_ == -1)
    ok = copyData(output.get(), useCentralBuffer, name, outputPath);
  else if (entryEncoding_ == kUnzipEncodingLzma2)
    ok = decodeLzma2(output.get(), name, outputPath, appleDoubleTarget.empty() ? kMaxLzmaEntrySize : kMaxAppleDoubleSize);

  // Applies the permission and special bits (07777) of the effective mode to the written file.
  if (ok && ::fchmod(output.get(), static_cast<mode_t>(effectiveMode & 07777)) != 0) ok = false;
  std::string appleDoubleBytes;
  // The side file is read back from its start, bounded by the same limit as its entry.
  if (ok && !appleDoubleTarget.empty())
    ok = ::lseek(output.get(), 0, SEEK_SET) == 0 &&
         compat::nolinks::readBounded(output.get(), static_cast<size_t>(kMaxAppleDoubleSize), appleDoubleBytes);
  // A failing close fails the entry, since write errors can surface there.
  if (::close(output.release()) != 0) ok = false;
  // A damaged entry must not pass for a good one.
  if (unzCloseCurrentFile(zipFile_->handle()) == UNZ_CRCERROR) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "CRC mismatch in entry %s", name.c_str());
    ok = false;
  }
  // Done is reported with 0 bytes even on failure, and its answer is not used.
  report(kUnzipEntryDone, name, outputPath, 0, false);

  // The temporary file is removed whether or not the attributes were applied.
  if (!appleDoubleTarget.empty()) {
    if (ok) ok = applyAppleDouble(appleDoubleBytes, name, appleDoubleTarget);
    ::unlink(outputPath.c_str());
  }
  return ok;
}

// Three outcomes: the target could not be opened, the bytes are no AppleDouble, or success with
// any refused attributes logged as warnings only.
bool UnzipHandler::applyAppleDouble(const std::string& bytes, const std::string& name, const std::string& target) {
  const std::string targetPath = joinPath(destination_->path(), target);
  std::vector<zuvu::zip::AttributeNotKept> notKept;
  bool parsed = true;
  // A Mac stores a folder's attributes as it does a file's: they go on the folder.
  if (!destination_->withEntry(target, [&](int real) { parsed = zuvu::zip::applyAppleDouble(bytes, real, notKept); })) {
    const int error = errno;
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to apply the attributes of %s to %s: %s",
                  name.c_str(), targetPath.c_str(), errorText(error).c_str());
    return false;
  }
  if (!parsed) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR,
                  "Failed to apply the attributes of %s to %s: they are no AppleDouble data", name.c_str(),
                  targetPath.c_str());
    return false;
  }
  for (const auto& attribute : notKept)
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN, "The attribute %s of %s was not kept (from %s): %s",
                  attribute.name.c_str(), targetPath.c_str(), name.c_str(), errorText(attribute.error).c_str());
  return true;
}

// The cache key is the destination path plus every component but the last. Example: "a/b/f" gives
// "/dest/a/b", and a following "a/b/g" reuses the open descriptor.
bool UnzipHandler::prepareFolder(const std::string& name, const std::string& outputPath) {
  std::vector<std::string> components = zuvu::zip::pathComponents(name);
  // The folder is known by the components it is opened by, never by the text of the path:
  // "a/." and "a/x" name different folders.
  std::string parent = destination_->path();
  for (size_t i = 0; i + 1 < components.size(); ++i) parent += "/" + components[i];
  // A hit also needs a valid descriptor and at least one component.
  if (openFolder_->valid() && !components.empty() && parent == openFolderPath_) return true;
  openFolder_->reset();
  openFolderPath_.clear();
  if (components.empty()) {
    logFolderFailure(EINVAL, name, outputPath);
    return false;
  }
  // The last component is the file itself, so the folders to open are the rest.
  components.pop_back();
  openFolder_->reset(destination_->openFolder(components, true));
  if (!openFolder_->valid()) {
    logFolderFailure(errno, name, outputPath);
    return false;
  }
  openFolderPath_ = parent;
  return true;
}

void UnzipHandler::logFolderFailure(int error, const std::string& name, const std::string& outputPath) {
  if (error == ELOOP) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR,
                  "Refusing entry '%s': a symbolic link below the destination '%s' is in its way", name.c_str(),
                  destination_->path().c_str());
  } else {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to CreateFilePath: %s. %s", outputPath.c_str(),
                  errorText(error).c_str());
  }
}

// The same path text reuses the open destination. Any change first drops every cached folder, so
// no descriptor below the old destination is used for the new one. An empty path gives ENOENT.
bool UnzipHandler::useDestination(const std::string& destination) {
  if (destination_ && destination_->valid() && destination_->path() == destination) return true;
  forgetFolders();
  if (destination.empty()) {
    errno = ENOENT;
    return false;
  }
  zuvu::UniqueFd folder(openFolderRetrying(destination));
  if (!folder.valid()) return false;
  destination_ = std::make_unique<zuvu::zip::ExtractionFolder>(std::move(folder), destination);
  return true;
}

void UnzipHandler::forgetFolders() {
  destination_.reset();
  openFolderPath_.clear();
  if (openFolder_) openFolder_->reset();
}

// The central buffer (256 KiB) is shared between calls; otherwise a 64 KiB buffer is allocated for
// this call. A read of 0 ends the entry.
bool UnzipHandler::copyData(int fd, bool useCentralBuffer, const std::string& name, const std::string& outputPath) {
  std::unique_ptr<unsigned char[]> local;
  unsigned char* buffer = centralBuffer_.get();
  size_t size = kCentralBufferSize;
  if (!useCentralBuffer) {
    local.reset(new unsigned char[kLocalBufferSize]);
    buffer = local.get();
    size = kLocalBufferSize;
  }
  for (;;) {
    int n = unzReadCurrentFile(zipFile_->handle(), buffer, static_cast<unsigned>(size));
    if (n == 0) return true;
    if (n < 0) {
      zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to read entry %s (error %d)", name.c_str(), n);
      return false;
    }
    if (!writeAll(fd, buffer, static_cast<size_t>(n))) {
      int error = errno;
      zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to write %s: %s", outputPath.c_str(),
                    errorText(error).c_str());
      return false;
    }
    // The chunk's size, so that a caller adding them up sees the whole entry.
    if (report(kUnzipChunkDone, name, outputPath, static_cast<uint64_t>(n), false) != kUnzipContinue) return false;
  }
}

// The declared size is decimal text in the local extra field. The whole output is held in memory
// and written once at the end, so a failed decode writes nothing.
bool UnzipHandler::decodeLzma2(int fd, const std::string& name, const std::string& outputPath, uint64_t limit) {
  unzFile zip = zipFile_->handle();
  int extraLength = unzGetLocalExtrafield(zip, nullptr, 0);
  std::string extra(extraLength > 0 ? static_cast<size_t>(extraLength) : 0, '\0');
  if (extraLength <= 0 || unzGetLocalExtrafield(zip, extra.data(), static_cast<unsigned>(extraLength)) != extraLength) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to get extra local size for file %s", name.c_str());
    return false;
  }
  // atoll stops at the first non-digit: "1234" gives 1234, and text with no leading digits gives
  // 0.
  const long long declared = std::atoll(extra.c_str());
  // The size comes from the archive: it must not make us allocate without bound.
  if (declared < 0 || static_cast<uint64_t>(declared) > limit) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Declared size %lld of LZMA2 entry %s is out of range",
                  declared, name.c_str());
    return false;
  }
  const size_t bufferSize = static_cast<size_t>(lzmaBufferSize(static_cast<uint64_t>(declared)));
  std::unique_ptr<unsigned char, FreeDeleter> out(static_cast<unsigned char*>(std::malloc(bufferSize)));
  if (!out) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to allocate buffer for file %s of size %lu",
                  name.c_str(), static_cast<unsigned long>(bufferSize));
    compat::sleepMs(kAllocationRetryDelayMs);
    out.reset(static_cast<unsigned char*>(std::malloc(bufferSize)));
    if (!out) {
      zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed memory allocation after sleep also");
      return false;
    }
  }
  if (!centralBuffer_) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Central buffer has not been allocated.");
    return false;
  }
  unsigned char* input = centralBuffer_.get();
  // The first byte of the entry is the LZMA2 properties byte, read before the stream and decoded
  // into the filter options.
  int first = unzReadCurrentFile(zip, input, 1);
  if (first != 1) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed in unzReadCurrentFile with returnCode = %d", first);
    return false;
  }
  const uint8_t property = input[0];
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  LzmaStream decoder;
  bool ready = lzma_properties_decode(&filters[0], nullptr, &property, 1) == LZMA_OK;
  // lzma_properties_decode allocates the options; FreeDeleter frees them on every path.
  std::unique_ptr<void, FreeDeleter> options(filters[0].options);
  ready = ready && lzma_raw_decoder(&decoder.stream, filters) == LZMA_OK;
  if (!ready) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to initialize decoder");
    return false;
  }
  lzma_stream& s = decoder.stream;
  s.next_out = out.get();
  s.avail_out = bufferSize;
  bool ended = false;
  bool failed = false;
  while (!ended && !failed) {
    int n = unzReadCurrentFile(zip, input, static_cast<unsigned>(kLzmaReadSize));
    if (n < 0) {
      failed = true;
      break;
    }
    s.next_in = input;
    s.avail_in = static_cast<size_t>(n);
    const uint64_t inBefore = s.total_in;
    const uint64_t outBefore = s.total_out;
    // A read of 0 means the input is used up, so the decoder is told to finish.
    lzma_ret ret = lzma_code(&s, n == 0 ? LZMA_FINISH : LZMA_RUN);
    ended = ret == LZMA_STREAM_END;
    const uint64_t produced = s.total_out - outBefore;
    // Input left over means the output outgrew its buffer; no progress means a broken stream.
    if ((ret != LZMA_OK && !ended) || (!ended && s.avail_in > 0) ||
        (!ended && produced == 0 && s.total_in == inBefore)) {
      failed = true;
      break;
    }
    // Reports the bytes produced per read; a round with no input and no output is not reported.
    if ((n > 0 || produced > 0) && report(kUnzipChunkDone, name, outputPath, produced, false) != kUnzipContinue) {
      failed = true;
      break;
    }
    // Input used up without the stream's end means a truncated stream.
    if (n == 0 && !ended) failed = true;
  }
  // The decoded total must match the declared size exactly; fewer or more bytes fail the entry.
  if (!failed && s.total_out != static_cast<uint64_t>(declared)) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Decoded %llu bytes of %s where %lld were declared",
                  static_cast<unsigned long long>(s.total_out), name.c_str(), declared);
    failed = true;
  }
  if (failed) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "some error for file %s", name.c_str());
    return false;
  }
  if (s.total_out > 0 && !writeAll(fd, out.get(), static_cast<size_t>(s.total_out))) {
    int error = errno;
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to write %s: %s", outputPath.c_str(),
                  errorText(error).c_str());
    return false;
  }
  return true;
}

// Makes the parent folders, reads the target, checks it as text and defers the link. A link
// already at the name fails the entry, which ends the extraction.
bool UnzipHandler::extractLink(const std::string& destination, const std::string& name, const std::string& outputPath,
                               uint64_t mode) {
  std::string leaf;
  const zuvu::UniqueFd folder(destination_->openParent(name, true, leaf));
  struct stat st {};
  // A link already at the name is no place for another.
  if (!folder.valid() || (::fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to CreateFilePath: %s", outputPath.c_str());
    return false;
  }
  unzFile zip = zipFile_->handle();
  if (unzOpenCurrentFilePassword(zip, nullptr) != UNZ_OK) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to unzOpenCurrentFilePassword: %s", name.c_str());
    return false;
  }
  std::string target;
  char chunk[kLinkReadSize];
  int n = 0;
  // The size is checked before each append, so the loop leaves with n > 0 once the target passes
  // 4096 bytes, and that counts as a failed read.
  while ((n = unzReadCurrentFile(zip, chunk, kLinkReadSize)) > 0 && target.size() <= kMaxLinkTarget)
    target.append(chunk, static_cast<size_t>(n));
  // The CRC is read only when the whole target was read; otherwise the entry is just closed.
  bool crcError = n == 0 && unzCloseCurrentFile(zip) == UNZ_CRCERROR;
  if (n != 0) unzCloseCurrentFile(zip);
  if (n != 0 || crcError || target.size() > kMaxLinkTarget) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Failed to read the target of link %s", name.c_str());
    return false;
  }
  // A target holding a NUL would be made only up to it, past the check below: the archive is
  // refused as malformed.
  if (zuvu::zip::holdsNul(target)) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Refusing link '%s': its target '%s' holds a NUL byte",
                  name.c_str(), printable(target).c_str());
    return false;
  }
  // A link that cannot be made is left out and the archive goes on, as links that leave the
  // destination are never made.
  if (zuvu::zip::linkTargetLeaves(name, target)) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN,
                  "Skipping link '%s' -> '%s': its target is outside the destination '%s'", name.c_str(),
                  target.c_str(), destination.c_str());
    // Answers true so the extraction goes on without this link.
    return true;
  }
  // The destination is kept with the link so that makeLink can reopen it after the folders were
  // forgotten.
  pendingLinks_.emplace(outputPath, PendingLink{target, name, mode, destination});
  return true;
}

bool UnzipHandler::makeLink(const std::string& path, const PendingLink& link) {
  // The destination may have been forgotten or changed since the link was deferred, so it is
  // opened again.
  const bool reached = useDestination(link.destination);
  // Checked again on disk: links made earlier may lie on the way to this one's target.
  if (reached && !destination_->linkResolvesInside(link.entryName, link.target)) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN,
                  "Skipping link '%s' -> '%s': its target is outside the destination '%s'", path.c_str(),
                  link.target.c_str(), link.destination.c_str());
    return false;
  }
  // Left out as the archive goes on, and said: the entry is missing from what was extracted. What
  // stands at its name (the file an entry with its Mac metadata made) is left as it is.
  if (!reached || !destination_->symlink(link.entryName, link.target)) {
    const int error = errno;
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN, "Failed to make the link '%s' -> '%s': %s", path.c_str(),
                  link.target.c_str(),
                  error == EEXIST ? "an entry extracted before stands at its name" : errorText(error).c_str());
    return false;
  }
  // A mode of 0 leaves the link as made; setMode changes the link itself.
  if (link.mode != 0) destination_->setMode(link.entryName, static_cast<mode_t>(link.mode));
  return true;
}

// Makes the pending links without reports and without clearing them; the result is always true.
bool UnzipHandler::createPendingSymlinks() {
  for (const auto& [path, link] : pendingLinks_) {
    makeLink(path, link);
  }
  return true;
}

bool UnzipHandler::findFirstFileWithExtension(const char* extension) {
  if (!zipFile_ || unzGoToFirstFile(zipFile_->handle()) != UNZ_OK) return false;
  // A null or empty extension matches the first entry.
  if (!extension || !*extension) return true;
  UnzipEntryInfo info;
  if (getCurrentFileInfo(info) && hasExtension(info.name, extension)) return true;
  return findNextFileWithExtension(extension);
}

bool UnzipHandler::findNextFileWithExtension(const char* extension) {
  if (!zipFile_) return false;
  while (unzGoToNextFile(zipFile_->handle()) == UNZ_OK) {
    if (!extension || !*extension) return true;
    UnzipEntryInfo info;
    if (getCurrentFileInfo(info) && hasExtension(info.name, extension)) return true;
  }
  return false;
}

// info is reset first, so a failure leaves no stale fields. Names over 1024 bytes are cut, and
// backslashes become slashes so that names made on Windows split into folders.
bool UnzipHandler::getCurrentFileInfo(UnzipEntryInfo& info) {
  info = UnzipEntryInfo();
  if (!zipFile_) return false;
  unz_file_info64 raw{};
  char name[kMaxPathText + 1] = {};
  char comment[256] = {};
  if (unzGetCurrentFileInfo64(zipFile_->handle(), &raw, name, sizeof name - 1, nullptr, 0, comment, sizeof comment - 1) !=
      UNZ_OK)
    return false;
  info.name.assign(name, std::min<size_t>(raw.size_filename, kMaxPathText));
  std::replace(info.name.begin(), info.name.end(), '\\', '/');
  // The comment is cut at 255 bytes, the buffer's room before its terminator.
  info.comment.assign(comment, std::min<size_t>(raw.size_file_comment, sizeof comment - 1));
  info.version = raw.version;
  info.versionNeeded = raw.version_needed;
  info.flags = raw.flag;
  info.compressionMethod = raw.compression_method;
  info.dosDate = raw.dosDate;
  info.crc = raw.crc;
  info.compressedSize = raw.compressed_size;
  info.uncompressedSize = raw.uncompressed_size;
  info.internalAttributes = raw.internal_fa;
  // The mode is the upper 16 bits of the external attributes, where Unix tools store st_mode.
  info.mode = raw.external_fa >> 16;
  info.isDirectory = !info.name.empty() && info.name.back() == '/';
  // The answer depends on finding the entry's local header offset as well.
  return zipFile_->localHeaderOffset(unzGetOffset64(zipFile_->handle()), info.localHeaderOffset);
}

bool UnzipHandler::getFilePosition(uint64_t& directoryOffset, uint64_t& entryNumber) {
  unz64_file_pos position{};
  if (!zipFile_ || unzGetFilePos64(zipFile_->handle(), &position) != UNZ_OK) return false;
  directoryOffset = position.pos_in_zip_directory;
  entryNumber = position.num_of_file;
  return true;
}

bool UnzipHandler::goToFilePosition(uint64_t directoryOffset, uint64_t entryNumber) {
  if (!zipFile_) return false;
  // The archive may still be growing (overlapped extraction): read the entry afresh.
  zipFile_->invalidate();
  unz64_file_pos position{directoryOffset, entryNumber};
  return unzGoToFilePos64(zipFile_->handle(), &position) == UNZ_OK;
}

// 0 means both no archive and a failed read; extractAll treats either as failure.
uint64_t UnzipHandler::getEntryCount() {
  unz_global_info64 global{};
  if (!zipFile_ || unzGetGlobalInfo64(zipFile_->handle(), &global) != UNZ_OK) return 0;
  return global.number_entry;
}

uint64_t UnzipHandler::getCentralDirectoryOffset() { return zipFile_ ? zipFile_->centralDirectory() : 0; }

bool UnzipHandler::createDirectory(const std::string& path) {
  if (path.empty()) return false;
  // A path with no slash counts as made without opening anything.
  if (path.find('/') == std::string::npos) return true;
  return zuvu::UniqueFd(openFolderRetrying(path)).valid();
}

// Answers a descriptor the caller owns, or -1 with errno.
int UnzipHandler::openFolderRetrying(const std::string& path) {
  // A path the no-links layer never opens is refused at once: waiting does not change it.
  if (const char* reason = refusedFolderReason(path)) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_ERROR, "Refusing the folder '%s': %s", path.c_str(), reason);
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
    const int folder = compat::nolinks::openFolder(path, true, 0775);
    if (folder >= 0) return folder;
    int error = errno;
    // A link or something else where a folder belongs will not go away by waiting.
    if (error == ELOOP || error == ENOTDIR) return -1;
    if (attempt == kRetryAttempts) {
      zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN,
                    "Failed to create directory after %d retry attempts: %s with code %s", kRetryAttempts,
                    path.c_str(), errorText(error).c_str());
      errno = error;
      break;
    }
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_TRACE, "Failed to create directory: %s with code %s", path.c_str(),
                  errorText(error).c_str());
    compat::sleepMs(kRetryDelayMs);
  }
  return -1;
}

// Example: "/d/a/f" makes "/d/a"; a name with no slash answers false.
bool UnzipHandler::CreateFilePath(const std::string& filePath) {
  size_t slash = filePath.rfind('/');
  if (slash == std::string::npos) return false;
  return createDirectory(filePath.substr(0, slash));
}

// 0 and -1 answer false. Trailing slashes go first: "/d/a/" opens "/d" without making it and
// changes "a" there.
bool UnzipHandler::setPermissions(const std::string& path, int64_t mode) {
  if (mode == 0 || mode == -1) return false;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string name = compat::paths::lastComponent(trimmed);
  const zuvu::UniqueFd folder(compat::nolinks::openFolder(compat::paths::folderOf(trimmed), false, 0));
  // Never through a link: a link's own bits are all that may change.
  return folder.valid() && !name.empty() &&
         ::fchmodat(folder.get(), name.c_str(), static_cast<mode_t>(mode & 0777), AT_SYMLINK_NOFOLLOW) == 0;
}
