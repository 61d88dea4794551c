// Helpers of the tests that run whole downloads: an intercept that records the engine's events
// (and can reject segments), and a wait for the end of a download.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/engine/manager/file_download_manager.h"
#include "download/engine/records/dle_error_info.h"
#include "download/engine/records/dle_intercept.h"
#include "download/engine/records/download_events.h"
#include "download/engine/records/segment_event.h"

namespace zure::test {

class EventRecorder : public IDleIntercept {
 public:
  int32_t onEvent(int32_t kind, void* data, uint32_t size) override {
    std::lock_guard<std::mutex> guard(lock_);
    ++counts_[kind];
    switch (kind) {
      case EVENT_SEGMENT_DOWNLOADED: {
        auto* segment = static_cast<SegmentEventData*>(data);
        downloaded_.emplace_back(segment->index, size);
        auto reject = rejections_.find(segment->index);
        if (reject != rejections_.end()) {
          const int32_t reply = reject->second;
          rejections_.erase(reject);
          return reply;
        }
        return 0;
      }
      case EVENT_SEGMENT_WRITTEN:
        written_.push_back(static_cast<SegmentEventData*>(data)->index);
        return 0;
      case EVENT_FILE_COMPLETE:
        completePath_.assign(static_cast<const char*>(data), size);
        return 0;
      case EVENT_ERROR:
        error_ = *static_cast<DleErrorInfo*>(data);
        return 0;
      case EVENT_THREAD_STATISTICS:
        workers_.insert(static_cast<ThreadStatistics*>(data)->workerId);
        return 0;
      default:
        return 0;
    }
  }

  void registerWith(FileDownloadManager& manager) {
    for (int32_t kind : {EVENT_SEGMENT_DOWNLOADED, EVENT_SEGMENT_WRITTEN, EVENT_FILE_COMPLETE, EVENT_DOWNLOAD_STARTED,
                         EVENT_ERROR, EVENT_PROGRESS, EVENT_THREAD_STATISTICS})
      manager.addIntercept(kind, this);
  }
  // The next SegmentDownloaded event of segment `index` is answered with `reply`.
  void rejectOnce(uint64_t index, int32_t reply) {
    std::lock_guard<std::mutex> guard(lock_);
    rejections_[index] = reply;
  }

  int count(int32_t kind) {
    std::lock_guard<std::mutex> guard(lock_);
    return counts_[kind];
  }
  // (index, bytes held) of every SegmentDownloaded event, sorted.
  std::vector<std::pair<uint64_t, uint32_t>> downloaded() {
    std::lock_guard<std::mutex> guard(lock_);
    auto copy = downloaded_;
    std::sort(copy.begin(), copy.end());
    return copy;
  }
  std::vector<uint64_t> written() {
    std::lock_guard<std::mutex> guard(lock_);
    return written_;
  }
  std::set<int32_t> workers() {
    std::lock_guard<std::mutex> guard(lock_);
    return workers_;
  }
  std::string completePath() {
    std::lock_guard<std::mutex> guard(lock_);
    return completePath_;
  }
  DleErrorInfo error() {
    std::lock_guard<std::mutex> guard(lock_);
    return error_;
  }

 private:
  std::mutex lock_;
  std::map<int32_t, int> counts_;
  std::vector<std::pair<uint64_t, uint32_t>> downloaded_;
  std::vector<uint64_t> written_;
  std::map<uint64_t, int32_t> rejections_;
  std::set<int32_t> workers_;
  std::string completePath_;
  DleErrorInfo error_;
};

// Waits (on real time, whatever clock is installed) until the manager reaches one of its end
// states; returns the state. The limit only keeps a broken engine from hanging the test run.
inline int32_t waitForEnd(FileDownloadManager& manager, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int32_t state = manager.state();
    if (state == MANAGER_COMPLETE || state == MANAGER_RENAME_FAILED || state == MANAGER_ERROR_STOPPED) return state;
    if (std::chrono::steady_clock::now() > deadline) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Bytes that differ at every offset modulo a segment, so misplaced data shows.
inline std::string patternBody(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 4093 + 7) & 0xff);
  return body;
}

}  // namespace zure::test
