// Reading the workflow answer the application recorded for a request (its last workflow-result
// text): the controller compares the answer's id with a workflow code's message and its type
// with the spinner workflow's.
#pragma once

#include <string>

namespace orvix::zyncontroller {

// The fields taken from a workflow answer; empty until filled.
struct WorkflowResponseInfo {
  WorkflowResponseInfo() = default;

  std::string type;
  std::string version;
  std::string id;
  std::string instanceId;
  std::string entryUrl;
  std::string interceptUrl;
  bool chainedWorkflow = false;
};

class WorkflowCodeUtils {
 public:
  // 0 when `answer` is a JSON object read without a non-empty "error" member, 1 otherwise (empty,
  // unparsable, no members, not an object). Fills `info` from the members of the expected JSON
  // type, names compared exactly; others leave their field as it was. Later members still fill
  // `info` after an error member.
  int ParseWorkflowResponse(WorkflowResponseInfo& info, const std::string& answer) const;
};

}  // namespace orvix::zyncontroller
