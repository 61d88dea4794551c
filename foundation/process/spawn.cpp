#include "foundation/process/spawn.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace zuvu::proc {

pid_t spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const bool hasSlash = argv[0].find('/') != std::string::npos;
  int rc = hasSlash ? posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ)
                    : posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  return rc == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool spawnAndWait(const std::vector<std::string>& argv, int& exitStatus) {
  pid_t pid = spawn(argv);
  if (pid < 0) return false;
  exitStatus = waitExit(pid);
  return true;
}

}  // namespace zuvu::proc
