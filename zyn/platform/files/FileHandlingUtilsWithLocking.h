// The SDK's file-system operations: path arithmetic, existence tests, folder creation and listing,
// whole-file reads and writes, and the read, write and delete of a whole shared file under an
// advisory lock on that very file (BinaryLock). Keeps no state; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvix::zyn {

// Statuses of the locked operations (values of the SDK's storage status).
enum LockedFileStatus : uint32_t {
  kFileStatusSuccess = 0,
  kFileStatusNotFound = 8,       // no file at the path (read, delete)
  kFileStatusOpenFailed = 9,     // the file could not be opened
  kFileStatusInternalError = 10, // an unexpected exception interrupted the operation
  kFileStatusLockTimedOut = 14,  // the lock was not obtained within the tries
  kFileStatusReadFailed = 15,
  kFileStatusWriteFailed = 16,
  kFileStatusRemoveFailed = 17,
};

// The most a small control or marker file the SDK reads may hold; a bigger one is refused as
// unreadable, so nobody who can write it makes the SDK read without end.
constexpr size_t kSmallFileLimit = 64 * 1024;
// The most a shared file read under its lock may hold (the flag files, the capability file,
// the feature-flag file, the stored items). They are kilobytes; the largest allowed is the
// feature-flag file, whose plain text may reach 5 MiB, about 6.7 MiB encrypted and in base64.
// What is read is then decoded and decrypted whole, so a file a user inflated is refused unread.
constexpr size_t kSharedFileLimit = 8 * 1024 * 1024;

class FileHandlingUtilsWithLocking {
 public:
  // Path arithmetic in place, by the platform's path rules (one separator between parts,
  // trailing separators dropped). False, with the path untouched, when no result can be formed.
  static bool AppendPathComponent(std::string& path, const std::string& component);
  static bool RemoveLastPathComponent(std::string& path);
  static bool AppendExtension(std::string& path, const std::string& extension);
  static bool RemoveExtension(std::string& path);
  static bool ReplaceExtension(std::string& path, const std::string& extension);

  // Something that is not a folder exists at the path.
  static bool FileExists(const std::string& path);
  static bool DirectoryExists(const std::string& path);
  // The path has no folder part.
  static bool IsBareFileName(const std::string& path);
  // The last component as basename(3) gives it ("/" for the root, "." for an empty path).
  static bool GetBaseName(const std::string& path, std::string& name);
  // The text after the last dot anywhere in the path; false, `extension` untouched, without one.
  static bool GetExtension(const std::string& path, std::string& extension);
  // Size of the item itself (a link is not followed); `size` untouched on failure.
  static bool GetFileSize(const std::string& path, int64_t& size);
  // Modification time in whole seconds since 1970.
  static bool GetModificationTime(const std::string& path, int64_t& time);
  // The status-change time as "<seconds>_<nanoseconds>"; errno in `errorNumber` on failure.
  static bool StatFile(const std::string& path, std::string& text, int64_t& errorNumber);

  // The file operations below never follow a link in the user's home (compat/platform/no_links.h):
  // a link on the way fails them, a link at the name is refused (or renamed, removed itself), and
  // what a root process makes there belongs to the console user.
  // The folder and its missing parents; true also when it already exists.
  static bool CreateDirectories(const std::string& path);
  static bool RenameFile(const std::string& from, const std::string& to);
  // A file or an empty folder.
  static bool RemoveFile(const std::string& path);
  // Copies the content of the regular file `from` (a link there is not followed), at most its last
  // `tailLimit` bytes, into a new file `to`, made with the source's permission bits. False when
  // anything exists at `to` (a link included: it is neither followed nor replaced), on any open,
  // read, write or close error, and when a termination signal was recorded during the copy; a
  // partial copy is removed, so a caller never takes it for a complete one.
  static bool CopyFile(const std::string& from, const std::string& to, int64_t tailLimit = INT64_MAX);
  // Appends the whole file to `content` when it is a regular file of one name with at most `limit`
  // bytes; false, `content` untouched, otherwise and when it cannot be opened or read. A link on
  // the way in the user's home or at the name, a FIFO or a device is refused at once, never
  // followed or waited on, as a missing file is.
  static bool ReadFileContents(const std::string& path, std::string& content, size_t limit);
  // Replaces the regular file's content (a link at the name is refused); true when every byte was
  // written and the file closed cleanly.
  static bool WriteStringToFile(const std::string& path, const std::string& content);
  // Appends "<folder>/<name>" for each entry matching a pattern (`*` any run, `?` one character,
  // nothing else special, case-sensitive), pattern by pattern, names in sorted order. False when
  // the folder cannot be listed or is empty.
  static bool ListDirectory(const std::string& folder, const std::vector<std::string>& patterns,
                            std::vector<std::string>& paths);

  // Scoped access grants of sandboxed builds; nothing to do here.
  static void BeginFileAccessScope(const std::string& path);
  static void EndFileAccessScope(const std::string& path);

  // Appends everything up to the end of file when that is at most `limit` bytes (known on the
  // descriptor before a byte is read, for a regular file); errno in `errorNumber` on failure
  // (EFBIG when larger), `content` then untouched.
  static bool ReadAllFromFd(int fd, std::string& content, int64_t& errorNumber, size_t limit);
  // Writes every byte (continuing short writes, retrying interrupted ones).
  static bool WriteAllToFd(int fd, const std::string& content, int64_t& errorNumber);

  // The whole file under a shared lock, appended to `content`: 0, 8, 9, 10, 14 or 15. A file
  // larger than kSharedFileLimit is refused unread (15, EFBIG), with a log line.
  static uint32_t ReadFileWithLock(const std::string& path, std::string& content, int64_t& errorNumber);
  // Replaces the file (created 0600) under an exclusive lock: 0, 9, 10, 14 or 16.
  static uint32_t WriteFileWithLock(const std::string& path, const std::string& content, int64_t& errorNumber);
  // Removes the file under an exclusive lock: 0, 8, 9, 10, 14 or 17.
  static uint32_t DeleteFileWithLock(const std::string& path, int64_t& errorNumber);
};

// Platform initialisation of sandboxed builds; nothing to do here.
void PlatformInitHook();

}  // namespace orvix::zyn
