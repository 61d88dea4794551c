// Runs the download of one file: splits the requested bytes into segments, queues a download
// job per segment still missing (fresh, or continuing from the output file and the resume meta
// file), starts the worker threads and the serializer thread, and supervises from its own
// thread on a 10 ms tick: progress, error recovery with back-off, hang detection, the adaptive
// number of active threads and the end of the download under the final name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download/engine/file/engine_mutex.h"
#include "download/engine/manager/adaptive_thread_count.h"
#include "download/engine/manager/worker_thread_pool.h"

namespace zure {

class DownloadGlobalData;
class IDleIntercept;
class WorkerThread;
struct DleErrorInfo;
struct DownloadPreferences;
struct FileDownloadInput;

// FileDownloadManager::state values.
enum ManagerState : int32_t {
  MANAGER_PAUSE_REQUESTED = 0,  // pause asked; the threads are pausing
  MANAGER_PAUSED = 1,           // paused by the client or by an error
  MANAGER_TERMINATING = 2,      // threads are being stopped
  MANAGER_IDLE = 3,             // constructed, initialised, terminated or stopped
  MANAGER_RUNNING = 4,          // segments are being fetched
  MANAGER_COMPLETE = 5,         // the file is complete under its final name
  MANAGER_RENAME_FAILED = 6,    // the final rename or gunzip failed
  MANAGER_ERROR_STOPPED = 7,    // stopped by a fatal error
};

// Hang detection: a job that received nothing for longer than this is cancelled.
inline constexpr int64_t kHungJobSeconds = 100;
// Cancellations without any data in between after which a dead-connection error is reported.
inline constexpr int32_t kMaxDeadConnections = 100;

class FileDownloadManager : private AdaptiveTarget {
 public:
  FileDownloadManager();
  // Runs the stop steps first.
  ~FileDownloadManager();
  FileDownloadManager(const FileDownloadManager&) = delete;
  FileDownloadManager& operator=(const FileDownloadManager&) = delete;

  // Takes the file's input: 0, 30 when already initialised or not idle, -1 for unusable input.
  int32_t init(const FileDownloadInput& input);
  // Registers a client intercept for event `kind`. Always 0.
  int32_t addIntercept(int32_t kind, IDleIntercept* intercept);
  // HEAD request: 0 with the remote size and whether several streams can be used; -4 when not
  // initialised; -2 when the request failed.
  int32_t getRemoteFileInfo(uint64_t& size, bool& rangeSupport);
  // Accepts new preferences: 0; -4 when not initialised; 20 while running.
  int32_t setPreference(const DownloadPreferences& preferences);
  // Starts the download: 0 started; -4 not initialised; 30 not idle; -1 or -2 the set-up failed
  // (the manager is then uninitialised).
  int32_t runThisThread();
  // Pauses a running download and waits until its threads have paused: 0; -4; 10 not running.
  int32_t pause();
  // Resumes a paused download: 0 (also when not paused); -4; -2 the ETag check failed; -999 the
  // file changed on the server.
  int32_t resume();
  // Stops the threads and closes the file data: 0; -4 when not initialised.
  int32_t terminate();
  // Stops whatever runs and returns to the uninitialised idle state. Always 0.
  int32_t stop();
  // Copies the last error. Always 0.
  int32_t getLastError(DleErrorInfo& error);
  // HEAD request for the file's ETag (empty when the server sends none); false after a failed
  // request, with the error classified into the last error.
  bool fetchETAGValueFromServer(std::string& etag);

  int32_t state() const { return state_.load(); }
  int32_t status() const;

 private:
  // AdaptiveTarget
  int32_t activeThreadCount() override;
  int32_t allowedThreadCount() override;
  bool adaptiveThreadCount() override;
  int32_t waitingWrites() override;
  uint64_t bytesReceived() override;
  void activateNextThread() override;
  void deactivateLastThread() override;
  void reportAdaptiveStatistics(AdaptiveStatistics& statistics) override;

  int32_t freshSegmentSetUp();
  int32_t segmentSetUpFromDisk();
  void stopSteps();
  // Joins the file-download thread of an earlier run, which has left (or is leaving) its loop;
  // nothing when called on that thread itself.
  void joinEndedFileThread();
  void pauseThreads();
  int32_t terminateLocked();
  void fileDownloadThread();
  bool handleErrors();
  void detectHangs();
  void sendProgress();
  void sendStatistics();
  void endOfDownload();
  bool isFileChangedOnServer();
  void setStatus(int32_t status);
  bool waitSliced(int64_t milliseconds);

  std::thread fileThread_;
  std::atomic<bool> initialized_{false};
  EngineMutex lock_;
  // Guards the threads and the file data against a pause, resume or terminate from the
  // file-download thread and from the client at the same time. The file-download thread takes
  // only this lock, never lock_, so the client may join it while holding lock_.
  std::recursive_mutex controlLock_;
  std::atomic<bool> stopRequested_{false};
  int32_t deadConnectionCount_ = 0;
  WorkerThreadPool pool_;
  std::unique_ptr<WorkerThread> serializer_;
  std::unique_ptr<DownloadGlobalData> data_;
  std::atomic<int32_t> state_{MANAGER_IDLE};
  int32_t threadCount_ = 0;
  int64_t startSeconds_ = 0;
  int64_t startMicroseconds_ = 0;
};

}  // namespace zure
