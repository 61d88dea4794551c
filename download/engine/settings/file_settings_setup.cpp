/*
 * Fills one file's settings from the client's input and then sets up its HTTP session with the
 * accepted preferences, stopping at the first step that fails.
 */
#include "download/engine/settings/file_settings_setup.h"

#include "download/engine/log/engine_log.h"
#include "download/engine/net/http_session.h"
#include "download/engine/records/dle_error_info.h"
#include "download/engine/records/file_download_input.h"
#include "download/engine/settings/file_download_settings.h"

namespace zure {

bool initializeFileSettings(const FileDownloadInput& input, FileDownloadSettings& settings, HttpSession& session,
                            DleErrorInfo& fileError) {
  // A refused input gets a retryable invalid-argument error here, and the session is never
  // touched.
  if (!settings.initialize(input)) {
    fileError.errorType = DLE_ERROR_INVALID_ARGUMENT;
    fileError.userRetryable = true;
    fileError.message = "Input parameter structure contains invalid values as preference";
    engineLog(zuvu::LOG_LEVEL_WARN, "failed to init the pref of Zure");
    return false;
  }
  // The session writes its own error into fileError.
  if (!session.initialize(&settings.preferences, fileError)) {
    engineLog(zuvu::LOG_LEVEL_WARN, "failed to init the http session");
    return false;
  }
  return true;
}

}  // namespace zure
