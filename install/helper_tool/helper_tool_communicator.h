// The client of the privileged helper tool: blesses (installs and starts) the tool, keeps one
// connection to it and sends it action requests; "createProcess" runs a program as root.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/collaborators/helper_tool_communicator.h"
#include "install/helper_tool/authorization.h"

namespace ZUVUUtils {
class Mutex;
}

namespace install {

// Request statuses of the senders.
enum HelperToolStatus : int32_t {
  kHelperNoConnection = 0,  // no connection to the tool could be made
  kHelperCallFailed = 1,    // the connection failed during the call; it is dropped
  kHelperNotSuccess = 2,    // the reply did not parse or its result was not "Success"
  kHelperTimedOut = 3,      // no reply within the time-out
  kHelperSuccess = 4,       // the reply's result is exactly "Success"
};

using PathPairs = std::vector<std::pair<std::string, std::string>>;  // (source, destination)

class HelperToolCommunicator {
 public:
  static HelperToolCommunicator& getInstance();
  ~HelperToolCommunicator();
  HelperToolCommunicator(const HelperToolCommunicator&) = delete;
  HelperToolCommunicator& operator=(const HelperToolCommunicator&) = delete;

  // The "createProcess" request text (an XML declaration and the elements on one line).
  static std::string buildCreateProcessXml(const std::string& processPath, const std::vector<std::string>& arguments,
                                           bool waitForFinish, const PathPairs& files, const PathPairs& folders);

  int32_t launchProcessViaHelperTool(const std::string& processPath, const std::vector<std::string>& arguments,
                                     bool waitForFinish, std::string& reply, const PathPairs& files,
                                     const PathPairs& folders);
  // Sends one action to the tool named serviceName and waits for its reply (60 s, or without
  // limit when the action's waitForFinish is "true"); a HelperToolStatus.
  int32_t sendMessageToHelperTool(const std::string& actionXml, std::string& reply, const std::string& serviceName);
  void connectToHelperTool(const std::string& serviceName);
  // Installs the tool from the installer's bundle and starts it, with the rights held: six
  // attempts as root, one through the prompt, whose dismissal or refusal is kept in ref.
  bool blessHelper(AuthorizationRef& ref);
  bool isXPCSupported();
  // The rights of one launch: held at once as root; otherwise the prompt comes with the
  // first elevated step that needs it. An authorisation status.
  int32_t getAuthorizationRef(AuthorizationRef& ref);
  // Runs the installed family installer with "--mode=blessHelper" through the tool.
  int32_t reBlessHelperToolUsingBOSK();

  // Drops the connection (tests; the next request reconnects).
  void disconnect();
  // Test seams: where the socket of a service lives, and the tool that blessing installs.
  std::string socketPathOverride;
  std::string toolPathOverride;

 private:
  HelperToolCommunicator();
  struct Pending;
  struct Connection;
  std::unique_ptr<ZUVUUtils::Mutex> helperToolLock_;
  std::mutex connectionMutex_;  // guards connection_ against the reader's drop
  std::shared_ptr<Connection> connection_;
};

// The registry's object: hands the calls to the process-wide instance.
class HelperToolCommunicatorHandle : public ::HelperToolCommunicator {
 public:
  int32_t reBlessHelperToolUsingBOSK() override;
};

}  // namespace install
