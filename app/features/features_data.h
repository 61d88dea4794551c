// The feature-flag data of the feature service. For now only the object the application
// context owns.
#pragma once

#include <string>

class FeaturesData {
 public:
  FeaturesData() = default;
  virtual ~FeaturesData() = default;
  FeaturesData(const FeaturesData&) = delete;
  FeaturesData& operator=(const FeaturesData&) = delete;

  // The log collector is enabled; cleared when the application information names no
  // manifest address for it.
  bool enableLct = false;
  // Manifest address of the log-collector tool.
  std::string lctManifestUrl;
};
