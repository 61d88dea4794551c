// Helpers of the HTTP communicator tests: the settings and session of one file URL, with the
// proxy environment cleared so that requests go straight to the loopback servers.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "download/engine/net/http_communicator.h"
#include "download/engine/net/http_session.h"
#include "download/engine/records/dle_error_info.h"
#include "download/engine/records/file_download_input.h"
#include "download/engine/settings/file_download_settings.h"
#include "download/engine/settings/file_settings_setup.h"

namespace zure::test {

inline void clearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
}

// The settings and session of one download of `url`.
struct Endpoint {
  explicit Endpoint(const std::string& url, const DownloadPreferences& preferences = {}) {
    FileDownloadInput input;
    input.serverFullPath = url;
    input.targetFileName = "file.bin";
    input.preferences = preferences;
    DleErrorInfo error;
    ok = initializeFileSettings(input, settings, session, error);
  }
  bool ok = false;
  FileDownloadSettings settings;
  HttpSession session;
};

// Reads the started body to its end in steps of at most `step` bytes; returns the last result.
inline int32_t readAll(HttpCommunicator& communicator, std::string& body, size_t step, size_t* largestStep = nullptr) {
  std::vector<char> buffer(step);
  for (;;) {
    uint64_t got = 0;
    int32_t result = communicator.downloadRemainingData(buffer.data(), got, step);
    if (largestStep && got > *largestStep) *largestStep = got;
    body.append(buffer.data(), got);
    if (result != HTTP_MORE_DATA_AVAILABLE) return result;
  }
}

}  // namespace zure::test
