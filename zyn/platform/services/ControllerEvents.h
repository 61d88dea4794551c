// Profile and workflow telemetry as the SDK controller reports it. The SDK's telemetry sits above
// the controller's lower libraries and installs its sink here when it starts; until then events go
// nowhere. Tests install a recording sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvix::zyn {

// One profile or workflow event. `report` false marks a success that is only counted.
struct ControllerEvent {
  enum Kind : int32_t {
    kProfile = 1,             // a profile answer: status, own status, user profile, response kind
    kWorkflow = 2,            // a workflow step: error code and description
    kWorkflowDescriptor = 3,  // a workflow step with its descriptor text
    kWorkflowProfile = 4,     // a workflow step with the profile answer it led to
    kWorkflowResult = 5,      // one event the application observed while a workflow ran
  };
  Kind kind = kProfile;
  int32_t subCategory = 0;
  int32_t errorCode = 0;
  std::string osErrorCode;
  std::string description;
  std::string workflowText;    // the descriptor, when the kind carries one
  std::string destinationUrl;  // workflow-result events
  int32_t status = 0;          // profile answer's status
  int32_t ownStatus = 0;       // profile answer's own status
  std::string userProfile;     // profile answer's user-profile JSON
  int32_t responseKind = 0;    // profile response kind
  int32_t level = 0;
  bool report = true;
  bool special = false;
};

using ControllerEventSink = std::function<void(const ControllerEvent&)>;

// Replaces the sink (empty: events go nowhere). Returns the previous one.
ControllerEventSink SetControllerEventSink(ControllerEventSink sink);
// Hands one event to the sink. Never fails towards the caller.
void ReportControllerEvent(const ControllerEvent& event);

}  // namespace orvix::zyn
