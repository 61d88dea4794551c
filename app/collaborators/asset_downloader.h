// Downloads the application-information XML and packages through the package download
// manager. The real one lives above this library and is installed through
// CollaboratorFactories; the plain one downloads nothing.
#pragma once

#include <string>

class AssetDownloader {
 public:
  virtual ~AssetDownloader() = default;
  // Downloads the application-information XML ("applications.xml" in the run's temporary
  // folder) with its own retries and writes the file's path; when it gives up it has already
  // raised the mapped download error on the workflow and returns false.
  virtual bool downloadApplicationsXml(std::string& /*path*/) { return false; }
  // Downloads the package described at manifestUrl into folder with its own retries; on
  // failure it has already set the installer error and returns false.
  virtual bool downloadAsset(const std::string& /*manifestUrl*/, const std::string& /*folder*/, bool /*flag*/) {
    return false;
  }
};
