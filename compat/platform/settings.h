// Process-wide settings that stand in for the Mac on which the system was designed to run:
// where machine and user folders live, where the stand-in tools are, and the platform facts
// that the installer and both SDKs check against Mac values. Defaults describe a supported
// Mac; each value can come from the environment (COMPAT_*) or be set by tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace compat {

// The person at the console: on Linux the login user of the session unless set; in a root
// process started for a user (startedForUid), that user.
struct ConsoleUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

struct PlatformFacts {
  int64_t osMajor = 13;  // a supported macOS release
  int64_t osMinor = 6;
  int64_t osPatch = 0;
  std::string machine = "x86_64";  // uname machine field as the checks expect it
  bool translated = false;         // process runs translated on Apple silicon
  bool caseSensitiveVolume = false;  // the system volume of a default Mac is case-insensitive
  double displayScale = 2.0;       // main screen dpi / 72
};

class Settings {
 public:
  // The one instance; built from the environment on first use.
  static Settings& instance();
  // Rebuilds every value from the environment, dropping what tests set.
  void reset();

  // Root below which machine-domain paths (/Applications, /Library, /Users/Shared, /Volumes) live.
  const std::string& systemRoot() const { return systemRoot_; }
  void setSystemRoot(const std::string& root);

  // Home folder of the effective user; user-domain paths (~/Library/...) live below it.
  const std::string& homeRoot() const { return homeRoot_; }
  void setHomeRoot(const std::string& home);

  // Folder of the stand-in executables (hdiutil, codesign, ditto, system_profiler, launchctl, open).
  const std::string& toolsDir() const { return toolsDir_; }
  void setToolsDir(const std::string& dir);

  const PlatformFacts& facts() const { return facts_; }
  PlatformFacts& mutableFacts() { return facts_; }

  // Empty when nobody is at the console. A root process started for an ordinary user
  // (startedForUid) belongs to that user: the session's login uid and COMPAT_CONSOLE_USER are
  // those of whoever started its starter (the helper daemon's blesser), not of its requester.
  const std::optional<ConsoleUser>& consoleUser() const { return consoleUser_; }
  void setConsoleUser(std::optional<ConsoleUser> user);
  // False when the console user was only guessed: no login uid (the process's own user is taken)
  // or one, or a COMPAT_CONSOLE_USER name, or the requester's id, that the password database
  // does not know.
  bool consoleUserKnown() const { return consoleUserKnown_; }

  // True when the process counts as root; one seam so tests can flip the checks.
  bool isRoot() const;
  void setRootOverride(std::optional<bool> isRoot) { rootOverride_ = isRoot; }

 private:
  Settings();
  std::string systemRoot_;
  std::string homeRoot_;
  std::string toolsDir_;
  PlatformFacts facts_;
  std::optional<ConsoleUser> consoleUser_;
  bool consoleUserKnown_ = false;
  std::optional<bool> rootOverride_;
};

// Environment entry with which pkexec, and the helper daemon and the elevated child the same
// way, tell a root process whom it was started for.
inline constexpr const char* kStartedForUidEnv = "PKEXEC_UID";
// The user this process was started for, from kStartedForUidEnv; none when it is not named, not
// a plain decimal number, or the id that names nobody ((uid_t)-1).
std::optional<uid_t> startedForUid();

// Looks a user up in the password database; empty when unknown.
std::optional<ConsoleUser> lookupUser(uid_t uid);
std::optional<ConsoleUser> lookupUser(const std::string& name);

}  // namespace compat
