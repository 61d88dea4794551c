#include "compat/platform/settings.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace compat {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool envSet(const char* name) { return std::getenv(name) != nullptr; }

std::optional<ConsoleUser> fromPasswd(const passwd* pw) {
  if (!pw) return std::nullopt;
  return ConsoleUser{pw->pw_name ? pw->pw_name : "", pw->pw_uid, pw->pw_gid, pw->pw_dir ? pw->pw_dir : ""};
}

// The uid of the session's login user, as the kernel audit records it.
std::optional<uid_t> loginUid() {
  std::ifstream in("/proc/self/loginuid");
  long long v = -1;
  if (in >> v && v >= 0 && v < 4294967295LL) return static_cast<uid_t>(v);
  return std::nullopt;
}

std::string stripTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::optional<uid_t> startedForUid() {
  const char* text = std::getenv(kStartedForUidEnv);
  if (!text || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long uid = std::strtoul(text, &end, 10);
  // (uid_t)-1 names nobody: the calls that take an id read it as "leave unchanged".
  if (errno != 0 || *end != '\0' || uid != static_cast<uid_t>(uid) || static_cast<uid_t>(uid) == static_cast<uid_t>(-1))
    return std::nullopt;
  return static_cast<uid_t>(uid);
}

std::optional<ConsoleUser> lookupUser(uid_t uid) {
  passwd pw{};
  passwd* out = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0) return std::nullopt;
  return fromPasswd(out);
}

std::optional<ConsoleUser> lookupUser(const std::string& name) {
  passwd pw{};
  passwd* out = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out) != 0) return std::nullopt;
  return fromPasswd(out);
}

Settings& Settings::instance() {
  static Settings s;
  return s;
}

Settings::Settings() { reset(); }

void Settings::reset() {
  std::string root = envSet("COMPAT_SYSTEM_ROOT") ? stripTrailingSlash(env("COMPAT_SYSTEM_ROOT")) : std::string();
  systemRoot_ = root.empty() ? std::string(1, '/') : std::move(root);

  homeRoot_ = env("COMPAT_HOME_ROOT");
  if (homeRoot_.empty()) homeRoot_ = env("HOME");
  if (homeRoot_.empty()) {
    auto self = lookupUser(geteuid());
    homeRoot_ = self ? self->home : "/";
  }
  homeRoot_ = stripTrailingSlash(homeRoot_);

  toolsDir_ = env("COMPAT_TOOLS_DIR");
  if (toolsDir_.empty()) toolsDir_ = "/usr/bin";
  toolsDir_ = stripTrailingSlash(toolsDir_);

  facts_ = PlatformFacts{};
  if (envSet("COMPAT_OS_VERSION")) {
    long long a = 0, b = 0, c = 0;
    if (std::sscanf(env("COMPAT_OS_VERSION").c_str(), "%lld.%lld.%lld", &a, &b, &c) >= 2) {
      facts_.osMajor = a;
      facts_.osMinor = b;
      facts_.osPatch = c;
    }
  }
  if (envSet("COMPAT_MACHINE")) facts_.machine = env("COMPAT_MACHINE");
  if (envSet("COMPAT_TRANSLATED")) facts_.translated = env("COMPAT_TRANSLATED") == "1";
  if (envSet("COMPAT_CASE_SENSITIVE")) facts_.caseSensitiveVolume = env("COMPAT_CASE_SENSITIVE") == "1";
  if (envSet("COMPAT_DISPLAY_SCALE")) facts_.displayScale = std::atof(env("COMPAT_DISPLAY_SCALE").c_str());

  // COMPAT_CONSOLE_USER set but empty means nobody is at the console. A root process started for
  // an ordinary user inherits the login uid of whoever started its starter (the helper daemon
  // keeps its blesser's): it is that user's, whoever sits at the console.
  consoleUser_.reset();
  const std::optional<uid_t> requester = ::geteuid() == 0 ? startedForUid() : std::nullopt;
  if (envSet("COMPAT_CONSOLE_USER")) {
    std::string name = env("COMPAT_CONSOLE_USER");
    if (!name.empty()) consoleUser_ = lookupUser(name);
    consoleUserKnown_ = name.empty() || consoleUser_.has_value();
  } else if (requester && *requester != 0) {
    consoleUser_ = lookupUser(*requester);
    consoleUserKnown_ = consoleUser_.has_value();
  } else if (auto uid = loginUid()) {
    consoleUser_ = lookupUser(*uid);
    consoleUserKnown_ = consoleUser_.has_value();
  } else {
    consoleUser_ = lookupUser(getuid());
    consoleUserKnown_ = false;
  }
  // The effective user's home is the home root, so the console user's home follows it
  // when both are the same person.
  if (consoleUser_ && consoleUser_->uid == geteuid()) consoleUser_->home = homeRoot_;

  rootOverride_.reset();
}

void Settings::setSystemRoot(const std::string& root) {
  systemRoot_ = root.empty() ? "/" : stripTrailingSlash(root);
}

void Settings::setHomeRoot(const std::string& home) {
  homeRoot_ = stripTrailingSlash(home);
  if (consoleUser_ && consoleUser_->uid == geteuid()) consoleUser_->home = homeRoot_;
}

void Settings::setToolsDir(const std::string& dir) { toolsDir_ = stripTrailingSlash(dir); }

void Settings::setConsoleUser(std::optional<ConsoleUser> user) {
  consoleUser_ = std::move(user);
  consoleUserKnown_ = true;
}

bool Settings::isRoot() const { return rootOverride_ ? *rootOverride_ : geteuid() == 0; }

}  // namespace compat
