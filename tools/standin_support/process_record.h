// What a stand-in program records about how it was started, so a test can check who runs it
// and what it was given: its ids and groups, session, process group, controlling terminal,
// working folder, open descriptors, held and ignored signals and environment, one "name=value" a line.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/standin_support/standin_files.h"

extern char** environ;

namespace standin {

// The controlling terminal's device number from /proc/self/stat (0: none).
inline std::string terminalNumber() {
  std::string stat;
  if (!readFile("/proc/self/stat", stat)) return "?";
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "?";
  std::istringstream rest(stat.substr(close + 2));
  std::string state, ppid, pgrp, session, tty;
  rest >> state >> ppid >> pgrp >> session >> tty;
  return tty;
}

// Records into `path` (written whole).
inline void recordProcess(const std::string& path) {
  std::ostringstream out;
  out << "uid=" << ::getuid() << "\neuid=" << ::geteuid() << "\ngid=" << ::getgid() << "\negid=" << ::getegid()
      << "\ngroups=";
  std::vector<gid_t> groups(static_cast<size_t>(NGROUPS_MAX));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < count; ++i) out << (i ? "," : "") << groups[static_cast<size_t>(i)];
  out << "\npid=" << ::getpid() << "\nsid=" << ::getsid(0) << "\npgid=" << ::getpgrp() << "\ntty=" << terminalNumber();
  char cwd[PATH_MAX];
  out << "\ncwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\nfds=";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    bool first = true;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || name == std::to_string(own)) continue;
      out << (first ? "" : ",") << name;
      first = false;
    }
    ::closedir(dir);
  }
  out << "\n";
  // The signals it holds and ignores, as the kernel shows them (hexadecimal masks).
  std::string status;
  if (readFile("/proc/self/status", status)) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("SigBlk:", 0) == 0) out << "sigblk=" << line.substr(line.find_first_not_of(" \t", 7)) << "\n";
      if (line.rfind("SigIgn:", 0) == 0) out << "sigign=" << line.substr(line.find_first_not_of(" \t", 7)) << "\n";
    }
  }
  for (const char* fd : {"0", "1", "2"}) {
    char target[PATH_MAX];
    const ssize_t size = ::readlink((std::string("/proc/self/fd/") + fd).c_str(), target, sizeof target - 1);
    out << "fd" << fd << "=" << (size > 0 ? std::string(target, static_cast<size_t>(size)) : "-") << "\n";
  }
  for (char** e = environ; e && *e; ++e) out << "env:" << *e << "\n";
  writeFile(path, out.str());
}

}  // namespace standin
