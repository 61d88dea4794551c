// Running the SDK's helper tool (or another tool) with argv, and reading its answer. The tool may
// run as root on the caller's behalf, so it runs only from a place nobody else can change.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <optional>
#include <cstdlib>
#include <thread>

#include "compat/platform/clock.h"
#include "compat/platform/no_links.h"
#include "compat/platform/settings.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/files/UniqueFd.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"

extern char** environ;

namespace orvix::zyn::OSUtils {
namespace {

constexpr char kModule[] = "OSUtils";
constexpr char kSeparator[] = "@KeyChainSeparator@";

constexpr auto kUntrustedTool = HideString("Tool not run, it or a folder above it is open to others: %s");
constexpr auto kOutputLength = HideString("Tool output length: %zu");
constexpr auto kErrorOutput = HideString("Tool error output: %s");
constexpr auto kStartFailed = HideString("Tool could not be started: %d");
constexpr auto kTimedOut = HideString("Tool did not end within %lld ms and was stopped");

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

bool OwnedAndClosed(const struct stat& info) {
  return OwnedByRootOrSelf(info.st_uid) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// How many folders below "/" the absolute, link-free `folder` lies.
size_t DepthOf(const std::string& folder) {
  size_t depth = 0;
  for (size_t at = 0; at < folder.size(); ++at) {
    if (folder[at] == '/' && at + 1 < folder.size() && folder[at + 1] != '/') ++depth;
  }
  return depth;
}

// The folder of the absolute `file`, opened by the walk from "/" that follows no link: every
// folder on the way from the system root (or from "/" for a file outside it) down belongs to
// root or the running user and is not writable by group or others. Invalid otherwise.
UniqueFd TrustedFolderOf(const std::string& file) {
  const std::string root = RealPath(compat::Settings::instance().systemRoot());
  std::string prefix = root;
  if (prefix != "/") prefix += '/';
  const bool inside = !root.empty() && file.compare(0, prefix.size(), prefix) == 0;
  // The folders above the system root are the machine's, not the tool's.
  const size_t unchecked = inside ? DepthOf(root) : 0;
  size_t reached = 0;
  return UniqueFd(compat::nolinks::openFolderChecked(
      FolderOf(file), [&](const struct stat& status) { return reached++ < unchecked || OwnedAndClosed(status); }));
}

// The tool is a regular file of root or the running user, closed to group and others, and so is
// every folder above it, both as named and with links resolved (the named way must hold no
// linked folder). Returns the resolved path, or empty.
std::string TrustedToolPath(const std::string& toolPath) {
  const std::string real = RealPath(toolPath);
  if (real.empty()) return "";
  const UniqueFd folder = TrustedFolderOf(real);
  struct stat info {};
  const std::string name = real.substr(real.rfind('/') + 1);
  if (!folder.IsValid() || ::fstatat(folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode) || !OwnedAndClosed(info)) {
    return "";
  }
  std::string named = toolPath;
  if (named[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) return "";
    named = std::string(cwd) + "/" + named;
  }
  return TrustedFolderOf(named).IsValid() ? real : "";
}

// The platform's whole-number reading of a text: blanks, a sign, digits; saturated; 0 without digits.
int IntValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

void ParseToolOutput(const std::string& output, int& status, std::string& firstValue,
                     std::vector<std::pair<std::string, std::string>>* pairs) {
  status = IntValue(output);
  const size_t first = output.find(kSeparator);
  if (first == std::string::npos) return;
  const std::string separatorLine = std::string(kSeparator) + "\n";
  const size_t separatorLength = sizeof(kSeparator) - 1;
  if (output.find(separatorLine) != std::string::npos) {
    std::string key;
    std::string value;
    size_t start = 0;
    for (int field = 0;; ++field) {
      const size_t end = output.find(kSeparator, start);
      if (end == std::string::npos) break;  // the text after the last separator is not used
      const std::string text = output.substr(start, end - start);
      start = end + separatorLength;
      if (field == 0) {
        status = IntValue(text);
      } else if (field == 1) {
        firstValue = text;
        if (pairs == nullptr) break;
      } else if (!text.empty()) {
        // An empty part fills nothing: the next part goes into the same slot.
        (key.empty() ? key : value) = text;
        if (!value.empty()) {
          pairs->emplace_back(key, value);
          key.clear();
          value.clear();
        }
      }
    }
    return;
  }
  status = IntValue(output.substr(0, first));
  const std::string rest = output.substr(first + separatorLength);
  if (rest.empty() || rest[0] != '\n') firstValue = rest;
}

namespace {

// The tool runs as this process, from a place only root or this user can change (TrustedToolPath),
// with argv and never a shell. It gets no descriptor of ours above 2, even one opened without
// close-on-exec, and every signal at its default, whatever this process catches or ignores.
struct SpawnActions {
  SpawnActions() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    sigset_t all;
    ::sigfillset(&all);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnActions() {
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

std::vector<char*> Argv(const std::string& tool, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int Spawn(const std::string& tool, const std::vector<std::string>& arguments, SpawnActions& spawn, pid_t& pid) {
  std::vector<char*> argv = Argv(tool, arguments);
  // Last of the actions, so the dup2s onto 1 and 2 are done first.
  ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
  const int error = ::posix_spawn(&pid, tool.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ);
  if (error != 0) ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kStartFailed).c_str(), error);
  return error;
}

// Reads both pipes together until both end, so a tool that fills one cannot block on it. False
// when `deadline` (on the injectable clock, or `realDeadline` on the real one) passed first.
bool DrainPipes(int outFd, int errFd, std::string& out, std::string& err,
                std::optional<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
                    deadlines) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    int waitMs = -1;
    if (deadlines) {
      const auto realNow = std::chrono::steady_clock::now();
      if (compat::steadyNow() >= deadlines->first || realNow >= deadlines->second) return false;
      // Short slices, so an injected clock moving on is seen.
      waitMs = static_cast<int>(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadlines->second - realNow).count(), 1, 20));
    }
    const int ready = ::poll(fds, 2, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

int RunTool(const std::string& toolPath, const std::vector<std::string>& arguments, int& status,
            std::string& firstValue, std::vector<std::pair<std::string, std::string>>* pairs, bool capture,
            std::chrono::milliseconds timeout) {
  if (toolPath.empty() || IsFileMissing(toolPath)) return 1;
  const std::string tool = TrustedToolPath(toolPath);
  if (tool.empty()) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kUntrustedTool).c_str(), toolPath.c_str());
    return 1;
  }
  SpawnActions spawn;
  pid_t pid = -1;
  if (!capture) {
    ::posix_spawn_file_actions_addchdir_np(&spawn.actions, FolderOf(tool).c_str());
    ::posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (Spawn(tool, arguments, spawn, pid) != 0) return 1;
    // Nobody waits for the tool's answer; a watcher collects its end so it leaves no zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return 0;
  }
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return 1;
  UniqueFd outRead(outPipe[0]);
  UniqueFd outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return 1;
  UniqueFd errRead(errPipe[0]);
  UniqueFd errWrite(errPipe[1]);
  ::posix_spawn_file_actions_adddup2(&spawn.actions, outWrite.Get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&spawn.actions, errWrite.Get(), STDERR_FILENO);
  if (Spawn(tool, arguments, spawn, pid) != 0) return 1;
  outWrite.Reset();
  errWrite.Reset();
  std::string output;
  std::string errorOutput;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> deadlines;
  if (timeout.count() > 0) deadlines.emplace(compat::steadyNow() + timeout, std::chrono::steady_clock::now() + timeout);
  const bool ended = DrainPipes(outRead.Get(), errRead.Get(), output, errorOutput, deadlines);
  if (!ended) ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kTimedOut).c_str(), static_cast<long long>(timeout.count()));
    return 2;
  }
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kOutputLength).c_str(), output.size());
  if (!errorOutput.empty()) ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kErrorOutput).c_str(), errorOutput.c_str());
  ParseToolOutput(output, status, firstValue, pairs);
  return 0;
}

}  // namespace

int RunToolProcess(const std::string& toolPath, const std::vector<std::string>& arguments, int& status,
                   std::string& firstValue, std::vector<std::pair<std::string, std::string>>* pairs, bool capture,
                   std::chrono::milliseconds timeout) {
  try {
    return RunTool(toolPath, arguments, status, firstValue, pairs, capture, timeout);
  } catch (...) {
    return 1;  // nothing escapes to the caller
  }
}

}  // namespace orvix::zyn::OSUtils
