// The workflow records that arrive from the other process: the packet payload (Base64 of the
// record's image) taken over by the workflow manager, and the raw images read directly; the
// receiver then names the state and screen it was given and writes the record back out.
#include <cstring>
#include <string>

#include "app/workflow/workflow_data.h"
#include "app/workflow/workflow_manager.h"
#include "fuzz/fuzz_support.h"

namespace {

void useRecord(WorkflowManager& manager, const WorkflowData& data) {
  manager.stateName(data.state);
  manager.screenName(data.screen);
  manager.hasStateHandler(data.state);
  workflowText(data.errorCodeText);
  workflowText(data.errorDescription);
  const std::string image = workflowDataToImage(data);
  WorkflowData again;
  if (!workflowDataFromImage(image, again) || !isWorkflowDataUnchanged(again, data)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  static WorkflowManager manager;
  const std::string input = fuzz::text(data, size);
  // A packet's payload is its text up to the first NUL.
  const std::string payload = input.substr(0, std::strlen(input.c_str()));
  if (manager.applyWorkflowDataFromOtherProcess(payload)) useRecord(manager, manager.getWorkflowData());
  manager.applyProgressDataFromOtherProcess(payload);

  WorkflowData raw;
  if (workflowDataFromImage(input, raw)) useRecord(manager, raw);
  ProgressData progress, again;
  if (progressDataFromImage(input, progress) &&
      (!progressDataFromImage(progressDataToImage(progress), again) || !(again == progress)))
    std::abort();
  return 0;
}
