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
  // Starts the child through the helper tool or, when that path fails, directly through the
  // rights prompt. The user is asked at most once for the blessing and once for the direct
  // start; a prompt dismissed or refused ends the launch at once. True when the child started.
  static bool elevateAndLaunchProcessFallback(MessageGateway& gateway);
  static bool blessHelperTool();
  // The executable started as the child: this process's own unless a test sets another.
  static std::string executableOverride;
};

}  // namespace install
