// Support for tests: a private temporary folder, the Mac roots and the console user pointed into
// it, a lock held by another process, a fixed wall clock, a time zone and environment variables.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"

namespace orvix::zyn::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zynXXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteAll(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

inline uid_t OwnerOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_uid;
}

// Home and system root in a temporary folder; the console user is the process's own user with
// that home. Everything goes back to the environment's values at the end.
class ScopedSdkRoots {
 public:
  ScopedSdkRoots() {
    std::filesystem::create_directories(Home());
    std::filesystem::create_directories(Root());
    auto& settings = compat::Settings::instance();
    settings.setHomeRoot(Home());
    settings.setSystemRoot(Root());
    SetConsoleUser(::geteuid());
  }
  ~ScopedSdkRoots() { compat::Settings::instance().reset(); }
  ScopedSdkRoots(const ScopedSdkRoots&) = delete;
  ScopedSdkRoots& operator=(const ScopedSdkRoots&) = delete;

  // A console user with this uid (and a group of the same number, when another user) whose home
  // is the temporary home; nobody for nullopt.
  void SetConsoleUser(std::optional<uid_t> uid) {
    if (!uid) {
      compat::Settings::instance().setConsoleUser(std::nullopt);
      return;
    }
    // Another user, played by root: the home is that user's own and reachable by that user.
    const bool played = *uid != ::geteuid();
    const gid_t gid = played ? static_cast<gid_t>(*uid) : ::getegid();
    if (played && (::chmod(dir_.Path().c_str(), 0755) != 0 || ::chown(Home().c_str(), *uid, gid) != 0)) return;
    compat::Settings::instance().setConsoleUser(compat::ConsoleUser{"someone", *uid, gid, Home()});
  }

  std::string Home() const { return dir_ / "home"; }
  std::string Root() const { return dir_ / "root"; }
  std::string SdkLogFolder() const { return Home() + "/Library/Logs/ZYN"; }
  const TempDir& Dir() const { return dir_; }

  // For a root test played by an ordinary user: the temporary folder opened so uid 65534 reaches
  // the home, the home given to that user, who is then the console user, and a root-only (0700)
  // folder "system" beside it for what root keeps. True when all was done.
  bool PlayedByOtherUser() const {
    return ::chmod(dir_.Path().c_str(), 0755) == 0 && compat::test::makeOtherUsersHome(Home()) &&
           ::mkdir((dir_ / "system").c_str(), 0700) == 0;
  }

 private:
  TempDir dir_;
};

// A flock held by a child process until this object goes: the lock is truly another process's.
class ForeignLock {
 public:
  ForeignLock(const std::string& path, bool exclusive) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      const char result = fd >= 0 && ::flock(fd, exclusive ? LOCK_EX : LOCK_SH) == 0 ? 'y' : 'n';
      if (::write(ready[1], &result, 1) != 1) ::_exit(2);
      char ignored;
      while (::read(release[0], &ignored, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    releaseFd_ = release[1];
    char result = 'n';
    held_ = ::read(ready[0], &result, 1) == 1 && result == 'y';
    ::close(ready[0]);
  }
  ~ForeignLock() {
    if (releaseFd_ >= 0) ::close(releaseFd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

  bool Held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  bool held_ = false;
};

// Wall time fixed at one instant; sleeping advances the steady clock at once.
class FixedWallClock : public compat::FakeClock {
 public:
  explicit FixedWallClock(std::chrono::system_clock::time_point at) : at_(at) {}
  std::chrono::system_clock::time_point wallNow() override { return at_; }

 private:
  std::chrono::system_clock::time_point at_;
};

inline std::chrono::system_clock::time_point UtcInstant(int year, int month, int day, int hour, int minute,
                                                        int second, int millis) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(millis);
}

// Runs with the process's time zone set to `zone`, restoring the old one after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Sets (or, for nullopt, removes) an environment variable for the life of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orvix::zyn::test
