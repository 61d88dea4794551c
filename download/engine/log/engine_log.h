// The download engine's log: every engine line goes through here, with an empty error tag.
#pragma once

#include "foundation/log/log_levels.h"
#include "foundation/log/logger.h"

namespace zure {

// Writes one line at `level` (zuvu::LOG_LEVEL_*) to the engine logger when one is installed,
// else to the process-wide log sink under the module "Zure".
void engineLog(int level, const char* format, ...) ZUVU_PRINTF(2, 3);

// Installs the logger that engine lines go to (not owned); null returns to the log sink.
void setEngineLogger(zuvu::Logger* logger);
zuvu::Logger* engineLogger();

}  // namespace zure
