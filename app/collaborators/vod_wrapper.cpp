/*
 * Keeps one process-wide VODWrapper under a mutex: getInstance builds it on first use through the
 * CollaboratorFactories factory, destroyInstance takes it out, and statusNames returns the
 * installer's error-code names.
 */
#include "app/collaborators/vod_wrapper.h"

#include <memory>
#include <mutex>

#include "app/collaborators/collaborator_factories.h"
#include "app/workflow/installer_error_code.h"

namespace {
std::mutex gVodMutex;
std::unique_ptr<VODWrapper> gVod;
}  // namespace

VODWrapper* VODWrapper::getInstance() {
  std::lock_guard<std::mutex> lock(gVodMutex);
  if (!gVod) gVod = app::create(&app::CollaboratorFactories::vodWrapper);
  return gVod.get();
}

void VODWrapper::destroyInstance() {
  std::unique_ptr<VODWrapper> old;
  {
    std::lock_guard<std::mutex> lock(gVodMutex);
    // Moved out under the lock, so the old channel is deleted only after the lock is released.
    old = std::move(gVod);
  }
}

const std::map<int32_t, std::string>& VODWrapper::statusNames() const { return installerStatusNames(); }
