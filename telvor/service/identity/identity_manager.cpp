#include "telvor/service/identity/identity_manager.h"

#include "telvor/core/logging/log.h"

namespace telvor {
namespace {
constexpr const char* kModule = "identitymanager";
}  // namespace

IdentityManager::IdentityManager() { TELVOR_LOG(trace, kModule, "In IdentityManager"); }

IdentityManager::~IdentityManager() { TELVOR_LOG(trace, kModule, "In ~IdentityManager"); }

void IdentityManager::setEnvironment(Environment value) {
  std::lock_guard<std::mutex> lock(mutex);
  if (environmentSet) return;
  environment = value;
  environmentSet = true;
}

bool IdentityManager::isEnvironmentSet() const {
  std::lock_guard<std::mutex> lock(mutex);
  return environmentSet;
}

bool IdentityManager::hasAccessToken() const {
  std::lock_guard<std::mutex> lock(mutex);
  return !accessToken.empty();
}

}  // namespace telvor
