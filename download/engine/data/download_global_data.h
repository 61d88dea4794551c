// The state that all threads of one file download share: settings, HTTP session, output file,
// resume meta file, segments, intercepts, the queue of errors reported by the jobs, per-thread
// activity and byte counters. Its operations set a download up (remote size and ETag,
// byte-range check, output file, resume or restart), pass events to the client and errors to
// the manager, and finish the file (rename or gunzip into the final name, or clean up). The
// job queues live beside it, with the jobs that fill them.
//
// Its fields fall into the parts below; each says which lock (or which hand-over between
// threads) guards it. "Set up before a run" means written by the client's calls, which
// FileDownloadManager serialises under its own locks, while no worker or serializer thread of a
// run is alive, and only read while they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/engine/errors/backoff_policy.h"
#include "download/engine/file/engine_mutex.h"
#include "download/engine/file/segment_file_handler.h"
#include "download/engine/net/http_session.h"
#include "download/engine/records/dle_error_info.h"
#include "download/engine/records/dle_intercept.h"
#include "download/engine/records/dle_event_dispatch.h"
#include "download/engine/records/download_events.h"
#include "download/engine/records/engine_error.h"
#include "download/engine/resume/quenor_file_manager.h"
#include "download/engine/segments/segment_pool.h"
#include "download/engine/settings/file_download_settings.h"

namespace zure {

struct FileDownloadInput;
class JobPoolContainer;

// What one worker thread did, for hang detection and statistics. Times are seconds since the
// epoch; each record is written by its own worker thread and read by the file-download thread.
struct ThreadActivity {
  std::atomic<int64_t> jobStartTime{0};
  std::atomic<int64_t> lastDataTime{0};  // 0 when no data arrived since the job started
  std::atomic<int64_t> jobEndTime{0};
  std::atomic<bool> active{false};
  std::atomic<int64_t> bytesReceived{0};
};

// The "ETag" and "Content-Encoding" keys of DownloadGlobalData::responseHeaders.
inline constexpr const char* kEtagHeader = "ETag";
inline constexpr const char* kContentEncodingHeader = "Content-Encoding";

class DownloadGlobalData {
 public:
  DownloadGlobalData();
  ~DownloadGlobalData();
  DownloadGlobalData(const DownloadGlobalData&) = delete;
  DownloadGlobalData& operator=(const DownloadGlobalData&) = delete;

  // Fills the settings and the session from `input`; false with lastError set when unusable.
  bool initialize(const FileDownloadInput& input);
  // Prepares a started download: size and ETag (unless single stream), the part to fetch, and
  // the output file, resuming from the meta file when it matches, else starting anew. False
  // with lastError set when the download cannot start.
  bool initializeFileDownload();
  // HEAD request for size and ETag with up to five attempts within about 120 s, then the
  // byte-range test; true once fetched. False with lastError classified.
  bool retrieveRemoteFileSize();
  // Checks the requested part against the remote size and fixes downloadStart and
  // downloadLength; false with lastError (-10, or -15 for a part of a single stream).
  bool validateFilePart();

  // Registers a client intercept for event `kind`; false with lastError set for null.
  bool addDLEIntercept(int32_t kind, IDleIntercept* intercept);
  // Sends an event to the intercepts of its kind; returns the last intercept's result.
  int32_t notify(int32_t kind, void* data, uint32_t size);
  // Sends an event of `Kind` with the record that kind carries (see dle_event_dispatch.h);
  // every event of the engine goes this way.
  template <DleEventKind Kind>
  int32_t send(typename DleEventPayload<Kind>::Type& payload) {
    return dispatchEvent<Kind>(intercepts_, payload);
  }
  template <DleEventKind Kind>
  int32_t send() {
    return dispatchEvent<Kind>(intercepts_);
  }

  // Queues a copy of a job's error for the manager.
  void reportError(const EngineError& error);
  // Takes the errors of the smallest queued type and classifies them with the file's policy,
  // stopping at a pause or fatal action; returns that action (ACTION_NONE when the queue is
  // empty) with the classified record and the type taken.
  int32_t takeNextError(DleErrorInfo& classified, int32_t& errorType);
  // Drops the queued errors of one type.
  void dropErrors(int32_t errorType);
  // Classifies an error met outside the jobs (ETag check, failed HEAD) into lastError with the
  // file's policy, serialised with takeNextError; returns the action.
  int32_t classifyIntoLastError(const EngineError& error);
  // Fills the last error's type, message, code and retry flag.
  void setLastError(int32_t type, const std::string& message, int64_t code, bool userRetryable);
  // The last error, written by the client's calls and the file-download thread and copied by
  // the client, always under its own lock.
  DleErrorInfo lastError() const;
  void storeLastError(const DleErrorInfo& error);
  void setLastErrorAction(int32_t action);
  // Sends the last error to the EVENT_ERROR intercepts.
  void notifyLastError();

  // The progress record, written by the serializer (bytes on disk), the manager (status) and
  // a pause, and copied for the client, always under its own lock.
  DownloadProgress progress() const;
  void addBytesOnDisk(int64_t bytes);
  void setBytesOnDisk(int64_t bytes);
  int32_t status() const;
  void setStatus(int32_t status);

  // Creates the activity records of worker threads 0..count-1; call before the threads start.
  void createThreadActivity(int32_t count);
  // Activity of one worker thread; null for an unknown id.
  ThreadActivity* threadActivity(int32_t threadId);
  void jobStarted(int32_t threadId);
  void dataReceived(int32_t threadId);
  void jobEnded(int32_t threadId);
  // Adds to the thread's byte count and, unless the client asked for a single stream, forgets
  // the counts of intermittent errors (data flows again).
  void addReceivedBytes(int32_t threadId, int64_t count);

  // A single stream cannot continue where it stopped: its bytes on disk count as 0.
  void clearProgressForSingleStream();
  // Takes a fresh copy of the proxy settings.
  void refreshSession();
  // Closes the output and meta files, empties both job queues, frees every segment and clears
  // initialized. Always true.
  bool close();
  // Deletes what this download created: the target folder, or else the output file, and the
  // meta file.
  void cleanUpFiles();
  // Moves the temporary file to `newName` (the file name when empty) in the target folder,
  // never over an existing file (type -100). With tailFirst nothing moves.
  bool renameToFinalName(const std::string& newName);
  // Unpacks the gzip temporary file into `newName` (the file name when empty), never over an
  // existing file (type -100); the temporary file is removed.
  bool gunzipToFinalName(const std::string& newName);

  // targetFolder + tempFileName, and the meta file beside it.
  std::string outputPath() const;
  std::string metaPath() const;

  // ---- Set-up: set up before a run. httpSession copies its proxy settings under its own lock.
  FileDownloadSettings settings;
  bool initialized = false;
  HttpSession httpSession;

  // ---- Remote file: size, ETag and the part to fetch. Set up before a run, except that a
  // single-stream job stores the ETag and encoding headers when its stream ends; the
  // file-download thread reads them only after pendingSegmentCount has dropped to 0.
  bool remoteSizeFetched = false;
  bool noHeadRequest = false;
  uint64_t remoteFileSize = 0;
  uint64_t downloadStart = 0;
  uint64_t downloadLength = 0;
  std::map<std::string, std::string> responseHeaders;

  // ---- Output files: the temporary output file and its resume meta file, and the segments
  // on their way into them. outputFile and segmentPool guard themselves with their own locks;
  // quenorFile and the two flags are set up before a run, after which the serializer thread
  // alone writes quenorFile while the run lasts.
  SegmentFileHandler outputFile;
  QuenorFileManager quenorFile;
  bool folderCreated = false;
  bool fileCreated = false;
  SegmentPool segmentPool;
  std::atomic<uint64_t> pendingSegmentCount{0};

  // ---- Error queue: backoffPolicy is guarded by errorQueueLock_ (below) once a run starts.
  BackoffPolicy backoffPolicy;

  // ---- Progress: the bytes received by all workers of the run (atomic).
  std::atomic<uint64_t> bytesReceived{0};

 private:
  DownloadIdentity identity() const;
  void deleteMetaFile();
  bool restartFromBeginning();
  void writeFreshMetaFile();
  void classifyFileSystemError(int code, const std::string& path);

  // The client's intercepts, guarded by the table's own lock.
  DleInterceptTable intercepts_;

  // ---- Error queue.
  EngineMutex errorQueueLock_;
  std::map<int32_t, std::vector<EngineError>> errorQueue_;  // guarded by errorQueueLock_
  mutable std::mutex lastErrorLock_;
  DleErrorInfo lastError_;  // guarded by lastErrorLock_

  // ---- Progress.
  mutable std::mutex progressLock_;
  DownloadProgress progress_;  // guarded by progressLock_
  // Created before the worker threads start, never resized while they run; each record's
  // fields are atomics written by their own worker thread.
  std::map<int32_t, ThreadActivity> activity_;

  // ---- Job queues, each guarded by its own lock. Declared last so that queued jobs go
  // before the segments they point to; the reference below is bound to it.
  std::unique_ptr<JobPoolContainer> jobQueues_;

 public:
  // The download and serialization job queues of this file.
  JobPoolContainer& jobPool;
};

}  // namespace zure
