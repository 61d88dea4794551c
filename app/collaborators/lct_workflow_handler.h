// The log collector's workflow.
// The real one lives above this library and is installed through CollaboratorFactories.
#pragma once

#include <string>

class LctWorkflowHandler {
 public:
  virtual ~LctWorkflowHandler() = default;
  // Downloads the log-collector tool from the feature data's lctManifestUrl.
  virtual void downloadLCT() {}
  // Starts the log collection in the background with this text: shows its progress and
  // starts its thread.
  virtual void startLctWorkflow(const std::string& /*text*/) {}
  // Shows that the log collection is complete once it has ended.
  virtual void performPostLCtWorkflowActions() {}
};
