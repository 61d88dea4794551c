// File-system utilities of the download engine: create, size, delete and rename files, folders,
// disk space and quota, the console user's home folder and number conversions. Every failure
// is reported through the result and the out code; none throws. Every change goes through the
// no-links layer: below a user's home no link on the way is followed (ELOOP).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zure {

// Out code of deleteFile for a missing path argument.
constexpr int kInvalidPathCode = -80;

// Creates an empty file at `path` (an existing one is emptied); false with errno in `errorCode`.
bool createLocalFile(const std::string& path, int& errorCode);

// Truncates or extends the existing file to `size` bytes; false with errno in `errorCode`
// when the file cannot be opened or resized.
bool setFileSize(const std::string& path, uint64_t size, int& errorCode);

// Removes the file; a missing file counts as removed. False with -80 for an empty path, or with
// errno in `errorCode` when the removal fails.
bool deleteFile(const std::string& path, int& errorCode);

// Quota state of the effective user on the file system of `path`: 1 with the bytes still
// allowed in `available`, 0 when no quota applies (root, unsupported, off or not set), -1 when
// the quota cannot be read.
int getQuotaSize(const std::string& path, uint64_t& available);

// True when `needed` bytes fit below the user's quota and the free space of the file system
// holding `path` (which need not exist yet).
bool hasEnoughDiskSpace(const std::string& path, uint64_t needed);

// True when a file or folder exists at `path`.
bool fileExists(const std::string& path);

// Creates the folder with its missing parents (one walk, mode 0777 less the mask); false with
// the error code in `errorCode`.
bool createDirectory(const std::string& path, int& errorCode);

// Removes the folder and everything in it, a link inside removed, never followed; false with
// the error code in `errorCode`.
bool removeDirectory(const std::string& path, int& errorCode);

// True when a folder exists at `path`.
bool directoryExists(const std::string& path);

// Reads `text` as plain decimal digits: 0 and true for an empty text; 0 and false when any
// character is not a digit or the number does not fit in 64 bits.
bool parseUnsigned(std::string_view text, uint64_t& value);

// The value in decimal. Always true.
bool uint64ToText(uint64_t value, std::string& text);

// The C library's integer reading: leading blanks, a sign, digits; 0 when there are none.
int64_t textToInteger(const std::string& text);

// Moves `source` to `destination`, which must not exist yet; false with the error code in
// `errorCode`.
bool renameFile(const std::string& destination, const std::string& source, int& errorCode);

// Replaces the file at `path` with `bytes` atomically: readers see the old or the new content,
// never a part, also after a crash. False for an empty path or when writing fails.
bool writeDataToFile(const std::string& path, std::string_view bytes);

// The home folder of the console user when one is logged in under another user id than the
// process's, else the process's own home folder. Always true.
bool getConsoleUserHomeDirectory(std::string& path);

}  // namespace zure
