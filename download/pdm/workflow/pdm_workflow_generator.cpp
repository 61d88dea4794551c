/*
 * Builds a table from operation type to its fixed order of workflow states. On generate, it copies
 * the row for the instance's operation type into the sequence that the base class exposes. The
 * constructor fills the table once, and after that it is only read.
 */
#include "download/pdm/workflow/pdm_workflow_generator.h"

#include "download/pdm/pdm_instance.h"

namespace orvix::PackageDownloadManager {

PDMWorkflowGenerator::PDMWorkflowGenerator() {
  sequences_[PDM_OPERATION_PACKAGE] = {DOWNLOAD_ASSET_MANIFEST, PARSE_ASSET_MANIFEST, DOWNLOAD_ASSET_VALIDATION,
                                       PARSE_ASSET_VALIDATION,  DOWNLOAD_ASSET,       EXECUTE_ASSET,
                                       END};
  sequences_[PDM_OPERATION_SINGLE_FILE] = {DOWNLOAD_ASSET, VALIDATE_ASSET_SIGNATURE, END};
  // Package data starts at parsing because its manifest arrives as a string rather than as a
  // download. It also adds the check that skips a file which is already valid.
  sequences_[PDM_OPERATION_PACKAGE_DATA] = {PARSE_ASSET_MANIFEST, DOWNLOAD_ASSET_VALIDATION, PARSE_ASSET_VALIDATION,
                                            CHECK_ASSET_DOWNLOADED, DOWNLOAD_ASSET,           EXECUTE_ASSET,
                                            END};
  sequences_[PDM_OPERATION_OVERLAPPED_EXTRACT] = {
      PARSE_ASSET_MANIFEST, DOWNLOAD_ASSET_VALIDATION, PARSE_ASSET_VALIDATION, CHECK_ASSET_DOWNLOADED,
      START_OVERLAPPED_EXTRACTION, DOWNLOAD_ASSET, WAIT_FOR_EXTRACTION, EXECUTE_ASSET, END};
}

std::vector<int32_t> PDMWorkflowGenerator::sequenceOf(int32_t operationType) const {
  auto found = sequences_.find(operationType);
  // A lookup with find rather than operator[] keeps an unknown type from inserting an empty row
  // into the const table.
  return found == sequences_.end() ? std::vector<int32_t>() : found->second;
}

bool PDMWorkflowGenerator::generate(PdmInstance* instance) {
  if (!WorkflowGeneratorBase::generate(instance)) return false;
  // An unknown operation type still returns true, with an empty sequence.
  sequence_ = sequenceOf(instance->params.operationType);
  return true;
}

}  // namespace orvix::PackageDownloadManager
