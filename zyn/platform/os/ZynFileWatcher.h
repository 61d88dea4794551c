// Reports changes of one file, and of the status and feature-flag notification files beside it,
// to a callback with the changed file's content. The watch loop blocks the thread that runs it
// until another thread stops it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zyn/platform/files/UniqueFd.h"

namespace orvix::zyn::internal {

// The handle through which another thread ends the watch loop: an event descriptor the loop
// waits on beside its file events. Made anew at each start of the loop.
struct ZynPlatformData {
  UniqueFd wakeFd;
};

class ZynFileWatcher {
 public:
  enum ZynFileWatcher_Status : int {
    FILE_CHANGED = 0,  // a change was seen (and, for the content callback, the file was read)
    WATCH_FAILED = 1,  // the file events could not be watched
    READ_FAILED = 2,   // the changed file could not be read
  };
  using Callback = std::function<void(ZynFileWatcher_Status, std::string&)>;

  ZynFileWatcher(const std::string& filePath, Callback contentCallback);
  // Stops a running loop; does not wait for it to return.
  ~ZynFileWatcher();
  ZynFileWatcher(const ZynFileWatcher&) = delete;
  ZynFileWatcher& operator=(const ZynFileWatcher&) = delete;

  // Watches the folder of the file until stopped; calls ReportChange for each relevant event.
  void RunWatchLoop();
  // Ends a running loop at once; nothing when none runs.
  void StopWatchLoop();
  // Ends a running loop, and makes every later start of the loop return at once without a report:
  // an owner that stops before its thread reached the loop still gets that thread back.
  void CancelWatchLoop();
  // Reads the changed file (`path`, or the watched file when empty) and calls the content
  // callback; other statuses are passed on with an empty text.
  void ReportChange(int status, const std::string& path);

 private:
  std::string filePath_;
  Callback statusCallback_;
  Callback contentCallback_;
  bool deliverContent_ = true;
  bool watchLoopRunning_ = false;
  bool cancelled_ = false;
  std::mutex mutex_;
  std::shared_ptr<ZynPlatformData> platformData_;
};

}  // namespace orvix::zyn::internal
