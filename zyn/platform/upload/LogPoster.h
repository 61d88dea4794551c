// The recurring upload of the SDK's rotated log files to the maker's log-upload service. One task
// ("RecurringLogPosting") wakes at a frequent deadline (every 30 minutes; the first 5 s after start)
// and at a periodic one (the configured interval, 24 hours by default), prunes old copies, and
// posts the unsent copies of the running version once enough text has gathered. A copy the
// service accepted is renamed to end in "-x.log" and never sent again; the live log is never sent.
// It holds the controller's log-posting fields until the controller takes them over.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zyn/platform/http/HttpRestData.h"
#include "zyn/platform/upload/LogUploadServices.h"

namespace orvix::zyn {

class LogPoster {
 public:
  // The run state that stops the task.
  static constexpr int32_t kRunStateStopping = 3;

  // Without services the plain ones stand in, and nothing is sent.
  explicit LogPoster(std::shared_ptr<LogUploadServices> services = nullptr);
  // Stops the task first.
  virtual ~LogPoster();
  LogPoster(const LogPoster&) = delete;
  LogPoster& operator=(const LogPoster&) = delete;

  // Starts the task.
  void Start();
  // Sets the run state to stopping, moves the frequent deadline to now under the log-posting lock,
  // wakes the task and waits for its end. A post under way runs to its next run-state test.
  void Stop();

  // The task body: reads the upload settings, then posts at each deadline until stopping.
  void RunRecurringLogPosting();
  // One post with threshold `thresholdKb`. False only when stopping was seen after the work began.
  virtual bool PostLogFiles(uint64_t thresholdKb, uint64_t perFileLimitKb, uint64_t copyLimit);
  // POSTs `body` with the bearer token; the request status (16 when no request could be built).
  int32_t UploadLogFile(const std::string& body, const std::string& accessToken,
                        internal::HttpRestResponseData& response);

  // Rotated copies of this application (any version) / of the running version, sent or not, from the
  // SDK log folder and the user log folder, oldest first; empty before the SDK is configured.
  std::vector<std::string> CollectSdkLogFiles() const;
  std::vector<std::string> CollectAppLogFiles() const;
  // Oldest first by the time stamp after the first blank of each file name.
  static bool CompareLogFiles(const std::string& a, const std::string& b);
  static bool IsRenamedLogFile(const std::string& path);
  // "<name> <stamp>.log" becomes "<name> <stamp>-x.log" on disk and in `path`.
  static bool RenameLogFileForUpload(std::string& path);

  uint64_t GetMinUploadSize() const { return minUploadSize_.load(); }
  uint64_t GetMaxUploadSize() const { return maxUploadSize_.load(); }
  uint64_t GetUploadInterval() const { return uploadInterval_.load(); }
  bool GetUploadOnSessionStart() const { return uploadOnSessionStart_.load(); }
  int32_t GetRunState() const { return runState_.load(); }

 private:
  void ReadUploadSettings();
  bool Stopping() const { return runState_.load() == kRunStateStopping; }

  std::mutex logPostingMutex_;
  std::condition_variable logPostingWakeUp_;
  std::chrono::steady_clock::time_point frequentDeadline_;
  std::chrono::steady_clock::time_point periodicDeadline_;
  std::atomic<uint64_t> frequentInterval_{1800000};  // ms
  std::atomic<uint64_t> uploadInterval_{86400000};   // ms
  std::atomic<uint64_t> minUploadSize_{500};         // KB
  std::atomic<uint64_t> maxUploadSize_{1000};        // KB
  std::atomic<bool> uploadOnSessionStart_{true};
  std::atomic<int32_t> runState_{0};
  std::shared_ptr<LogUploadServices> services_;
  std::future<void> task_;
};

}  // namespace orvix::zyn
