/*
 * Holds the process's single BraktExecInterface runner behind a mutex. getInstance makes the plain
 * runner on first use, and setInstance swaps in another. The plain methods only write a debug
 * trace and return false.
 */
#include "app/collaborators/brakt_exec_interface.h"

#include <mutex>

#include "app/context/app_log.h"

namespace {
std::mutex gRunnerMutex;
std::unique_ptr<BraktExecInterface> gRunner;
constexpr const char* kModule = "BraktExecInterface";
}  // namespace

BraktExecInterface* BraktExecInterface::getInstance() {
  std::lock_guard<std::mutex> lock(gRunnerMutex);
  if (!gRunner) gRunner = std::make_unique<BraktExecInterface>();
  return gRunner.get();
}

void BraktExecInterface::setInstance(std::unique_ptr<BraktExecInterface> runner) {
  std::lock_guard<std::mutex> lock(gRunnerMutex);
  // Move assignment deletes the previous runner, so pointers handed out by earlier getInstance
  // calls no longer point to a live object.
  gRunner = std::move(runner);
}

bool BraktExecInterface::isAppAlreadyInstalled(const std::string& productCode) {
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "%s: no implementation installed, isAppAlreadyInstalled(%s) does nothing",
         kModule, productCode.c_str());
  return false;
}

bool BraktExecInterface::launchApp(const std::string& productCode) {
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "%s: no implementation installed, launchApp(%s) does nothing", kModule,
         productCode.c_str());
  return false;
}
