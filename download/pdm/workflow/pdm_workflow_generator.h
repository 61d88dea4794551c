// The fixed state sequences of the download operations, per operation type.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace orvix::PackageDownloadManager {

class PdmInstance;

// The states of a download operation.
enum PdmWorkflowState : int32_t {
  DOWNLOAD_ASSET_MANIFEST = 0,      // download "manifest.xml"
  PARSE_ASSET_MANIFEST = 1,         // parse it and create the asset
  DOWNLOAD_ASSET_VALIDATION = 2,    // download "validation.xml" unless inline
  PARSE_ASSET_VALIDATION = 3,       // create the segment validator, check the size
  CHECK_ASSET_DOWNLOADED = 4,       // skip the download of an already valid file
  START_OVERLAPPED_EXTRACTION = 5,  // start the extraction manager
  DOWNLOAD_ASSET = 6,               // download the asset or single file
  WAIT_FOR_EXTRACTION = 7,          // wait for the overlapped extraction
  VALIDATE_ASSET_SIGNATURE = 8,     // check the file's code signature
  EXECUTE_ASSET = 9,                // run the asset's actions
  END = 10,                         // past the end
};

class WorkflowGeneratorBase {
 public:
  virtual ~WorkflowGeneratorBase() = default;
  // True when the instance is present.
  virtual bool generate(PdmInstance* instance) { return instance != nullptr; }
  const std::vector<int32_t>& sequence() const { return sequence_; }

 protected:
  std::vector<int32_t> sequence_;
};

class PDMWorkflowGenerator : public WorkflowGeneratorBase {
 public:
  PDMWorkflowGenerator();
  // Chooses the sequence of the instance's operation type; an unknown type gets none.
  bool generate(PdmInstance* instance) override;
  // The sequence of a type (empty for an unknown type).
  std::vector<int32_t> sequenceOf(int32_t operationType) const;

 private:
  std::map<int32_t, std::vector<int32_t>> sequences_;
};

}  // namespace orvix::PackageDownloadManager
