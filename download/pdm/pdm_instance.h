// One download operation behind the facade: keeps the client's parameters, prepares the
// working folder, runs the operation's state sequence on its own manager thread, turns the
// states' progress into one percentage, records failures with their code chain and checks
// the code signature of a downloaded file. Its members are read and written by the workflow
// handlers, which run on the manager thread under the instance lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/engine/settings/download_preferences.h"
#include "download/pdm/assets/asset_factory.h"
#include "download/pdm/pdm_records.h"
#include "download/pdm/workflow/file_downloader.h"
#include "download/pdm/workflow/pdm_workflow_generator.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/thread.h"
#include "foundation/validation/validator_factory.h"

class ValidatorBase;

namespace orvix::PackageDownloadManager {

class AssetBase;
class FileExtractManager;

class PdmInstance {
 public:
  PdmInstance();
  // Cancels, stops the extraction, waits for the manager thread and, for type 0, removes
  // the working folder.
  ~PdmInstance();
  PdmInstance(const PdmInstance&) = delete;
  PdmInstance& operator=(const PdmInstance&) = delete;

  // Validates and copies both records: PDM_OK or PDM_INVALID_PARAMS.
  int32_t init(const PdmInitBlock& block);
  // Chooses the sequence, sets up the working folder and starts the manager thread:
  // PDM_OK, PDM_RUN_REFUSED, PDM_NOT_INITIALISED or PDM_RUN_FAILED.
  int32_t run();
  // Stops a running or paused operation (state idle): PDM_OK or PDM_NOT_INITIALISED.
  int32_t cancel();
  PdmStatus statusCopy();
  PdmErrorInfo errorCopy();

  // Adds a state's share of value (100 when done) to the overall progress.
  void reportProgress(int32_t stateId, int32_t percent, bool done);
  // Calls the client's intercept with the status (kind 0) or the error record (kind 1).
  void notifyClient(int32_t kind);
  // Records the failure (state 2 or 4), prepending "PS" (with engine codes) and "P".
  void setError(const PdmErrorInfo& error, bool withEngineCodes);
  // Records the failed download of the file downloader with its mapped code.
  void handleDownloadError();
  // Whether the file's code signature names the maker (passes when disabled and skipping).
  bool validateAssetSignature(bool skipWhenDisabled);
  // The download manager's code of an engine error type.
  static int32_t mapEngineError(int32_t engineErrorType);
  void setState(int32_t state);
  int32_t state() const { return state_; }

  // The position in the sequence: whether it has ended, and the state at the position.
  bool sequenceEnded() const;
  int32_t currentState() const;
  // Moves the position on by count states.
  void advance(uint32_t count = 1) { position += count; }
  // Moves the position to the next occurrence of stateId (the end when there is none).
  void advanceTo(int32_t stateId);

  // The lock of the instance. The facade's calls take it, and the manager thread holds it
  // while a workflow handler runs; every field below it is guarded by it.
  ZUVUUtils::Mutex lock;

  // ---- The client's parameters and the operation's outcome; guarded by `lock`.
  int32_t progressBase = 0;
  bool initialised = false;
  PdmStatus status;
  int32_t engineExtendedCode = 0;
  PdmErrorInfo error{0, true, ""};
  PdmInitParams params;
  zure::DownloadPreferences preferences;

  // ---- Addresses and paths of the operation, set up by run(); guarded by `lock`.
  std::string baseUrl;
  std::string workingFolder;
  std::string manifestUrl;
  std::string manifestVersion;
  std::string manifestPath;
  std::string manifestXml;
  std::string validationUrl;
  std::string validationPath;
  std::string fileUrl;
  std::string headCallUrl;
  std::string fileName;
  std::string filePath;

  // ---- The sequence and its workers; guarded by `lock`. The engine's threads also reach
  // fileDownloader (through its intercept, which touches only its atomics) and the extraction
  // threads reach extractManager (which guards its state with its own locks).
  AssetFactory assetFactory;
  ValidatorFactory validatorFactory;
  std::unique_ptr<ValidatorBase> validator;
  std::unique_ptr<AssetBase> asset;
  PDMWorkflowGenerator generator;
  uint32_t position = 0;
  FileDownloader fileDownloader;
  std::unique_ptr<FileExtractManager> extractManager;

 private:
  static void* managerThread(void* self);
  void runManager();
  void setUpWorkingFolder();

  // The manager thread; all three guarded by `lock` (run() leaves it only to join).
  ZUVUUtils::Thread thread_;
  bool threadStarted_ = false;
  int32_t state_ = PDM_STATE_IDLE;
};

}  // namespace orvix::PackageDownloadManager
