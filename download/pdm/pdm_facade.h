// The download manager's facade: create, initialise and run one operation per instance, poll
// its status and error records, and destroy it.
#pragma once

#include <cstdint>

#include "download/pdm/pdm_records.h"

namespace orvix::PackageDownloadManager {

class PdmInstance;

// Stores a new instance in *handle.
void createPdmInstance(PdmInstance** handle);
// Validates the block's parameters and copies both records: PDM_OK or PDM_INVALID_PARAMS.
int32_t initPdmInstance(PdmInstance** handle, const PdmInitBlock* block);
// Starts the operation: PDM_OK, PDM_RUN_REFUSED, PDM_NOT_INITIALISED or PDM_RUN_FAILED.
int32_t runPdmInstance(PdmInstance** handle);
// Copies the instance's status record into *status.
void getPdmStatus(PdmInstance** handle, PdmStatus* status);
// Copies the instance's error record into *error; 0.
int32_t getPdmErrorInfo(PdmInstance** handle, PdmErrorInfo* error);
// Cancels, waits for and destroys the instance; *handle becomes null (a null one stays null).
void destroyPdmInstance(PdmInstance** handle);

}  // namespace orvix::PackageDownloadManager
