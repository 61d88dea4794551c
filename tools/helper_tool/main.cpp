// The privileged helper tool: installed and started by blessing, it runs the installer's
// "createProcess" actions as root for checked peers.
#include "install/helper_tool/helper_tool_service.h"

int main(int argc, char** argv) { return install::helper_tool::toolMain(argc, argv); }
