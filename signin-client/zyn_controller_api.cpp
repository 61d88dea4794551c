/*
 * Holds one process-wide controller factory behind a mutex. createZynController copies it under
 * the lock and calls it unlocked, falling back to the SDK adapter when none is installed.
 */
#include "signin-client/zyn_controller_api.h"

#include <mutex>

namespace {

std::mutex gFactoryMutex;
ZynControllerFactory gFactory;

}  // namespace

std::unique_ptr<ZynControllerApi> createZynController(const orvix::zyn::ZynAppLibConfig& config) {
  ZynControllerFactory factory;
  {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    factory = gFactory;
  }
  return factory ? factory(config) : makeSdkZynController(config);
}

void setZynControllerFactory(ZynControllerFactory factory) {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  gFactory = std::move(factory);
}
