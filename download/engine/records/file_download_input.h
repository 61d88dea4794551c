// The description of one file to download: the argument of initFileDownloader.
#pragma once

#include <string>

#include "download/engine/settings/download_preferences.h"

namespace zure {

struct FileDownloadInput {
  std::string serverFullPath;             // URL of the file; mandatory
  std::string serverFullPathForHeadCall;  // when set, HEAD requests use this URL's path
  std::string targetFolder;               // folder of the downloaded file
  std::string targetFileName;             // final name; empty: the URL's last path component
  std::string userAgent;                  // empty means "Lumora"
  std::string referer;                    // empty means "Orvix.referer"; sent nowhere
  DownloadPreferences preferences;
  bool adaptiveThreadCount = true;        // false: all threads active from the start
  bool resumable = true;                  // keep the resume meta file and resume from it
};

}  // namespace zure
