// The sign-in SDK's web-workflow descriptor and workflow answer on hostile text: read, and a
// descriptor that reads is written back and read again.
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zyn/identity/workflow/WorkflowCodeUtils.h"
#include "zyn/identity/workflow/WorkflowEntity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  const std::string text = fuzz::text(data, size);

  bool ok = true;
  if (auto entity = orvix::zyn::internal::WorkflowEntity::Parse(text, ok); entity && ok) {
    entity->HasInitialAuth();
    std::string written;
    if (entity->ToJsonString(written)) {
      bool again = true;
      orvix::zyn::internal::WorkflowEntity::Parse(written, again);
    }
  }

  orvix::zyncontroller::WorkflowResponseInfo info;
  orvix::zyncontroller::WorkflowCodeUtils().ParseWorkflowResponse(info, text);
  return 0;
}
