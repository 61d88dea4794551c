#include "install/helper_tool/authorization.h"

#include <sys/wait.h>

#include <cerrno>
#include <fstream>

#include "compat/platform/clock.h"
#include "compat/platform/paths.h"

namespace install {
namespace {

constexpr int kPromptPollMs = 10;
constexpr size_t kCommLength = 15;  // the kernel keeps this much of a program's name

// The name the kernel shows for pid (empty when it cannot be read).
std::string processName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

int32_t authorizationStatusForExit(int exitStatus) {
  if (exitStatus == 0) return kAuthorizationSuccess;
  return exitStatus == kPkexecDismissed ? kAuthorizationCanceled : kAuthorizationDenied;
}

bool isPromptAnswer(int exitStatus) { return exitStatus == kPkexecDismissed || exitStatus == kPkexecRefused; }

std::vector<std::string> elevatedArgv(const AuthorizationRef& ref, const std::vector<std::string>& argv) {
  if (ref.asRoot) return argv;
  std::vector<std::string> out{compat::paths::tool("pkexec")};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int32_t waitPastPrompt(const AuthorizationRef& ref, pid_t pid, bool& ended) {
  ended = false;
  if (ref.asRoot) return kAuthorizationSuccess;
  // pkexec replaces itself with the program once the rights are granted: its name changes.
  const std::string prompt = std::string("pkexec").substr(0, kCommLength);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      ended = true;
      const bool promptAnswer = WIFEXITED(status) && isPromptAnswer(WEXITSTATUS(status));
      return promptAnswer ? authorizationStatusForExit(WEXITSTATUS(status)) : kAuthorizationSuccess;
    }
    if (done < 0 && errno != EINTR) {
      ended = true;  // nothing left to wait for
      return kAuthorizationDenied;
    }
    if (done == 0 && processName(pid) != prompt) return kAuthorizationSuccess;
    compat::sleepMs(kPromptPollMs);
  }
}

}  // namespace install
