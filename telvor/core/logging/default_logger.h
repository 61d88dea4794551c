// The SDK's own logger: writes each line to rotating files in the per-user log folder and, on
// its serial queue, purges the folder by file age ("Expire") and by folder size ("Overflow").
// Writing works whether or not the logger is started; purging only while it is started.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "telvor/core/logging/formatted_logger.h"
#include "telvor/core/logging/log_file.h"
#include "telvor/core/task/serial_queue.h"

namespace telvor {

class DefaultLogger : public FormattedLogger {
 public:
  // Called after a purge with the reason, the number of files deleted and the folder size
  // measured before the purge.
  using PurgeCallback = std::function<void(const std::string& reason, uint64_t count, uint64_t size)>;

  static constexpr const char* kDefaultPrefix = "telvor";
  static constexpr uint64_t kDefaultRotationSize = 104857600;
  static constexpr uint64_t kDefaultFolderSize = 1073741824;
  static constexpr uint64_t kDefaultRetentionPeriod = 7776000000;  // milliseconds

  static std::unique_ptr<DefaultLogger> create(int level, PurgeCallback purgeCallback);

  // Creates the log folder; opens no file and purges nothing yet.
  DefaultLogger(int level, PurgeCallback purgeCallback);
  ~DefaultLogger() override;

  // Takes effect on the serial queue: the prefix and rotation size at the next rotation, the
  // limits at the next purge. A prefix that is not one plain file-name component of
  // [A-Za-z0-9._-] is replaced by "telvor", with a warning.
  void setLogFileParams(const FileParams& params) override;
  // Allows purges and queues one.
  void start() override;
  // Stops purging (waiting for a running purge); lines are still written.
  void stop() override;

 protected:
  void write(int level, const char* module, const std::string& line) override;

 private:
  void queuePurgeTask();
  void purgeLogs();

  SerialQueue queue_;
  std::atomic<bool> stopped_{true};
  std::mutex mutex_;
  PurgeCallback purgeCallback_;
  FileParams params_;
  LogFile file_;
};

}  // namespace telvor
