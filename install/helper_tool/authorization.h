// Administrator rights as the elevation paths ask for them: the pkexec stand-in in the tools
// folder plays the system's rights prompt.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace install {

// Statuses of the rights prompt.
inline constexpr int32_t kAuthorizationSuccess = 0;
inline constexpr int32_t kAuthorizationCanceled = -60006;  // the user dismissed the prompt
inline constexpr int32_t kAuthorizationDenied = -60005;    // the rights were refused
// pkexec's exit statuses when the user dismissed its dialog, and when it was not authorised.
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecRefused = 127;

// The rights of one elevated launch. A root process holds them without being asked. Any other
// is asked by pkexec at each elevated step (pkexec keeps no rights between two runs), so the
// prompt's answer is kept here: once the user dismissed or refused it, no later step of the
// same launch asks again.
struct AuthorizationRef {
  bool asRoot = false;                      // the process is root itself: nothing runs through pkexec
  int32_t status = kAuthorizationSuccess;   // kAuthorizationCanceled or kAuthorizationDenied once refused
};

// The rights prompt's status for a pkexec exit status.
int32_t authorizationStatusForExit(int exitStatus);

// True when a pkexec exit status is the prompt's own answer (dismissed or refused), not the
// status of the program it ran.
bool isPromptAnswer(int exitStatus);

// The argument vector that runs argv with administrator rights: argv itself in a root
// process, else pkexec from the tools folder followed by argv.
std::vector<std::string> elevatedArgv(const AuthorizationRef& ref, const std::vector<std::string>& argv);

// Waits until a program started through elevatedArgv is past the prompt: kAuthorizationSuccess
// once pkexec has handed over to the program (or the program ran and ended), the prompt's
// status when the user dismissed or refused it. ended says that pid ended and was reaped here.
int32_t waitPastPrompt(const AuthorizationRef& ref, pid_t pid, bool& ended);

}  // namespace install
