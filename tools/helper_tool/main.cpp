// The privileged helper tool: installed and started by blessing, it runs the installer's
// "createProcess" actions as root for checked peers.
#include <cstring>

#include "compat/platform/root_session.h"
#include "compat/platform/root_state.h"
#include "install/helper_tool/helper_tool_service.h"

int main(int argc, char** argv) {
  // Out of the requester's session and terminal first: --install run through pkexec from a
  // user's shell, and the daemon (--serve) always, which serves every user whoever blessed it.
  const bool serving = argc > 1 && std::strcmp(argv[1], "--serve") == 0;
  compat::root_session::leaveRequesterSession(
      serving ? compat::root_session::Start::kAlways : compat::root_session::Start::kForAnotherUser, argv);
  // Root's own state before anything else, for --install run through pkexec from a user's shell
  // and for the daemon, which would keep the blessing requester's for its whole life.
  if (!compat::root_state::settle()) return 1;
  return install::helper_tool::toolMain(argc, argv);
}
