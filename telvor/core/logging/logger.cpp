#include "telvor/core/logging/logger.h"

#include <atomic>

#include "telvor/core/logging/log.h"

namespace telvor {
namespace {

std::unique_ptr<Logger> gLogger;
// What statements read: the logger in gLogger, published whole before anyone can see it.
std::atomic<Logger*> gCurrent{nullptr};

// The logger left installed is removed at process exit the way resetLogger removes it, so that
// lines its parts write while they are destroyed no longer reach it.
struct RemoveAtExit {
  ~RemoveAtExit() { resetLogger(); }
} gRemoveAtExit;

}  // namespace

void Logger::setLogFileParams(const FileParams&) {}
void Logger::start() {}
void Logger::stop() {}

std::unique_ptr<Logger>* globalLogger() { return &gLogger; }

void setLogger(std::unique_ptr<Logger> logger) {
  if (logger) {
    std::unique_ptr<Logger> previous = std::move(gLogger);
    gLogger = std::move(logger);
    gCurrent.store(gLogger.get(), std::memory_order_release);
    if (previous) previous->stop();
    previous.reset();
    TELVOR_LOG(info, "log", "start logger");
    return;
  }
  if (!gLogger) return;
  TELVOR_LOG(info, "log", "stop logger");
  gLogger->stop();
  gCurrent.store(nullptr, std::memory_order_release);
  std::unique_ptr<Logger> removed = std::move(gLogger);
}

void resetLogger() { setLogger(nullptr); }

void setLoggerIfUnset(std::unique_ptr<Logger>& logger) {
  if (!gLogger && logger) setLogger(std::move(logger));
}

void startGlobalLogger() {
  if (gLogger) gLogger->start();
}

namespace detail {

Logger* currentLogger() noexcept { return gCurrent.load(std::memory_order_acquire); }

void logMessage(int level, const char* module, const char* function, const char* file, int line,
                const std::string& message) noexcept {
  try {
    if (Logger* logger = loggerFor(level)) {
      std::ostringstream stream;
      stream << message;
      logger->log(level, module, function, baseName(file), line, stream);
    }
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace telvor
