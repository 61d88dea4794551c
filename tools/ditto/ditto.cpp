// ditto [options] source destination
//
// Copies source to destination the way the installer uses macOS ditto: a folder's contents
// are merged into destination (created when missing, with intermediate folders), files keep
// their permission bits and modification times, symbolic links are copied as links.
// Options ("--noqtn", "--rsrc", "-V", ...) are accepted and have no effect here.
// Exit status 0 on success, 1 on any failure (with a message on stderr).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool gFailed = false;

void fail(const std::string& what, const std::string& path) {
  std::fprintf(stderr, "ditto: %s: %s: %s\n", path.c_str(), what.c_str(), std::strerror(errno));
  gFailed = true;
}

void copyTimes(const std::string& to, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool makeParents(const std::string& path) {
  for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

void copyFile(const std::string& from, const std::string& to, const struct stat& st) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open", from);
  // A link at the target is replaced, never written through.
  struct stat existing{};
  if (::lstat(to.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) ::unlink(to.c_str());
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return fail("create", to);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail("read", from);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        fail("write", to);
        n = -1;
        break;
      }
      done += w;
    }
    if (n < 0) break;
  }
  ::close(in);
  if (::fchmod(out, st.st_mode & 07777) != 0) fail("chmod", to);
  if (::geteuid() == 0 && ::fchown(out, st.st_uid, st.st_gid) != 0) fail("chown", to);
  ::close(out);
  copyTimes(to, st);
}

void copyLink(const std::string& from, const std::string& to) {
  std::vector<char> target(PATH_MAX + 1);
  ssize_t n = ::readlink(from.c_str(), target.data(), target.size() - 1);
  if (n < 0) return fail("readlink", from);
  target[static_cast<size_t>(n)] = '\0';
  struct stat existing{};
  if (::lstat(to.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode)) ::unlink(to.c_str());
  if (::symlink(target.data(), to.c_str()) != 0) fail("symlink", to);
}

void copyTree(const std::string& from, const std::string& to) {
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return fail("stat", from);
  if (S_ISLNK(st.st_mode)) return copyLink(from, to);
  if (S_ISREG(st.st_mode)) return copyFile(from, to, st);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTSUP;
    return fail("unsupported file type", from);
  }

  struct stat existing{};
  if (::lstat(to.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode)) ::unlink(to.c_str());
  if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return fail("mkdir", to);
  DIR* dir = ::opendir(from.c_str());
  if (!dir) return fail("opendir", from);
  while (dirent* e = ::readdir(dir)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    copyTree(from + "/" + e->d_name, to + "/" + e->d_name);
  }
  ::closedir(dir);
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) fail("chmod", to);
  if (::geteuid() == 0 && ::lchown(to.c_str(), st.st_uid, st.st_gid) != 0) fail("chown", to);
  copyTimes(to, st);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!endOfOptions && arg == "--") {
      endOfOptions = true;
    } else if (!endOfOptions && arg.size() > 1 && arg[0] == '-') {
      // --noqtn, --norsrc, --rsrc, -V, -v ...: quarantine and resource forks do not exist here.
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 2) {
    std::fprintf(stderr, "usage: ditto [--noqtn] source destination\n");
    return 1;
  }
  std::string from = paths[0], to = paths[1];
  while (from.size() > 1 && from.back() == '/') from.pop_back();
  while (to.size() > 1 && to.back() == '/') to.pop_back();
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) {
    fail("cannot get the file status", from);
    return 1;
  }
  // A link given as the source stands for what it points at, as on the command line.
  struct stat target{};
  if (S_ISLNK(st.st_mode) && ::stat(from.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    if (char* real = ::realpath(from.c_str(), nullptr)) {
      from = real;
      std::free(real);
    }
  }
  if (!makeParents(to)) {
    fail("cannot create the parent folders", to);
    return 1;
  }
  copyTree(from, to);
  return gFailed ? 1 : 0;
}
