/*
 * Implements the SDK's file helpers on POSIX: string-only path arithmetic, stat-based queries,
 * no-link opens for copy, read and write, and three locked operations. The locked read, write and
 * delete each build a fresh BinaryLock inside RunLocked and take a shared or exclusive flock on
 * the target file itself. Each does its work through the descriptor the lock owns, then releases
 * the lock and maps the outcome to a LockedFileStatus. Hidden log formats are revealed only when a
 * line is written, and nothing is kept between calls.
 */
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "compat/platform/folder_names.h"
#include "compat/platform/no_links.h"
#include "compat/platform/tail_copy.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/files/BinaryLock.h"
#include "zyn/platform/files/UniqueFd.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {
namespace {

// The process's umask removes bits from this mode, so a mask of 022 gives 0755.
constexpr mode_t kFolderMode = 0777;  // less the process's mask
constexpr char kModule[] = "FileHandlingUtilsWithLocking";

// The timeout line's wording: one format for the three operations and a word for each.
constexpr auto kTimeoutFormat = HideString("Could not lock the file in time for %s: %s");
// Each word fills the first %s of kTimeoutFormat when ReportTimeout logs which operation gave up.
constexpr auto kReadWord = HideString("readfile");
constexpr auto kWriteWord = HideString("writefile");
constexpr auto kDeleteWord = HideString("deletefile");
constexpr auto kRefusedFormat = HideString("Not read: %s: %s");

// A regular file at the path itself: a link there is not followed, and a FIFO neither blocks the
// open nor passes.
UniqueFd OpenRegularFileNoFollow(const std::string& path) {
  return UniqueFd(compat::nolinks::openFile(path, O_RDONLY, 0));
}

// The size check keeps a lone "/", so the root is never trimmed to empty: "a/b//" becomes "a/b"
// and "//" becomes "/".
std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string CollapseSeparators(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Drops each '/' that directly follows another, so "a//b///" collects as "a/b/" before the
    // trailing separator is cut.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return WithoutTrailingSeparators(out);
}

std::string LastComponent(const std::string& path) {
  const std::string trimmed = WithoutTrailingSeparators(path);
  // The root is its own last component, as in basename(3); otherwise "/a/b/" gives "b", and a name
  // with no slash gives itself.
  if (trimmed == "/") return trimmed;
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Where the extension's dot of the last component sits; npos when it has none (a leading dot
// names a hidden file, not an extension).
size_t ExtensionDot(const std::string& trimmed) {
  const size_t slash = trimmed.rfind('/');
  const size_t componentStart = slash == std::string::npos ? 0 : slash + 1;
  // The test dot <= componentStart rejects both a dot in a folder name, as in "dir.d/file", and a
  // leading dot, as in "dir/.rc".
  const size_t dot = trimmed.rfind('.');
  if (dot == std::string::npos || dot <= componentStart) return std::string::npos;
  return dot;
}

// `*` matches any run (also empty), `?` exactly one character.
bool MatchesPattern(const char* pattern, const char* name) {
  // Remembers the last '*' seen and the name position where it began; on a mismatch the star
  // absorbs one more character and matching restarts after it.
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      starPattern = ++pattern;
      starName = name;
    } else if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (starPattern != nullptr) {
      pattern = starPattern;
      // Example: "*.txt" against "a.txt" first fails '.' against 'a', then retries with the star
      // covering "a" and matches the rest.
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

void LogRefused(const std::string& path, int error) {
  ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kRefusedFormat).c_str(), path.c_str(),
         compat::nolinks::causeOf(error).c_str());
}

void LogLockTimeout(const std::string& word, const std::string& path) {
  ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kTimeoutFormat).c_str(), word.c_str(), path.c_str());
}

// The shared frame of the three locked operations: `body` runs with the lock object; an exception
// before the release gives 10, one while the timeout line is written gives 14.
template <typename Body>
uint32_t RunLocked(Body body) {
  // A fresh lock for each operation, so concurrent calls on different threads never share a
  // descriptor.
  auto lock = std::make_unique<BinaryLock>();
  uint32_t status = kFileStatusInternalError;
  try {
    status = body(*lock);
  } catch (...) {
    status = kFileStatusInternalError;
  }
  // Runs after the body returns or throws, so no lock outlives the operation; on a lock that never
  // opened a file, release does nothing.
  lock->release();
  return status;
}

template <size_t N>
uint32_t ReportTimeout(const std::array<unsigned char, N>& word, const std::string& path) {
  try {
    LogLockTimeout(RevealHiddenString(word), path);
  } catch (...) {
  }
  return kFileStatusLockTimedOut;
}

}  // namespace

bool FileHandlingUtilsWithLocking::AppendPathComponent(std::string& path, const std::string& component) {
  // An empty base yields the component alone, without a leading slash.
  if (path.empty()) {
    path = CollapseSeparators(component);
    return true;
  }
  // The added separator cannot double up because runs collapse: "a/" joined with "/b" gives "a/b".
  path = CollapseSeparators(path + "/" + component);
  return true;
}

bool FileHandlingUtilsWithLocking::RemoveLastPathComponent(std::string& path) {
  const std::string trimmed = WithoutTrailingSeparators(path);
  if (trimmed == "/") {
    path = trimmed;
    return true;
  }
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) {
    path.clear();
  } else {
    // A slash at index 0 means the parent is the root, so "/a" becomes "/"; a bare "a" has no
    // slash and becomes empty above.
    path = slash == 0 ? "/" : trimmed.substr(0, slash);
  }
  return true;
}

bool FileHandlingUtilsWithLocking::AppendExtension(std::string& path, const std::string& extension) {
  const std::string trimmed = WithoutTrailingSeparators(path);
  // Refuses the root, an empty path and an extension containing a separator, leaving path as it
  // was; an empty extension still appends a lone dot.
  if (trimmed.empty() || trimmed == "/" || extension.find('/') != std::string::npos) return false;
  path = trimmed + "." + extension;
  return true;
}

bool FileHandlingUtilsWithLocking::RemoveExtension(std::string& path) {
  const std::string trimmed = WithoutTrailingSeparators(path);
  const size_t dot = ExtensionDot(trimmed);
  // Without an extension dot, only trailing separators are removed; this call never fails.
  path = dot == std::string::npos ? trimmed : trimmed.substr(0, dot);
  return true;
}

bool FileHandlingUtilsWithLocking::ReplaceExtension(std::string& path, const std::string& extension) {
  // Works on a copy, so when AppendExtension refuses, path keeps its old extension; "a.txt" with
  // "md" becomes "a.md".
  std::string result = path;
  if (!RemoveExtension(result) || !AppendExtension(result, extension)) return false;
  path = std::move(result);
  return true;
}

bool FileHandlingUtilsWithLocking::FileExists(const std::string& path) {
  struct stat info {};
  // Anything that is not a folder counts, including a FIFO or a device.
  return compat::nolinks::status(path, info) && !S_ISDIR(info.st_mode);
}

bool FileHandlingUtilsWithLocking::DirectoryExists(const std::string& path) {
  struct stat info {};
  return compat::nolinks::status(path, info) && S_ISDIR(info.st_mode);
}

// True exactly when taking the last component changes nothing, so "name" passes while "name/" and
// "dir/name" do not.
bool FileHandlingUtilsWithLocking::IsBareFileName(const std::string& path) { return path == LastComponent(path); }

bool FileHandlingUtilsWithLocking::GetBaseName(const std::string& path, std::string& name) {
  name.clear();
  name = path.empty() ? "." : LastComponent(path);
  return true;
}

bool FileHandlingUtilsWithLocking::GetExtension(const std::string& path, std::string& extension) {
  // Searches the whole path, not only the last component: "a.d/file" yields "d/file", and ".rc"
  // yields "rc".
  const size_t dot = path.rfind('.');
  if (path.empty() || dot == std::string::npos) return false;
  extension = path.substr(dot + 1);
  return true;
}

bool FileHandlingUtilsWithLocking::GetFileSize(const std::string& path, int64_t& size) {
  struct stat info {};
  if (!compat::nolinks::status(path, info, false)) return false;
  size = static_cast<int64_t>(info.st_size);
  return true;
}

bool FileHandlingUtilsWithLocking::GetModificationTime(const std::string& path, int64_t& time) {
  struct stat info {};
  if (!compat::nolinks::status(path, info)) return false;
  // Only the seconds of st_mtim are kept; the nanoseconds are dropped.
  time = static_cast<int64_t>(info.st_mtim.tv_sec);
  return true;
}

bool FileHandlingUtilsWithLocking::StatFile(const std::string& path, std::string& text, int64_t& errorNumber) {
  text.clear();
  struct stat info {};
  if (!compat::nolinks::status(path, info)) {
    errorNumber = errno;
    return false;
  }
  // Seconds and nanoseconds of the change time, unpadded: 12 s and 5000 ns give "12_5000", so
  // equal text means the inode's status time did not change.
  text = std::to_string(info.st_ctim.tv_sec) + "_" + std::to_string(info.st_ctim.tv_nsec);
  return true;
}

bool FileHandlingUtilsWithLocking::CreateDirectories(const std::string& path) {
  // Success is judged by the folder descriptor opening; UniqueFd closes it again at the end of
  // this statement.
  return UniqueFd(compat::nolinks::openFolder(path, true, kFolderMode)).IsValid();
}

bool FileHandlingUtilsWithLocking::RenameFile(const std::string& from, const std::string& to) {
  return compat::nolinks::rename(from, to);
}

bool FileHandlingUtilsWithLocking::RemoveFile(const std::string& path) { return compat::nolinks::remove(path); }

bool FileHandlingUtilsWithLocking::CopyFile(const std::string& from, const std::string& to, int64_t tailLimit) {
  UniqueFd source(OpenRegularFileNoFollow(from));
  if (!source.IsValid()) return false;
  struct stat info {};
  // The mode is read from the open descriptor, so it belongs to the very file being copied.
  if (::fstat(source.Get(), &info) != 0) return false;
  // Made new at the name: whatever someone put there (a link above all) is neither followed nor
  // replaced, so a process with more rights never writes through it.
  UniqueFd target(compat::nolinks::openFile(to, O_WRONLY | O_CREAT | O_EXCL, info.st_mode & 07777 & ~06000));
  // The new file gets the source's permission bits without set-user-ID and set-group-ID (06000),
  // further reduced by the umask; O_EXCL makes any existing name fail here.
  if (!target.IsValid()) return false;
  bool copied = compat::copyTail(source.Get(), target.Get(), tailLimit);
  // Closing is part of success because a close error can mean unwritten data; the close runs even
  // when copying has already failed.
  copied = target.Reset() && copied;
  if (!copied) RemoveFile(to);  // ours: a partial copy must not pass for a whole one
  return copied;
}

bool FileHandlingUtilsWithLocking::ReadFileContents(const std::string& path, std::string& content, size_t limit) {
  UniqueFd file(OpenRegularFileNoFollow(path));
  int64_t errorNumber = 0;
  // The errno captured by the read is discarded; the caller sees only the boolean result.
  return file.IsValid() && ReadAllFromFd(file.Get(), content, errorNumber, limit);
}

bool FileHandlingUtilsWithLocking::WriteStringToFile(const std::string& path, const std::string& content) {
  // 0666 is reduced by the process's umask, and O_TRUNC empties an existing file before any byte
  // is written.
  UniqueFd file(compat::nolinks::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!file.IsValid()) return false;
  int64_t errorNumber = 0;
  if (!WriteAllToFd(file.Get(), content, errorNumber)) return false;
  // Reset closes the file and reports close errors, so a late write failure still returns false.
  return file.Reset();
}

bool FileHandlingUtilsWithLocking::ListDirectory(const std::string& folder, const std::vector<std::string>& patterns,
                                                 std::vector<std::string>& paths) {
  const auto names = compat::folderNames(folder);
  // An empty folder and one that cannot be listed both return false, with paths untouched.
  if (!names || names->empty()) return false;
  for (const std::string& pattern : patterns) {
    for (const std::string& name : *names) {
      // Results are appended after the caller's existing entries, and a name matching two patterns
      // is added once for each pattern.
      if (MatchesPattern(pattern.c_str(), name.c_str())) paths.push_back(folder + "/" + name);
    }
  }
  return true;
}

// Both scope calls and the init hook are empty on this platform.
void FileHandlingUtilsWithLocking::BeginFileAccessScope(const std::string& /*path*/) {}
void FileHandlingUtilsWithLocking::EndFileAccessScope(const std::string& /*path*/) {}
void PlatformInitHook() {}

bool FileHandlingUtilsWithLocking::ReadAllFromFd(int fd, std::string& content, int64_t& errorNumber, size_t limit) {
  if (fd == -1) return false;
  std::string read;
  // Reading into a local string keeps content untouched when readBounded fails.
  if (!compat::nolinks::readBounded(fd, limit, read)) {
    errorNumber = errno;
    return false;
  }
  // Appends rather than replaces, so a caller reusing the string gets its old text followed by the
  // file.
  content += read;
  return true;
}

bool FileHandlingUtilsWithLocking::WriteAllToFd(int fd, const std::string& content, int64_t& errorNumber) {
  if (fd == -1) return false;
  size_t done = 0;
  while (done < content.size()) {
    // A short write advances done and loops for the rest; empty content writes nothing and returns
    // true.
    const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0) {
      // An interrupted write is retried without moving done.
      if (errno == EINTR) continue;
      errorNumber = errno;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

uint32_t FileHandlingUtilsWithLocking::ReadFileWithLock(const std::string& path, std::string& content,
                                                        int64_t& errorNumber) {
  return RunLocked([&](BinaryLock& lock) -> uint32_t {
    // Tested before locking so that a missing file gives 8, distinct from the 9 of an open
    // failure.
    if (!FileExists(path)) return kFileStatusNotFound;
    bool timedOut = false;
    const int fd = lock.getFdWithReadLock(path, timedOut, errorNumber);
    // timedOut is tested before fd because a timeout also returns -1 and must map to 14 rather
    // than 9.
    if (timedOut) return ReportTimeout(kReadWord, path);
    if (fd == -1) return kFileStatusOpenFailed;
    if (ReadAllFromFd(fd, content, errorNumber, kSharedFileLimit)) return kFileStatusSuccess;
    // EFBIG is the size refusal from ReadAllFromFd; only that case gets a log line, and other read
    // errors just return 15.
    if (errorNumber == EFBIG) LogRefused(path, static_cast<int>(errorNumber));
    return kFileStatusReadFailed;
  });
}

uint32_t FileHandlingUtilsWithLocking::WriteFileWithLock(const std::string& path, const std::string& content,
                                                         int64_t& errorNumber) {
  return RunLocked([&](BinaryLock& lock) -> uint32_t {
    bool timedOut = false;
    // No existence check here: the write lock creates a missing file and empties an existing one
    // before any content is written.
    const int fd = lock.getFdWithWriteLock(path, timedOut, errorNumber);
    if (timedOut) return ReportTimeout(kWriteWord, path);
    if (fd == -1) return kFileStatusOpenFailed;
    // The descriptor stays owned by the lock, and RunLocked closes it after the lambda returns.
    return WriteAllToFd(fd, content, errorNumber) ? kFileStatusSuccess : kFileStatusWriteFailed;
  });
}

uint32_t FileHandlingUtilsWithLocking::DeleteFileWithLock(const std::string& path, int64_t& errorNumber) {
  return RunLocked([&](BinaryLock& lock) -> uint32_t {
    if (!FileExists(path)) return kFileStatusNotFound;
    bool timedOut = false;
    // The exclusive lock waits out any reader holding the shared lock, so removal does not cut
    // into such a read.
    const int fd = lock.getFdWithWriteLock(path, timedOut, errorNumber);
    if (timedOut) return ReportTimeout(kDeleteWord, path);
    if (fd == -1) return kFileStatusOpenFailed;
    // The name is removed while the descriptor is still open and locked; the lock ends when
    // RunLocked releases it.
    if (RemoveFile(path)) return kFileStatusSuccess;
    // errno is read right after RemoveFile, before another call can change it.
    errorNumber = errno;
    return kFileStatusRemoveFailed;
  });
}

}  // namespace orvix::zyn
