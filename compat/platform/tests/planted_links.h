// Root-side test aid shared by the components' tests: an ordinary user (uid 65534) plants links
// where a root process writes in that user's home, pointing at a root-only file or dangling into
// a root-only folder, and the test checks that neither was touched.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <string>
#include <vector>

#include "compat/platform/settings.h"

namespace compat::test {

constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

// Runs `action` in a child process with the ids of uid/gid 65534; true when it answered true.
inline bool asOtherUser(const std::function<bool()>& action) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool done = ::setgroups(0, nullptr) == 0 && ::setgid(kOtherGid) == 0 && ::setuid(kOtherUid) == 0 && action();
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Plants, as uid 65534, a symbolic link at `at` pointing at `target`.
inline bool plantLink(const std::string& target, const std::string& at) {
  return asOtherUser([&] { return ::symlink(target.c_str(), at.c_str()) == 0; });
}

// A size no reader of a user's file takes: past 4 GiB, so past what an int counts too.
constexpr off_t kHugeFileSize = (off_t{1} << 32) + 4096;

// Plants, as uid 65534, a new file (0600) of `size` bytes at `at`: `head`, then a hole that costs
// no disk, as a user makes a file huge for nothing.
inline bool plantSparseFile(const std::string& at, off_t size, const std::string& head = "") {
  return asOtherUser([&] {
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool made = fd >= 0 && ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                      ::ftruncate(fd, size) == 0;
    return ::close(fd) == 0 && made;
  });
}

// Gives `home` to uid/gid 65534 and makes that user the console user with this home, as an
// administrator's installation finds the person at the console. True when the home could be given.
inline bool makeOtherUsersHome(const std::string& home) {
  if (::chown(home.c_str(), kOtherUid, kOtherGid) != 0) return false;
  Settings::instance().setConsoleUser(ConsoleUser{"nobody", kOtherUid, kOtherGid, home});
  return true;
}

// The names in a folder, "." and ".." left out; empty when it cannot be read.
inline std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

// A root-only folder (0700) holding one root-only file "secret" (0600): what the links aim at.
class RootOnlyPlace {
 public:
  static constexpr const char* kContent = "root's own";
  // Made at `folder`, which must not exist yet.
  explicit RootOnlyPlace(std::string folder) : folder_(std::move(folder)) {
    ::mkdir(folder_.c_str(), 0700);
    const int fd = ::open(secret().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string content = kContent;
      ok_ = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      ::close(fd);
    }
  }
  bool ok() const { return ok_; }
  const std::string& folder() const { return folder_; }
  std::string secret() const { return folder_ + "/secret"; }
  // A name in the root-only folder that does not exist: a dangling link's target.
  std::string missing() const { return folder_ + "/made-through-a-link"; }

  // True when the folder still holds only the secret, with its content, mode and owner.
  bool untouched() const {
    if (namesIn(folder_) != std::vector<std::string>{"secret"}) return false;
    struct stat info {};
    if (::lstat(secret().c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & 07777) != 0600) return false;
    if (::lstat(folder_.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & 07777) != 0700) return false;
    const int fd = ::open(secret().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return got >= 0 && std::string(buffer, static_cast<size_t>(got)) == kContent;
  }

 private:
  std::string folder_;
  bool ok_ = false;
};

// Where the user plants the link for a writer of `folder`/`name`.
enum class Plant { kAtTheFile, kDanglingIntoTheFolder, kInPlaceOfTheFolder };
constexpr Plant kPlants[] = {Plant::kAtTheFile, Plant::kDanglingIntoTheFolder, Plant::kInPlaceOfTheFolder};
inline const char* nameOf(Plant plant) {
  switch (plant) {
    case Plant::kAtTheFile:
      return "link at the name to a root-only file";
    case Plant::kDanglingIntoTheFolder:
      return "dangling link at the name into a root-only folder";
    default:
      return "link in place of the folder";
  }
}

// Plants, as uid 65534, a link for a writer of `name` in the user's empty folder `folder`: at the
// name (to the root-only file, or dangling into the root-only folder), or in place of the folder
// itself (to the root-only folder). Answers the path the writer is then given; empty on failure.
inline std::string plantFor(Plant plant, const std::string& folder, const std::string& name,
                            const RootOnlyPlace& place) {
  const std::string path = folder + "/" + name;
  switch (plant) {
    case Plant::kAtTheFile:
      return plantLink(place.secret(), path) ? path : std::string();
    case Plant::kDanglingIntoTheFolder:
      return plantLink(place.missing(), path) ? path : std::string();
    default:
      if (!asOtherUser([&] { return ::rmdir(folder.c_str()) == 0; }) || !plantLink(place.folder(), folder)) return {};
      return folder + "/secret";
  }
}

// Every entry below `folder` (not the folder itself) whose owner is not uid 65534 (or, with
// `group`, whose group is not gid 65534 either).
inline std::vector<std::string> notTheUsers(const std::string& folder, bool group = false) {
  std::vector<std::string> found;
  for (const std::string& name : namesIn(folder)) {
    const std::string path = folder + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (info.st_uid != kOtherUid || (group && info.st_gid != kOtherGid)) found.push_back(path);
    if (S_ISDIR(info.st_mode)) {
      for (std::string& inner : notTheUsers(path, group)) found.push_back(std::move(inner));
    }
  }
  return found;
}

}  // namespace compat::test
