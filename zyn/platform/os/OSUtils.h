// The SDK's OS utilities: free functions without state, grouped by what they answer. Operations
// that produce a path return 0 on success and 1 on failure and leave the out text as it was on
// failure unless told otherwise. Linux facts come only through compat/platform.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

namespace orvix::zyn::OSUtils {

// A new random UUID as 32 lower-case hex digits in groups 8-4-4-4-12 joined by "-". Returns 0.
int CreateUuidString(std::string& out);

// ---- Environment, time stamps, platform errors ----

// True, with the value copied, when the variable is set (also when empty); `value` untouched
// otherwise.
bool GetEnv(const std::string& name, std::string& value);
// The first line of the file `name` in the machine's temporary folder ("/tmp", below the system
// root). True when the file could be opened (`value` then replaced; empty for an empty file) and
// is a regular file of one name, not a link, owned as OwnedByRootOrSelf says and not writable by
// others. A FIFO or device there is refused at once, never waited on.
bool ReadTmpFileValue(const std::string& name, std::string& value);
// Whether a file or folder of `owner` may be trusted as this process's own: root's always, the
// running user's only while the process is not root (a root process trusts no user's).
bool OwnedByRootOrSelf(uid_t owner);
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
// "<home>/Library/Logs", created 0700 level by level without following links.
int GetUserLogsFolder(std::string& out);
// "<home>/Library/Logs/ZYN", created 0700 (in the console user's home as that user, so it is the
// user's; a folder already there keeps its owner). With nobody at the console the folder is made
// and handed out, yet the result is 1.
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

// ---- SDK preferences and machine facts ----

// Keys of the machine preference file, by number.
enum SdkConfigPreferenceKey : int {
  kPrefEnableExternalBrowserAuth = 1,
  kPrefLoggingBoostFileLimits = 2,
  kPrefDisableWebview2 = 3,
  kPrefEnableWebview2 = 4,
  kPrefDisableCef = 5,
  kPrefServerDisableWebview2 = 6,
  kPrefServerDiscontinueCef = 7,
  kPrefEnableSoftVirtualizationModeForVDI = 8,
  kPrefDisableJmpViaExtBrw = 9,
  kPrefOverrideFmClientID = 10,
  kPrefDisableUMIDLC = 11,
  kPrefDisableFeatureFlags = 12,
};

// The text of a key of the machine preference file: a text as it stands, a number in its text
// form. 0 also when the file or key is missing (`out` empty); 1, `out` empty, for a value without
// a text form (array, dictionary, date, data).
int ReadSdkConfigPreference(int key, std::string& out);
// The key reads exactly "1".
bool IsSdkConfigPreferenceSet(int key);
bool IsExternalBrowserAuthEnabledByPreference();
// The "AuthInfo" dictionary as a JSON object: from the machine preference file, else the
// preferences system, else the managed preferences. 0 when found, 1 when not.
int ReadAuthInfoPreference(Json::Value& out);
// The user's "SyncAuth" preference: 0 with the flag, or 1 (flag false) without file or key.
int ReadSyncAuthPreference(bool& flag);
// "major.minor.patch" of the OS. 0.
int GetOSVersionString(std::string& out);
// "WK-" + the web engine's bundle version, or "WK-UNKNOWN"; computed once per process. 0.
int GetWebKitVersion(std::string& out);
// "MAC". 0.
int GetPlatformName(std::string& out);
// The host's name; 255 (out "unknown-machine") when none can be read.
int GetMachineName(std::string& out);
// Whether the machine is virtual (a serial of "0" from a maker that is not the platform's own);
// records "IsVM" and "VMHypervisorName" as system parameters. 0.
int IsVirtualEnvironment(bool& flag);
// SHA-256 hex of the platform serial, or the fixed fallback when it cannot be read. 0.
int GetHashedPlatformSerial(std::string& out);
// SHA-256 hex of the console user's name followed by the hashed serial; the fixed no-console-user
// fallback when nobody is at the console. 0, or 1 when the digest fails.
int GetHashedConsoleUserAndSerial(std::string& out);
// SHA-256 hex of the hardware UUID + "." + "1" (virtual) or "0"; the fallback with code -1 and a
// text when the UUID cannot be read or hashed. 0.
int GetHashedPlatformUuid(std::string& out, int64_t& errorCode, std::string& errorText);
// Valid UTF-8 up to the first NUL; the empty text is valid.
bool IsValidUtf8(const std::string& text);
// Every byte of the text is valid UTF-8 (a NUL is an ordinary character).
bool IsValidUtf8Text(const std::string& text);
// Platform flags with no meaning off the Mac: false. 0.
int GetPlatformFlagA(bool& flag);
int GetPlatformFlagB(bool& flag);

// ---- Encryption helpers ----

// Mode 1 is AES-CBC (key size by key length, all-zero IV, PKCS#7); any other mode is RC4. 0 with
// `out` replaced, or 1 with `out` untouched after an error line and a storage telemetry event.
// An input the cipher cannot take in one call (more than INT_MAX bytes less a block) is refused
// as a parameter error, never cut. The third argument is not looked at.
int EncryptData(std::string_view input, const std::string& key, int ignored, std::string& out, const int* mode);
int DecryptData(std::string_view input, const std::string& key, int ignored, std::string& out, const int* mode);
// The same cipher, padding and results; the second pair of the platform.
int EncryptDataWithTransform(std::string_view input, const std::string& key, int ignored, std::string& out,
                             const int* mode);
int DecryptDataWithTransform(std::string_view input, const std::string& key, int ignored, std::string& out,
                             const int* mode);

// ---- Tools and threads ----

// Runs the executable at `toolPath` with `arguments` (argv, never a shell). Without `capture` it
// runs in its own folder with output discarded, and the call returns once it started. With
// `capture` the call waits for its end, reading both outputs together, and takes `status`,
// `firstValue` and the pairs from the helper tool's output format. 0 when started; 1 when the path
// is empty, nothing is there, it cannot be started, or it or a folder above it may be changed by
// someone other than root and the running user. A waiting run still going after `timeout` (zero:
// no limit) is killed: 2, with `status` and `firstValue` untouched.
int RunToolProcess(const std::string& toolPath, const std::vector<std::string>& arguments, int& status,
                   std::string& firstValue, std::vector<std::pair<std::string, std::string>>* pairs, bool capture,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// Reads the helper tool's output: the leading number is `status`; with "@KeyChainSeparator@"
// parts, the part after the status is `firstValue` and, with `pairs`, the further non-empty parts
// are name and value in turn. Outside input: any text is read without failing.
void ParseToolOutput(const std::string& output, int& status, std::string& firstValue,
                     std::vector<std::pair<std::string, std::string>>* pairs);

// Names the calling thread "com.orvix.zyn-<task>-<thread id>" (without "<task>-" for an empty
// task), cut to the platform's 15 bytes; returns its previous name.
std::string SetCurrentThreadName(const std::string& taskName);
// Sets the calling thread's name, cut to 15 bytes.
void SetPthreadName(const std::string& name);
// The full name SetCurrentThreadName gives the calling thread before the cut.
std::string MakeThreadName(const std::string& taskName);

}  // namespace orvix::zyn::OSUtils

namespace orvix::zyn {

// Turns "<name>.log" into "<name> <file-name time stamp>.log" in place (a path without extension
// gets no extension). Always true.
bool MakeTimestampedFileName(std::string& path);

}  // namespace orvix::zyn
