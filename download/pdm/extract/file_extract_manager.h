// Unpacks a ZIP asset while it downloads: once the archive's tail and central directory are
// on disk the entries are listed, folders made, and each file entry is handed to one of three
// helper threads as soon as every segment holding it has been written.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "download/engine/settings/download_preferences.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/thread.h"

class UnzipHandler;
struct UnzipProgress;

namespace orvix::PackageDownloadManager {

// FileExtractManager::status values.
enum ExtractStatus : int32_t {
  EXTRACT_IDLE = 0,       // not started
  EXTRACT_STOPPING = 1,   // stop requested
  EXTRACT_RUNNING = 2,    // the extraction thread runs
  EXTRACT_COMPLETED = 3,  // every entry unpacked
  EXTRACT_FAILED = 4,     // an entry or the archive could not be read, or no thread started
};

// What the extraction needs of its operation.
struct ExtractionParameters {
  uint64_t assetSize = 0;
  uint64_t segmentSize = zure::kDefaultSegmentSize;  // the download's segment size: the unit of segment indices
  int32_t extractionMode = -1;     // entry encoding of the readers; -1 keeps the default
  std::string extractionFolder;
};

class FileExtractManager {
 public:
  FileExtractManager();
  // Stops and joins every thread.
  virtual ~FileExtractManager();
  FileExtractManager(const FileExtractManager&) = delete;
  FileExtractManager& operator=(const FileExtractManager&) = delete;

  // Resets the manager for a new operation (joining an earlier run) and stores the download.
  void setInput(const std::string& fileUrl, const std::string& workingFolder, const std::string& fileName);
  // The operation's asset size, segment size, reader mode and extraction folder.
  void setParameters(const ExtractionParameters& parameters);
  // Starts the extraction thread; false (and status EXTRACT_FAILED) when it cannot start.
  virtual bool start();
  // Requests a stop, seen by every thread at its next check.
  void stop();
  // Records that the segment with this index is on disk (engine serializer thread).
  void onSegmentWritten(int32_t index);

  int32_t status() const { return status_.load(); }
  uint64_t extractedBytes();
  // The archive being read: the engine's growing file.
  std::string archivePath() const;
  // Opens the archive under the engine's temporary name, or under its final name once the engine
  // has renamed it (which can happen before a helper thread gets to open it).
  bool openArchive(UnzipHandler& reader) const;
  int32_t lastSegmentIndex() const { return lastSegment_; }

  struct Entry;
  struct WorkerQueue;

 protected:
  // Creates the extraction thread running entry(self); false when it cannot be created.
  virtual bool createExtractionThread(void* (*entry)(void*), void* self);

 private:
  static void* extractionThread(void* self);
  static void* helperThread(void* queue);
  static int32_t onUnzipProgress(::UnzipProgress* progress);
  void runExtraction();
  void runHelper(WorkerQueue& queue);
  bool isWritten(int32_t index);
  bool allWritten(int32_t first, int32_t last);
  bool buildEntryGroups();
  void dispatch(std::vector<std::unique_ptr<WorkerQueue>>& queues);
  void joinThread();
  void addExtractedBytes(uint64_t bytes);
  std::string entryPath(const std::string& name) const;

  struct Group {
    bool complete = false;
    std::vector<Entry*> entries;
  };

  std::atomic<int32_t> status_{EXTRACT_IDLE};
  int32_t segmentSize_ = static_cast<int32_t>(zure::kDefaultSegmentSize);
  int32_t lastSegment_ = 0;
  bool centralDirectoryFound_ = false;
  bool directoryOnDisk_ = false;
  bool fileListReady_ = false;
  uint64_t extractedBytes_ = 0;
  std::string fileUrl_;
  std::string workingFolder_;
  std::string fileName_;
  ExtractionParameters parameters_;
  ZUVUUtils::Mutex writtenLock_;
  std::set<int32_t> written_;
  std::map<std::string, bool> entryNames_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::map<int32_t, Group> groups_;
  std::unique_ptr<UnzipHandler> reader_;
  ZUVUUtils::Thread thread_;
  bool threadStarted_ = false;
  ZUVUUtils::Mutex lock_;
};

}  // namespace orvix::PackageDownloadManager
