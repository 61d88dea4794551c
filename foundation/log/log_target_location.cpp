#include "foundation/log/log_target_base.h"

// Placeholder until the folder utilities land.
namespace zuvu {
void LogTargetBase::setLogLevel(int level) { level_ = level; }
bool LogTargetBase::setLogLocation(const char*, const char*) { return false; }
bool LogTargetBase::userLogFolder(std::string&) { return false; }
}  // namespace zuvu
