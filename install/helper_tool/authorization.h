// Administrator rights as the elevation paths ask for them: the pkexec stand-in in the tools
// folder plays the system's rights prompt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace install {

// Statuses of the rights prompt.
inline constexpr int32_t kAuthorizationSuccess = 0;
inline constexpr int32_t kAuthorizationCanceled = -60006;  // the user dismissed the prompt
inline constexpr int32_t kAuthorizationDenied = -60005;    // the rights were refused
// pkexec's exit status when the user dismissed its dialog.
inline constexpr int kPkexecDismissed = 126;

// What the prompt granted. A root process holds the rights without being asked.
struct AuthorizationRef {
  bool granted = false;
  bool asRoot = false;  // the process is root itself: nothing runs through pkexec
};

// The rights prompt's status for a pkexec exit status.
int32_t authorizationStatusForExit(int exitStatus);

// The argument vector that runs argv with administrator rights: argv itself in a root
// process, else pkexec from the tools folder followed by argv.
std::vector<std::string> elevatedArgv(const AuthorizationRef& ref, const std::vector<std::string>& argv);

}  // namespace install
