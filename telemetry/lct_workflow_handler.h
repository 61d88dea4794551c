// The log collector's workflow in the non-elevated parent: downloads the maker's log collector
// tool, checks its signature, writes the sign-in token file and the tool's configuration,
// runs the tool and waits for it, finds the uploaded archive's name and reports the outcome as
// one analytics event.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "app/collaborators/lct_workflow_handler.h"

class XmlDocument;

namespace telemetry {

// The tool's executable name, and its place below the LCT folder.
inline constexpr const char* kLctToolName = "Zaz Erizodada ruve";
inline constexpr const char* kLctToolRelativePath = "Zaz Erizodada ruve.app/Contents/MacOS/Zaz Erizodada ruve";

// Outcome codes of the steps; 0 is success, any other value the tool's own exit status.
enum LctOutcome : int {
  kLctOk = 0,
  kLctDownloadFailed = 1,      // the package did not download
  kLctToolMissing = 2,         // no executable after the download, or an empty path to launch
  kLctNoCertificateChain = 3,  // the tool's signer chain cannot be read
  kLctNotMaker = 4,            // the chain is not the maker's
  kLctTokenFileFailed = 5,     // "KeyrixToken.tmp" could not be written
  kLctConfigFailed = 6,        // lctConfig.xml could not be built or written, or an empty path to launch
  kLctLaunchFailed = 9,        // the tool could not be started
  kLctNoArchive = 10,          // no uploaded archive name was found
  kLctScreenLeft = 11,         // reported when the user left the log-collection screen first
  kLctFolderFailed = 12,       // the LCT folder could not be made
};

class LctWorkflowHandler : public ::LctWorkflowHandler {
 public:
  LctWorkflowHandler() = default;
  // Unless the outcome was reported, ends the tool this handler launched (only a process whose
  // executable lies in this handler's LCT folder); waits for the worker.
  ~LctWorkflowHandler() override;

  // Starts the workflow in the background for the error code text (the workflow's
  // log-collection error code when empty).
  void startLctWorkflow(const std::string& errorCode) override;
  void downloadLCT() override;
  void performPostLCtWorkflowActions() override;

  // The worker's body: download, configuration, launch, report.
  void downloadLCTandCollectLogs();
  int downloadLCT(std::string& executablePath);
  // folder in, the path of lctConfig.xml out.
  int createLCTConfigFile(std::string& folder);
  bool getLCTConfigXml(const std::string& tokenPath, XmlDocument& document);
  int launchLCTBinary(const std::string& executablePath, const std::string& configPath);
  bool getLCTProcessID();
  int getUploadedLogFileName(std::string& archiveName);
  static bool getLctLogsFolder(std::string& path);
  void performPostLCtWorkflowActions(int code);

  std::string lctFolder() const;
  std::string processId() const;
  // What the process-id thread stores; tests set it.
  void setProcessId(const std::string& pid);
  bool finished() const { return finished_.load(); }
  // Waits for the workers started by startLctWorkflow.
  void joinWorker();

 private:
  // The start's steps on the worker: target code, a new LCT folder in the run's temporary
  // folder temp, the progress screen; false when the folder could not be made (reported).
  bool prepareLctFolder(const std::string& target, const std::string& temp);

  std::atomic<int64_t> startTime_{0};
  mutable std::mutex mutex_;  // over the texts below
  std::string targetErrorCode_;
  std::string processId_;
  std::string lctFolder_;
  std::string tokenPath_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> stopPolling_{false};
  std::atomic<bool> ending_{false};
  std::mutex workerMutex_;  // over worker_
  std::thread worker_;
};

}  // namespace telemetry
