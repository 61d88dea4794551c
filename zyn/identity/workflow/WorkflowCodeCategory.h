// Workflow codes: the failures a user should see during sign-in (browser navigation, server,
// offline, proxy), as error codes of their own category. Their message texts double as the
// workflow ids the controller compares a recorded workflow answer with.
#pragma once

#include <string>
#include <system_error>

namespace orvix::zyncontroller {

class WorkflowCodeCategory : public std::error_category {
 public:
  constexpr WorkflowCodeCategory() noexcept = default;
  // "WorkflowCode".
  const char* name() const noexcept override;
  // The code's workflow id; "UNSUPPORTED" for a value without one, negative values included.
  std::string message(int value) const override;
};

// The code `value` in the one process-wide workflow-code category.
std::error_code MakeWorkflowErrorCode(int value) noexcept;

}  // namespace orvix::zyncontroller
