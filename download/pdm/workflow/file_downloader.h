// Drives the download engine for one download at a time (manifest, validation data, asset or
// single file): configures the engine input, creates, initialises, sizes and starts the
// engine download over the workflow's steps, checks every downloaded segment against the
// asset's segment hashes, passes written segments to the overlapped extraction and keeps the
// engine's error state. All file downloaders share one engine library reference, opened by
// the first and closed by the last.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "download/engine/interface/download_engine.h"
#include "download/engine/records/dle_intercept.h"
#include "download/engine/records/file_download_input.h"
#include "download/engine/settings/download_preferences.h"

class ValidatorBase;

namespace orvix::PackageDownloadManager {

class FileExtractManager;

// FileDownloader::state values.
enum FileDownloaderState : int32_t {
  FD_NOTHING_OPEN = 0,      // no engine download
  FD_CREATED = 1,           // engine file downloader created
  FD_INITIALISED = 2,       // initialised with the input record
  FD_READY = 3,             // remote size known, or single stream
  FD_DOWNLOADING = 4,       // started
  FD_RETRYABLE_ERROR = 7,   // stopped by an engine error the user may retry
  FD_FATAL_ERROR = 8,       // stopped by a fatal engine error
  FD_COMPLETE = 9,          // the file is complete
};

// Result of one workflow step of the file downloader.
enum FileDownloaderStep : int32_t {
  FD_STEP_FAILED = 0,       // an engine operation failed or the engine reported an error
  FD_STEP_CONTINUE = 1,     // still working; step again
  FD_STEP_COMPLETE = 2,     // the download is complete
};

class FileDownloader : public zure::IDleIntercept {
 public:
  FileDownloader();
  // Closes the engine download and lets go of the engine library.
  ~FileDownloader() override;
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // Points the next download at url (head-call URL optional); opens the engine library when
  // no file downloader holds it. False when the library cannot be opened.
  bool setDownload(const std::string& url, const std::string& targetFolder, const std::string& fileName,
                   const std::string& headCallUrl);
  void setPreferences(const zure::DownloadPreferences& preferences);
  // Segment hashes of the download (not owned; null for none); a new validator also sets
  // the download's segment size to its own.
  void setValidator(ValidatorBase* validator);
  void setExpectedSize(uint64_t size) { expectedSize_ = size; }
  void setExtractionManager(FileExtractManager* manager) { extractionManager_ = manager; }

  // Creates, subscribes, initialises and sizes the engine download; true once started.
  // False, with a fatal segment-validation error, when the validator counts segments of a
  // size the engine cannot download in (its segments could never pass the checks).
  bool prepare();
  // Starts the engine download (ready state only).
  bool run();
  // One workflow step: prepare, run, or look at the download's state.
  int32_t step();
  // Downloaded bytes x 100 / expected size while started with a known size; else 0.
  float progressPercent() const;
  // Stops and closes the engine download; false when nothing was open.
  bool close();

  int32_t onEvent(int32_t kind, void* data, uint32_t size) override;

  bool started() const { return started_; }
  int32_t state() const { return state_.load(); }
  int32_t errorType() const { return errorType_.load(); }
  int64_t extendedErrorCode() const { return extendedErrorCode_.load(); }
  bool userRetryable() const { return userRetryable_.load(); }
  const zure::FileDownloadInput& input() const { return input_; }
  const zure::DownloadPreferences& preferences() const { return preferences_; }

  // The engine library reference shared by all file downloaders (null when none is open).
  static zure::DleLibRef libraryReference();

 private:
  void keepEngineError();

  zure::DleHandle handle_ = nullptr;
  zure::FileDownloadInput input_;
  bool started_ = false;
  std::atomic<int32_t> state_{FD_NOTHING_OPEN};
  std::atomic<uint64_t> expectedSize_{0};
  std::atomic<int64_t> downloaded_{0};
  zure::DownloadPreferences preferences_;
  ValidatorBase* validator_ = nullptr;
  FileExtractManager* extractionManager_ = nullptr;
  std::atomic<int32_t> errorType_{0};
  std::atomic<int64_t> extendedErrorCode_{0};
  std::atomic<bool> userRetryable_{true};
  bool countedAsUser_ = false;
};

}  // namespace orvix::PackageDownloadManager
