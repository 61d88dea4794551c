// Event kinds that the engine sends to its client, and the records they carry.
#pragma once

#include <cstdint>
#include <string>

namespace zure {

// The `kind` argument of IDleIntercept::onEvent. Kind 5 is never sent.
enum DleEventKind : int32_t {
  EVENT_ETAG_INFO = 1,            // text "The value of ETAG for the file is " + ETag, no terminator
  EVENT_SEGMENT_DOWNLOADED = 2,   // Segment in memory; a non-zero result rejects it
  EVENT_SEGMENT_WRITTEN = 3,      // Segment written; a non-zero result is a validation failure
  EVENT_FILE_COMPLETE = 4,        // full path of the finished file
  EVENT_DOWNLOAD_STARTED = 6,     // no data
  EVENT_ERROR = 7,                // DleErrorInfo
  EVENT_PROGRESS = 8,             // DownloadProgress
  EVENT_QUEUE_STATISTICS = 9,     // QueueStatistics
  EVENT_THREAD_STATISTICS = 10,   // ThreadStatistics
  EVENT_ADAPTIVE_STATISTICS = 11, // AdaptiveStatistics
};

// DownloadProgress::status values.
enum DownloadStatus : int32_t {
  STATUS_PAUSED = 1,          // paused by the client or by an error
  STATUS_IDLE = 3,            // initialised, stopped or terminated
  STATUS_RUNNING = 4,         // segments are being fetched
  STATUS_COMPLETE = 5,        // the file is complete under its final name
  STATUS_RENAME_FAILED = 6,   // the final rename failed
  STATUS_ERROR_STOPPED = 7,   // stopped by an error
};

struct DownloadProgress {
  int64_t bytesOnDisk = 0;  // bytes of the requested range in the output file, earlier runs included
  int32_t reserved = 0;
  int32_t status = STATUS_IDLE;
};

struct QueueStatistics {
  int32_t segmentsToWrite = 0;
  int32_t activeWorkers = 0;
  int32_t segmentsToDownload = 0;
};

struct ThreadStatistics {
  int32_t workerId = 0;
  int32_t workerState = 0;
  int64_t bytesReceived = 0;
};

struct AdaptiveStatistics {
  int64_t meanSpeed = 0;
  int64_t referenceSpeed = 0;
  int64_t variance = 0;
  std::string stateName;
  std::string constantStateName;  // "NOP"
  std::string writeQueueCheck;    // "NOP" or "DAMP"
  std::string divergence;
  bool decisionTaken = false;
};

}  // namespace zure
