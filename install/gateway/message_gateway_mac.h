// Starting the elevated child (through the privileged helper tool, else through pkexec) and
// blessing the helper tool. Logs under the module "MessageGatewayMac".
#pragma once

#include <string>
#include <vector>

namespace install {

class MessageGateway;

class MessageGatewayMac {
 public:
  MessageGatewayMac() = delete;
  // "--pipename=" with a new GUID (also the gateway's pipe name), "--locale=" and, only when
  // the parent has the option "test", "--test=" with its value.
  static void buildChildArguments(MessageGateway& gateway, std::vector<std::string>& arguments);
  // Asks for rights once, then starts the child through the helper tool or, when that path
  // fails, directly with those rights; true when the child was started.
  static bool elevateAndLaunchProcessFallback(MessageGateway& gateway);
  static bool blessHelperTool();
  // The executable started as the child: this process's own unless a test sets another.
  static std::string executableOverride;
};

}  // namespace install
