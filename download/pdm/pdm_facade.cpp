/*
 * Thin C-style entry points that forward to a PdmInstance through a handle; null handles are
 * answered with an error code or ignored instead of dereferenced.
 */
#include "download/pdm/pdm_facade.h"

#include "download/pdm/pdm_instance.h"

namespace orvix::PackageDownloadManager {

void createPdmInstance(PdmInstance** handle) {
  if (handle) *handle = new PdmInstance();
}

int32_t initPdmInstance(PdmInstance** handle, const PdmInitBlock* block) {
  if (!handle || !*handle || !block) return PDM_INVALID_PARAMS;
  return (*handle)->init(*block);
}

int32_t runPdmInstance(PdmInstance** handle) {
  if (!handle || !*handle) return PDM_NOT_INITIALISED;
  return (*handle)->run();
}

void getPdmStatus(PdmInstance** handle, PdmStatus* status) {
  if (handle && *handle && status) *status = (*handle)->statusCopy();
}

int32_t getPdmErrorInfo(PdmInstance** handle, PdmErrorInfo* error) {
  // The result is 0 even when nothing was copied because an argument was null.
  if (handle && *handle && error) *error = (*handle)->errorCopy();
  return 0;
}

void destroyPdmInstance(PdmInstance** handle) {
  if (!handle || !*handle) return;
  delete *handle;
  *handle = nullptr;
}

}  // namespace orvix::PackageDownloadManager
