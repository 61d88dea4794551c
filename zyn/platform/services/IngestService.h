// The SDK telemetry service as the component factory starts and stops it. The telemetry service
// sits above this library and installs its entry points here; until it does, the calls go to
// nobody. Tests install recording entry points.
#pragma once

#include <functional>
#include <string>

namespace orvix::zyn {

struct IngestServiceHooks {
  std::function<void()> init;
  std::function<void()> shutdown;
  // Takes the user-profile JSON text of a profile result.
  std::function<void(const std::string&)> setUserProfile;
};

// Replaces the entry points (empty members: that call does nothing). Returns the previous ones.
IngestServiceHooks SetIngestServiceHooks(IngestServiceHooks hooks);

void InitIngestService();
void ShutdownIngestService();
void SetIngestUserProfileInfo(const std::string& userProfile);

}  // namespace orvix::zyn
