// The set-up of one file's settings and HTTP session from the client's input, with the error
// that the client reads when the input is unusable.
#pragma once

namespace zure {

struct FileDownloadInput;
struct DleErrorInfo;
class FileDownloadSettings;
class HttpSession;

// Returns true if and only if the settings were filled from `input` and the session was set up
// with the accepted preferences; otherwise `fileError` holds type -10 with userRetryable set.
bool initializeFileSettings(const FileDownloadInput& input, FileDownloadSettings& settings, HttpSession& session,
                            DleErrorInfo& fileError);

}  // namespace zure
