// dle_get URL OUTPUT [THREADS] [--adaptive] [--velmo] [--segment-size=BYTES] [--quiet]
// Downloads URL into the file OUTPUT through the download engine, resuming a partial download
// of the same URL left in OUTPUT's folder. Progress goes to stderr. Exit status 0 when the file
// is complete, 1 on a download error, 2 on a usage error.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "download/engine/interface/download_engine.h"
#include "download/engine/records/dle_error_info.h"
#include "download/engine/records/dle_intercept.h"
#include "download/engine/records/download_events.h"
#include "download/engine/records/file_download_input.h"

namespace {

// Records the progress and the end of the download from the engine's threads.
class Progress : public zure::IDleIntercept {
 public:
  int32_t onEvent(int32_t kind, void* data, uint32_t size) override {
    if (kind == zure::EVENT_PROGRESS && size >= sizeof(zure::DownloadProgress)) {
      auto* progress = static_cast<zure::DownloadProgress*>(data);
      bytesOnDisk = progress->bytesOnDisk;
      status = progress->status;
    } else if (kind == zure::EVENT_FILE_COMPLETE) {
      status = zure::STATUS_COMPLETE;
      finish(false);
    } else if (kind == zure::EVENT_ERROR) {
      finish(true);
    }
    return 0;
  }

  // Waits until the download ends or `limit` passes; true when it has ended.
  bool waitForEnd(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return ended_.wait_for(guard, limit, [this] { return finished.load(); });
  }

  std::atomic<int64_t> bytesOnDisk{0};
  std::atomic<int32_t> status{zure::STATUS_IDLE};
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};

 private:
  void finish(bool failure) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (failure) failed = true;
      finished = true;
    }
    ended_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable ended_;
};

int usage() {
  std::fprintf(stderr, "usage: dle_get URL OUTPUT [THREADS] [--adaptive] [--velmo] [--segment-size=BYTES] [--quiet]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  zure::FileDownloadInput input;
  input.serverFullPath = argv[1];
  const std::filesystem::path output = std::filesystem::absolute(argv[2]);
  input.targetFolder = output.parent_path().string();
  input.targetFileName = output.filename().string();
  input.adaptiveThreadCount = false;
  input.preferences.threadCount = 8;
  bool quiet = false;
  for (int i = 3; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--adaptive") == 0) {
      input.adaptiveThreadCount = true;
    } else if (std::strcmp(arg, "--velmo") == 0) {
      input.preferences.velmoDownload = true;
    } else if (std::strcmp(arg, "--quiet") == 0) {
      quiet = true;
    } else if (std::strncmp(arg, "--segment-size=", 15) == 0) {
      input.preferences.segmentSize = std::strtoull(arg + 15, nullptr, 10);
    } else if (arg[0] >= '0' && arg[0] <= '9') {
      input.preferences.threadCount = std::strtoull(arg, nullptr, 10);
    } else {
      return usage();
    }
  }
  // The engine keeps the finished file under its final name; an older copy would block that.
  std::error_code ignored;
  std::filesystem::remove(output, ignored);

  zure::DleLibRef library = nullptr;
  zure::DleHandle handle = nullptr;
  zure::initLibRef(&library);
  zure::createFileDownloader(library, &handle);
  Progress progress;
  for (int32_t kind : {zure::EVENT_PROGRESS, zure::EVENT_FILE_COMPLETE, zure::EVENT_ERROR})
    zure::addFileDownloaderIntercept(handle, kind, &progress);

  int exitCode = 1;
  const auto started = std::chrono::steady_clock::now();
  int32_t result = zure::initFileDownloader(handle, input);
  if (result == 0) result = zure::startFileDownloader(handle);
  if (result == 0) {
    // The end wakes this wait at once; the progress line is redrawn every 200 ms meanwhile.
    while (!progress.waitForEnd(std::chrono::milliseconds(200))) {
      if (!quiet) std::fprintf(stderr, "\r%" PRId64 " bytes on disk", progress.bytesOnDisk.load());
    }
    if (!quiet) std::fprintf(stderr, "\n");
    exitCode = progress.failed.load() ? 1 : 0;
  }
  if (exitCode != 0) {
    zure::DleErrorInfo error;
    zure::getFileDownloaderError(handle, error);
    std::fprintf(stderr, "download failed (%d): type %d code %" PRId64 " %s\n", result, error.errorType,
                 error.errorCode, error.message.c_str());
  } else if (!quiet) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "done in %.3f s\n", seconds);
  }
  zure::stopFileDownloader(handle);
  zure::closeFileDownloader(&handle);
  zure::closeLibRef(&library);
  return exitCode;
}
