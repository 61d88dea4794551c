#include "download/engine/interface/engine_log_file.h"

#include <memory>
#include <mutex>

#include "download/engine/file/engine_file_utils.h"
#include "download/engine/log/engine_log.h"
#include "foundation/log/log_folder_permissions.h"
#include "foundation/log/log_target_default.h"
#include "foundation/log/log_target_registry.h"
#include "foundation/log/logger.h"

namespace zure {
namespace {

constexpr const char* kEngineLogName = "Zure";
constexpr const char* kEngineLogFile = "DLM.log";

struct EngineLog {
  std::mutex lock;
  std::unique_ptr<zuvu::LogTargetDefault> target;
  std::unique_ptr<zuvu::Logger> logger;
};

EngineLog& engineLogState() {
  static EngineLog* state = new EngineLog;
  return *state;
}

}  // namespace

std::string engineLogFolder() {
  std::string home;
  getConsoleUserHomeDirectory(home);
  return home + "/Library/Logs" + zuvu::kInstallerLogSubfolder + "/OrvixDownload";
}

bool openEngineLog() {
  EngineLog& state = engineLogState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.logger) return true;
  std::string home;
  getConsoleUserHomeDirectory(home);
  const std::string logs = home + "/Library/Logs";
  const std::string folder = engineLogFolder();
  // One walk from the home: never made or changed through a link planted on the way, which the
  // log target then refuses too, and the engine runs without its log file.
  int code = 0;
  const bool made = createDirectory(folder, code);
  // The shared folders belong to the console user and only the owner may write.
  zuvu::secureInstallerLogFolders(logs);
  if (made) zuvu::secureLogFolder(folder);

  auto target = std::make_unique<zuvu::LogTargetDefault>(kEngineLogName);
  target->setLogLocation(kEngineLogFile, folder.c_str());
  target->setLogLevel(zuvu::LOG_LEVEL_INFO);
  if (!zuvu::LogTargetRegistry::instance().addTarget(target.get())) return false;
  state.target = std::move(target);
  state.logger = std::make_unique<zuvu::Logger>(kEngineLogName);
  setEngineLogger(state.logger.get());
  return true;
}

void closeEngineLog() {
  EngineLog& state = engineLogState();
  std::lock_guard<std::mutex> guard(state.lock);
  setEngineLogger(nullptr);
  if (state.target) zuvu::LogTargetRegistry::instance().removeTarget(state.target.get());
  state.target.reset();
  state.logger.reset();
}

}  // namespace zure
