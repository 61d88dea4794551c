// Executes one state of a download operation per step of its manager thread: downloads,
// manifest and validation parsing, the skip of a valid file, overlapped extraction, the
// signature check and the asset's execution, each ending in the common done step.
#pragma once

#include <cstdint>

namespace orvix::PackageDownloadManager {

class PdmInstance;

class WorkflowManagerBase {
 public:
  virtual ~WorkflowManagerBase() = default;
  virtual void execute(int32_t, PdmInstance*) {}
};

class PDMWorkflowManager : public WorkflowManagerBase {
 public:
  // Runs the handler of stateId for the instance (a warning for an unknown id).
  void execute(int32_t stateId, PdmInstance* instance) override;
  // Finishing work of the state being executed, then the position moves on by one.
  void done();

 private:
  void download(int32_t stateId);
  void parseManifest();
  void parseValidation();
  void checkAssetDownloaded();
  void startExtraction();
  void waitForExtraction();
  void validateSignature();
  void executeAsset();
  void configureDownload(int32_t stateId);

  int32_t state_ = -1;
  PdmInstance* instance_ = nullptr;
};

}  // namespace orvix::PackageDownloadManager
