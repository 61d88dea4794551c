// The client of the privileged helper tool, as the hand-over states use it. The real one
// lives above this library and is installed through CollaboratorFactories.
#pragma once

#include <cstdint>

// Results of HelperToolCommunicator::reBlessHelperToolUsingBOSK.
enum ReBlessResult : int32_t {
  kReBlessHelperUnavailable = 2,  // the privileged helper tool is not available
  kReBlessDone = 4,               // the installer ran "--mode=blessHelper" through the helper tool
};

class HelperToolCommunicator {
 public:
  virtual ~HelperToolCommunicator() = default;
  // Re-blesses the privileged helper tool by running this installer through it (ReBlessResult).
  virtual int32_t reBlessHelperToolUsingBOSK() { return kReBlessHelperUnavailable; }
};
