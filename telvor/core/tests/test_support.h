// Test helpers: a logger that records every statement, a scratch folder, a home root pointed
// at it, a bounded wait for work on other threads, and a disk without room.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/platform/settings.h"
#include "telvor/core/logging/logger.h"
#include "telvor/core/queue/queue_storage.h"
#include "telvor/core/types/types.h"

namespace telvor::test {

struct Record {
  int level;
  std::string module;
  std::string function;
  std::string file;
  int line;
  std::string message;
};

// What a CaptureLogger saw; outlives the logger so tests can look after it is removed.
class Sink {
 public:
  void add(Record r) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(r));
  }
  std::vector<Record> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // The first record whose message contains text (at `level` unless it is -1).
  bool find(const std::string& text, Record* out = nullptr, int level = -1) const {
    for (const Record& r : records())
      if ((level == -1 || r.level == level) && r.message.find(text) != std::string::npos) {
        if (out) *out = r;
        return true;
      }
    return false;
  }
  bool has(const std::string& text, LogLevel level) const { return find(text, nullptr, static_cast<int>(level)); }
  size_t count(int level) const {
    size_t n = 0;
    for (const Record& r : records()) n += r.level == level;
    return n;
  }
  int stops = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

class CaptureLogger : public Logger {
 public:
  CaptureLogger(std::shared_ptr<Sink> sink, LogLevel level) : sink_(std::move(sink)), level_(static_cast<int>(level)) {}
  int getLevel() const override { return level_; }
  void setLevel(int level) override { level_ = level; }
  void log(int level, const char* module, const char* function, const char* file, int line, const char* format,
           ...) override __attribute__((format(printf, 7, 8))) {
    char buf[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    sink_->add({level, module, function, file, line, buf});
  }
  void log(int level, const char* module, const char* function, const char* file, int line,
           std::ostringstream& message) override {
    sink_->add({level, module, function, file, line, message.str()});
  }
  void stop() override { ++sink_->stops; }

 private:
  std::shared_ptr<Sink> sink_;
  int level_;
};

// Installs a CaptureLogger for the life of a test and removes it at the end.
class ScopedCapture {
 public:
  explicit ScopedCapture(LogLevel level = LogLevel::trace) : sink_(std::make_shared<Sink>()) {
    setLogger(std::make_unique<CaptureLogger>(sink_, level));
  }
  ~ScopedCapture() { resetLogger(); }
  Sink& operator*() const { return *sink_; }
  Sink* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<Sink> sink_;
};

// A private temporary folder, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "telvor-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }
  std::string write(const std::string& rel, const std::string& text) const {
    const std::string full = sub(rel);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << text;
    return full;
  }

 private:
  std::string path_;
};

// Points the user's home at a scratch folder for the life of a test.
class ScopedHome {
 public:
  ScopedHome() { compat::Settings::instance().setHomeRoot(dir_.path()); }
  ~ScopedHome() { compat::Settings::instance().reset(); }
  const ScratchDir& dir() const { return dir_; }
  std::string logFolder() const { return dir_.sub("Library/Logs/Orvix/com.orvix.telvor"); }

 private:
  ScratchDir dir_;
};

// The first bytes of a queue file of `type` as someone other than the queue would write them:
// the magic, slot 0 current and holding `header`, then `data` from data offset 0.
inline std::string queueFileHead(const fq::QueueType& type, const fq::QueueHeader& header, const std::string& data) {
  unsigned char bytes[fq::kFileHeaderSize] = {};
  fq::storeLE(bytes, type.magic, 8);
  unsigned char slot[fq::QueueHeader::kSize];
  header.encode(slot);
  std::copy(std::begin(slot), std::end(slot), bytes + 16);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes) + data;
}

// A queue header of one record of `n` bytes (length field included) at data offset 0 of a data
// area of `capacity` bytes.
inline fq::QueueHeader oneRecordHeader(uint64_t n, uint64_t capacity) {
  fq::QueueHeader h;
  h.headRunCount = h.ringCount = 1;
  h.writeOffset = n;
  h.ringEnd = h.spillEnd = h.capacity = capacity;
  return h;
}

// The peak resident memory of this process so far, in bytes.
inline uint64_t peakMemory() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// Polls `done` until it holds or ten seconds of real time have passed; answers whether it held.
inline bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A disk without room past `bytes` of any file, for the life of a test: the process's file size
// limit makes every write or growth past it fail (EFBIG, SIGXFSZ ignored), as a full disk
// refuses the blocks it has not got, with no mount and no privilege.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "%p" of an address, as the trace lines print it.
inline std::string addressText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

}  // namespace telvor::test
