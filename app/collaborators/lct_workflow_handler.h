// The log collector's workflow.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the interface holds no operation of its own yet.
#pragma once

class LctWorkflowHandler {
 public:
  virtual ~LctWorkflowHandler() = default;
};
