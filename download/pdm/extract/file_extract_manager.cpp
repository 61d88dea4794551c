/*
 * Extracts a ZIP archive while the engine is still writing it. The engine reports finished
 * segments through onSegmentWritten; the extraction thread waits for the archive's tail and
 * central directory, lists the entries and feeds each file entry to one of three helper threads,
 * each with its own reader, once every segment it spans is on disk. status_ is the atomic all
 * threads poll, so stop() or any failure ends every loop at its next check.
 */
#include "download/pdm/extract/file_extract_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "compat/platform/clock.h"
#include "download/pdm/pdm_logger.h"
#include "foundation/files/file_utils.h"
#include "foundation/zip/extraction_paths.h"
#include "foundation/zip/unzip_handler.h"

namespace orvix::PackageDownloadManager {

namespace {
// Entries go to queue entryNumber modulo this count, with one helper thread per queue.
constexpr int kHelperCount = 3;
constexpr int64_t kTailWaitMs = 100;
constexpr int64_t kPollMs = 10;
constexpr int64_t kRetryPauseMs = 100;
// Suffix of the archive while the engine is still writing it; openArchive also tries the name
// without it.
constexpr const char* kEngineTempExtension = ".zivoduzeridu";
}  // namespace

// directoryOffset and entryNumber are the reader position a helper seeks to; endSegment is the
// last segment the entry's data may reach; result holds the helper's outcome.
struct FileExtractManager::Entry {
  uint64_t directoryOffset = 0;
  uint64_t entryNumber = 0;
  uint64_t headerOffset = 0;
  int32_t endSegment = 0;
  bool dispatched = false;
  bool result = false;
};

// The extraction thread appends under lock and the helper pops from the front, so entries run in
// dispatch order up to the null marker.
struct FileExtractManager::WorkerQueue {
  FileExtractManager* manager = nullptr;
  ZUVUUtils::Mutex lock;
  std::deque<Entry*> entries;  // null: end marker
  ZUVUUtils::Thread thread;
  bool started = false;
};

FileExtractManager::FileExtractManager() : reader_(std::make_unique<UnzipHandler>(nullptr, nullptr)) {}

FileExtractManager::~FileExtractManager() {
  stop();
  joinThread();
}

void FileExtractManager::joinThread() {
  if (threadStarted_) {
    thread_.join();
    threadStarted_ = false;
  }
}

void FileExtractManager::setInput(const std::string& fileUrl, const std::string& workingFolder,
                                  const std::string& fileName) {
  // A running earlier extraction is stopped and joined before any member its thread reads is
  // reset.
  stop();
  joinThread();
  centralDirectoryFound_ = false;
  directoryOnDisk_ = false;
  fileListReady_ = false;
  {
    ZUVUUtils::MutexLocker guard(&writtenLock_);
    written_.clear();
  }
  groups_.clear();
  entries_.clear();
  entryNames_.clear();
  lastSegment_ = 0;
  {
    ZUVUUtils::MutexLocker guard(&lock_);
    extractedBytes_ = 0;
  }
  status_ = EXTRACT_IDLE;
  segmentSize_ = static_cast<int32_t>(zure::kDefaultSegmentSize);
  fileUrl_ = fileUrl;
  workingFolder_ = workingFolder;
  fileName_ = fileName;
}

void FileExtractManager::setParameters(const ExtractionParameters& parameters) { parameters_ = parameters; }

std::string FileExtractManager::archivePath() const {
  std::string path = workingFolder_;
  // A slash is added only between a non-empty folder and the name: folder /tmp/w and name a.zip
  // give /tmp/w/a.zip plus the suffix, and an empty folder gives just the name with the suffix.
  if (!path.empty() && path.back() != '/') path += '/';
  return path + fileName_ + kEngineTempExtension;
}

bool FileExtractManager::openArchive(UnzipHandler& reader) const {
  const std::string temporary = archivePath();
  if (FileUtils::fileExists(temporary) && reader.openZip(temporary.c_str())) return true;
  // The final name is the temporary one with the suffix cut off, so a rename by the engine between
  // the checks still finds the file.
  const std::string finalPath = temporary.substr(0, temporary.size() - std::strlen(kEngineTempExtension));
  return FileUtils::fileExists(finalPath) && reader.openZip(finalPath.c_str());
}

bool FileExtractManager::createExtractionThread(void* (*entry)(void*), void* self) {
  return thread_.create(entry, self);
}

bool FileExtractManager::start() {
  joinThread();
  // The engine counts segments in the download's own segment size; the last index is that
  // of the segment holding the last byte.
  if (parameters_.segmentSize > 0 && parameters_.segmentSize <= static_cast<uint64_t>(INT32_MAX))
    segmentSize_ = static_cast<int32_t>(parameters_.segmentSize);
  // Segment size 1000 and asset size 2500 give 2499 / 1000 = 2, so segments 0 to 2; size 2000
  // gives 1; size 0 gives 0.
  lastSegment_ = parameters_.assetSize == 0 ? 0 : static_cast<int32_t>((parameters_.assetSize - 1) / segmentSize_);
  // Set before the thread exists, so a status() call right after start already reads RUNNING.
  status_ = EXTRACT_RUNNING;
  if (!createExtractionThread(&FileExtractManager::extractionThread, this)) {
    // A thread that never ran must not leave the workflow waiting for it.
    status_ = EXTRACT_FAILED;
    return false;
  }
  threadStarted_ = true;
  return true;
}

void FileExtractManager::stop() {
  // On a failed exchange compare_exchange_weak reloads current, so the loop re-checks for a
  // finished outcome before retrying; IDLE and RUNNING both become STOPPING.
  int32_t current = status_.load();
  // A finished extraction keeps its outcome.
  while (current != EXTRACT_COMPLETED && current != EXTRACT_FAILED &&
         !status_.compare_exchange_weak(current, EXTRACT_STOPPING)) {
  }
}

void FileExtractManager::onSegmentWritten(int32_t index) {
  ZUVUUtils::MutexLocker guard(&writtenLock_);
  written_.insert(index);
}

uint64_t FileExtractManager::extractedBytes() {
  ZUVUUtils::MutexLocker guard(&lock_);
  return extractedBytes_;
}

void FileExtractManager::addExtractedBytes(uint64_t bytes) {
  ZUVUUtils::MutexLocker guard(&lock_);
  extractedBytes_ += bytes;
}

int32_t FileExtractManager::onUnzipProgress(::UnzipProgress* progress) {
  // Only finished chunks count, and userData must be the manager given to setProgressCallback;
  // unzipping is always allowed to continue.
  if (progress && progress->status == kUnzipChunkDone && progress->userData)
    static_cast<FileExtractManager*>(progress->userData)->addExtractedBytes(progress->bytes);
  return kUnzipContinue;
}

bool FileExtractManager::isWritten(int32_t index) {
  ZUVUUtils::MutexLocker guard(&writtenLock_);
  return written_.count(index) != 0;
}

bool FileExtractManager::allWritten(int32_t first, int32_t last) {
  ZUVUUtils::MutexLocker guard(&writtenLock_);
  for (int32_t i = first; i <= last; ++i)
    if (!written_.count(i)) return false;
  return true;
}

std::string FileExtractManager::entryPath(const std::string& name) const {
  std::string path = parameters_.extractionFolder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

void* FileExtractManager::extractionThread(void* self) {
  ZUVUUtils::setCurrentThreadName("pdm-extract");
  static_cast<FileExtractManager*>(self)->runExtraction();
  return nullptr;
}

void* FileExtractManager::helperThread(void* queue) {
  ZUVUUtils::setCurrentThreadName("pdm-unzip");
  auto* q = static_cast<WorkerQueue*>(queue);
  q->manager->runHelper(*q);
  return nullptr;
}

bool FileExtractManager::buildEntryGroups() {
  UnzipHandler& reader = *reader_;
  // An archive with no entries succeeds with groups_ empty, so dispatch returns at once.
  if (!reader.findFirstFileWithExtension(nullptr)) return true;  // no entries at all
  do {
    UnzipEntryInfo info;
    if (!reader.getCurrentFileInfo(info)) return false;
    // A name that would resolve outside the extraction folder fails the whole listing, and with it
    // the extraction.
    if (!zuvu::zip::isContainedName(info.name)) {
      pdmError(kTagExtractManager, "Refusing zip entry %s outside the extraction folder", info.name.c_str());
      return false;
    }
    const std::string path = entryPath(info.name);
    entryNames_[info.name] = info.isDirectory;
    reader.CreateFilePath(path);
    // Folders are made here, with their mode, on the extraction thread; they never reach a helper
    // queue.
    if (info.isDirectory) {
      reader.createDirectory(path);
      reader.setPermissions(path, static_cast<int64_t>(info.mode));
      continue;
    }
    auto entry = std::make_unique<Entry>();
    reader.getFilePosition(entry->directoryOffset, entry->entryNumber);
    entry->headerOffset = info.localHeaderOffset;
    entries_.push_back(std::move(entry));
  } while (reader.findNextFileWithExtension(nullptr));

  // An entry's data ends where the next local header (in file order) begins, else before
  // the central directory, which lies in the last segments.
  std::vector<uint64_t> offsets;
  for (const auto& entry : entries_) offsets.push_back(entry->headerOffset);
  std::sort(offsets.begin(), offsets.end());
  for (const auto& entry : entries_) {
    // With segment size 1000, headers at 0, 1500 and 4200 and last segment 5, the entries span
    // segments 0 to 1, 1 to 4 and 4 to 5; the next header's segment is included because the data
    // can end inside it.
    const int32_t start = static_cast<int32_t>(entry->headerOffset / segmentSize_);
    auto next = std::upper_bound(offsets.begin(), offsets.end(), entry->headerOffset);
    entry->endSegment = next == offsets.end() ? lastSegment_ : static_cast<int32_t>(*next / segmentSize_);
    // Clamped into start through lastSegment_, so an entry always covers at least its own start
    // segment.
    entry->endSegment = std::min(std::max(entry->endSegment, start), lastSegment_);
    groups_[start].entries.push_back(entry.get());
  }
  fileListReady_ = true;
  return true;
}

// Polls every 10 ms until every entry is queued, or the status turns FAILED or STOPPING. A group
// is marked complete first and reset on meeting an unqueued entry, so later passes skip fully
// queued groups; an entry waits until every segment from its group's start to its endSegment is
// written.
void FileExtractManager::dispatch(std::vector<std::unique_ptr<WorkerQueue>>& queues) {
  if (groups_.empty()) return;
  for (;;) {
    const int32_t current = status_.load();
    if (current == EXTRACT_FAILED || current == EXTRACT_STOPPING) return;
    bool metUndispatched = false;
    for (auto& [start, group] : groups_) {
      if (group.complete) continue;
      group.complete = true;
      for (Entry* entry : group.entries) {
        if (entry->dispatched) continue;
        metUndispatched = true;
        group.complete = false;
        if (!allWritten(start, entry->endSegment)) continue;
        // Entry numbers 0, 1, 2, 3 go to queues 0, 1, 2, 0; the queue holds only a pointer, while
        // entries_ keeps ownership.
        WorkerQueue& queue = *queues[entry->entryNumber % kHelperCount];
        {
          ZUVUUtils::MutexLocker guard(&queue.lock);
          queue.entries.push_back(entry);
        }
        entry->dispatched = true;
      }
    }
    if (!metUndispatched) return;
    compat::sleepMs(kPollMs);
  }
}

void FileExtractManager::runExtraction() {
  pdmDebug("Starting the overlapped extraction.");
  if (parameters_.extractionMode >= 0) reader_->setEntryEncoding(parameters_.extractionMode);
  for (;;) {
    const int32_t current = status_.load();
    if (current == EXTRACT_STOPPING || current == EXTRACT_COMPLETED || current == EXTRACT_FAILED) break;
    // Both of the last two segments are awaited, as the archive's end can begin in the
    // second-to-last one; with lastSegment_ 0 only segment 0 is checked.
    if (!isWritten(lastSegment_) || (lastSegment_ > 0 && !isWritten(lastSegment_ - 1))) {
      compat::sleepMs(kTailWaitMs);
      continue;
    }
    if (!centralDirectoryFound_) {
      // Opening can fail while the file is still incomplete, so a failure here only retries after
      // 10 ms.
      if (!openArchive(*reader_)) {
        compat::sleepMs(kPollMs);
        continue;
      }
      pdmDebug("zip central directory marker is downloaded.");
      centralDirectoryFound_ = true;
    }
    if (!directoryOnDisk_) {
      // The central directory runs from its offset to the end of the file, so every segment from
      // the one holding that offset through the last must be written.
      const int32_t first = static_cast<int32_t>(reader_->getCentralDirectoryOffset() / segmentSize_);
      if (!allWritten(first, lastSegment_)) {
        compat::sleepMs(kPollMs);
        continue;
      }
      pdmDebug("zip central directory and filelist are downloaded ");
      directoryOnDisk_ = true;
      // Read the directory again now that all of it is on disk.
      if (!openArchive(*reader_)) {
        status_ = EXTRACT_FAILED;
        break;
      }
    }
    if (!fileListReady_) {
      if (!buildEntryGroups()) {
        status_ = EXTRACT_FAILED;
        break;
      }
      pdmDebug("zip file list is populated");
    }

    std::vector<std::unique_ptr<WorkerQueue>> queues;
    for (int i = 0; i < kHelperCount; ++i) {
      auto queue = std::make_unique<WorkerQueue>();
      queue->manager = this;
      queue->started = queue->thread.create(&FileExtractManager::helperThread, queue.get());
      // A failed thread still goes into queues so the end-marker loop treats every queue alike;
      // the FAILED status makes dispatch return and started helpers leave.
      if (!queue->started) status_ = EXTRACT_FAILED;
      queues.push_back(std::move(queue));
    }
    reader_->setProgressCallback(&FileExtractManager::onUnzipProgress, this);
    dispatch(queues);
    pdmDebug("All are added and waiting for helper threads to complete");
    for (auto& queue : queues) {
      {
        ZUVUUtils::MutexLocker guard(&queue->lock);
        // The null marker goes behind every queued entry, so a helper finishes its queue first
        // unless a stop or failure cuts it short.
        queue->entries.push_back(nullptr);
      }
      if (queue->started) queue->thread.join();
    }
    pdmDebug("All helper threads have completed");
    const int32_t after = status_.load();
    if (after != EXTRACT_FAILED && after != EXTRACT_STOPPING) {
      // Reached only when no helper failed and no stop came in; the main reader creates its
      // pending links before COMPLETED is set.
      reader_->createPendingSymlinks();
      status_ = EXTRACT_COMPLETED;
    }
    break;
  }
  reader_->CloseZip();
}

void FileExtractManager::runHelper(WorkerQueue& queue) {
  const std::string archive = archivePath();
  pdmDebug("Starting helper thread function for unzipping %s at %s", archive.c_str(),
           parameters_.extractionFolder.c_str());
  UnzipHandler reader(nullptr, PdmLogger::getInstance().get());
  if (parameters_.extractionMode >= 0) reader.setEntryEncoding(parameters_.extractionMode);
  // A helper that cannot open the archive fails the whole extraction, which also stops dispatch
  // and the other helpers.
  if (!openArchive(reader)) {
    status_ = EXTRACT_FAILED;
    pdmError(kTagExtractManager, "failed to open zip file %s in seperate thread", archive.c_str());
    return;
  }
  reader.setProgressCallback(&FileExtractManager::onUnzipProgress, this);
  for (;;) {
    const int32_t current = status_.load();
    if (current == EXTRACT_STOPPING || current == EXTRACT_FAILED) break;
    Entry* entry = nullptr;
    bool empty = true;
    {
      ZUVUUtils::MutexLocker guard(&queue.lock);
      if (!queue.entries.empty()) {
        empty = false;
        entry = queue.entries.front();
        queue.entries.pop_front();
      }
    }
    // An empty queue is not the end, since more entries may still be dispatched, so the helper
    // sleeps 10 ms and looks again.
    if (empty) {
      compat::sleepMs(kPollMs);
      continue;
    }
    if (!entry) break;
    const char* folder = parameters_.extractionFolder.c_str();
    entry->result = reader.goToFilePosition(entry->directoryOffset, entry->entryNumber) &&
                    reader.extractCurrentFile(folder, false, -1, true);
    if (entry->result) continue;
    // One retry after a 100 ms pause; a second failure marks the whole extraction FAILED.
    compat::sleepMs(kRetryPauseMs);
    pdmWarn(kTagExtractManager, "Error in extracting file position %lu numfile %lu with end segment %lu (retrying)",
            static_cast<unsigned long>(entry->directoryOffset), static_cast<unsigned long>(entry->entryNumber),
            static_cast<unsigned long>(entry->endSegment));
    entry->result = reader.goToFilePosition(entry->directoryOffset, entry->entryNumber) &&
                    reader.extractCurrentFile(folder, false, -1, true);
    if (entry->result) continue;
    pdmError(kTagExtractManager, "Error in extracting file position %lu numfile %lu with end segment %lu",
             static_cast<unsigned long>(entry->directoryOffset), static_cast<unsigned long>(entry->entryNumber),
             static_cast<unsigned long>(entry->endSegment));
    status_ = EXTRACT_FAILED;
    break;
  }
  if (status_.load() != EXTRACT_FAILED) reader.createPendingSymlinks();
  reader.CloseZip();
  pdmDebug("Ending helper thread function for unzipping");
}

}  // namespace orvix::PackageDownloadManager
