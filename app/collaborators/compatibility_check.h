// The product compatibility check (hardware summary, compatibility script).
// The real one lives above this library and is installed through CollaboratorFactories;
// the operations default to "the latest version fits".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The requirement a compatibility check found failing.
struct CompatibilityFailure {
  int32_t index = -1;                // index of the failed requirement; -1 when none is named
  std::vector<std::string> failed;   // the failed requirement texts
};

class CompatibilityCheck {
 public:
  virtual ~CompatibilityCheck() = default;
  // With onThread, joins a running hardware-summary thread and starts a new one (true when
  // started); without, builds the summary on the calling thread.
  virtual bool fetchHardwareSummary(bool /*onThread*/) { return false; }
  // Which version of the requested product fits the machine: 0 the latest, 1 none, 2 only an
  // older one, 3 the latest with limitations, 4 an older one with limitations. Fills the
  // failure record, the minimum OS text and the values to report.
  virtual int32_t checkProductCompatibility(CompatibilityFailure& /*failure*/, std::string& /*minOS*/,
                                            std::map<std::string, std::string>& /*vodParams*/,
                                            std::map<std::string, std::string>& /*analyticsFields*/) {
    return 0;
  }
};
