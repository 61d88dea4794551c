// The application-information XML of the package service, as the later install steps need
// it: the bootstrapper package's version and manifest address, the desktop application's
// element, version and platform, and the total size of every package.
#pragma once

#include <cstdint>
#include <string>

// Results of OluApplication::parseApplicationInfoXML.
enum OluApplicationParseResult : int {
  kOluParseOk = 0,                  // read
  kOluParseFailed = 1,              // unreadable, incomplete, or for another platform
  kOluParseBadApplicationCount = 2,  // not two or three application elements
};

// The platform this installer asks the package service for: "macarm64" when the process runs
// translated on Apple silicon, else "osx10".
std::string getPlatformName();

class OluApplication {
 public:
  // Reads the downloaded document at path; an OluApplicationParseResult. What was read before
  // a failure stays; totalAssetSize only grows.
  int parseApplicationInfoXML(const std::string& path);
  // Reads the desktop application's version and platform from a local application file;
  // false when the file cannot be loaded.
  bool parseApplicationInfoXMLFromPath(const std::string& path);

  std::string bootstrapperVersion;
  std::string bootstrapperManifestUrl;  // made absolute with the secure CDN base
  std::string applicationXml;           // the desktop application's element with the CDN and manifest address
  std::string applicationVersion;
  std::string platform;
  int64_t totalAssetSize = 0;
};
