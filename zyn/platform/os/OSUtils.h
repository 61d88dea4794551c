// The SDK's OS utilities: free functions without state, grouped by what they answer. Operations
// that produce a path return 0 on success and 1 on failure and leave the out text as it was on
// failure unless told otherwise. Linux facts come only through compat/platform.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

namespace orvix::zyn::OSUtils {

// A new random UUID as 32 lower-case hex digits in groups 8-4-4-4-12 joined by "-". Returns 0.
int CreateUuidString(std::string& out);

// ---- Environment, time stamps, platform errors ----

// True, with the value copied, when the variable is set (also when empty); `value` untouched
// otherwise.
bool GetEnv(const std::string& name, std::string& value);
// The first line of the file `name` in the machine's temporary folder ("/tmp", below the system
// root). True when the file could be opened (`value` then replaced; empty for an empty file).
bool ReadTmpFileValue(const std::string& name, std::string& value);
// The current wall time from the injectable clock. Returns 0.
int GetTimeOfDay(timeval& time);
// Local time as "2024-05-01 13-07-09-042" (safe in file names). Always true.
bool GetTimestampForFileName(std::string& out);
// The SDK's error-detail code of a platform (URL loading, HTTP stream, keychain) error, or -1.
int32_t MapPlatformErrorToStatusCode(int64_t platformError);
// True for the keychain statuses that are not errors: success, item not found, duplicate item.
bool IsNonErrorKeychainStatus(int64_t status);

// ---- Folders, console user, file checks ----

// The console user's home (from the platform settings; no switch of the process's user), or the
// process's own home when nobody is at the console. True when a home was found.
bool GetConsoleUserHome(std::string& out);
// The same lookup: 0 when found, 1 when not.
int GetHomeFolder(std::string& out);
// 0 when the console user became the owner of the folder or file at `path` (a link there is
// refused, never followed), 1 otherwise (also when nobody is at the console).
int ChownToConsoleUser(const std::string& path);
// "<home>/Library/Logs", created 0700 level by level without following links.
int GetUserLogsFolder(std::string& out);
// "<home>/Library/Logs/ZYN", created 0700 and given to the console user. With nobody at the console
// the folder is made and handed out, yet the result is 1.
int GetSdkLogFolder(std::string& out);
// "<home>/Library/ZYN", created 0700.
int GetUserSdkFolder(std::string& out);
// "<home>/Library/Application Support"; creates nothing.
int GetUserAppSupportFolder(std::string& out);
// The maker's machine-wide folder; always ends with "/" so callers append names directly.
int GetMakerAppSupportFolder(std::string& out);
// The process's temporary folder, ending with "/". Always 0.
int GetTemporaryDirectory(std::string& out);
// No regular file (or anything but a folder) / no folder at the path; an empty path is missing.
bool IsFileMissing(const std::string& path);
bool IsDirectoryMissing(const std::string& path);
// Makes the folder with its missing parents; 0 when it exists afterwards with mode 0775.
int CreateDirectoryPath(const std::string& path);
// The SDK's application-group container, existing or created: 0 with its path, or 1 with the
// error number and "Domain:" + the error domain.
int GetAppGroupStorageFolder(std::string& path, int64_t& errorCode, std::string& errorText);
// The container's "licflags" sub-folder, existing or created.
int GetAppGroupFlagsFolder(std::string& path);
// The group copy of the notification file inside the "licflags" folder.
int GetAppGroupNotificationFilePath(std::string& path);
// Entitlements of the running code. Linux code carries none, so both answer 1 (not readable) and
// leave the flag untouched.
int IsAppSandboxed(bool& sandboxed);
int HasApplicationGroup(const std::string& caller, bool& hasGroup);

}  // namespace orvix::zyn::OSUtils

namespace orvix::zyn {

// Turns "<name>.log" into "<name> <file-name time stamp>.log" in place (a path without extension
// gets no extension). Always true.
bool MakeTimestampedFileName(std::string& path);

}  // namespace orvix::zyn
