#include "telvor/core/logging/default_logger.h"

#include <algorithm>
#include <set>
#include <utility>

#include "compat/platform/clock.h"
#include "compat/platform/termination.h"
#include "telvor/core/filesystem/fs.h"
#include "telvor/core/filesystem/storage_paths.h"
#include "telvor/core/logging/log.h"

namespace telvor {
namespace {

// Set while this thread writes a line: a statement issued meanwhile (by a failing folder
// operation during rotation, say) is dropped instead of deadlocking on the mutex.
thread_local bool tWriting = false;

struct WritingFlag {
  WritingFlag() { tWriting = true; }
  ~WritingFlag() { tWriting = false; }
};

// The prefix is joined into a file path: only one plain file-name component may pass.
bool isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(compat::clock().wallNow().time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<DefaultLogger> DefaultLogger::create(int level, PurgeCallback purgeCallback) {
  return std::make_unique<DefaultLogger>(level, std::move(purgeCallback));
}

DefaultLogger::DefaultLogger(int level, PurgeCallback purgeCallback)
    : FormattedLogger(level),
      purgeCallback_(std::move(purgeCallback)),
      params_{kDefaultPrefix, kDefaultRotationSize, kDefaultFolderSize, kDefaultRetentionPeriod},
      file_(StoragePaths::logRoot(true), kDefaultPrefix, kDefaultRotationSize) {}

DefaultLogger::~DefaultLogger() {
  // Tasks use the members below the queue: none may run once they start to go. A running purge
  // ends at its next entry rather than holding the process's exit.
  stopped_ = true;
  queue_.stop();
}

void DefaultLogger::setLogFileParams(const FileParams& params) {
  FileParams checked = params;
  if (!isPlainFileName(checked.prefix)) {
    TELVOR_SLOG(warn, "log", "invalid log file prefix; using " << kDefaultPrefix);
    checked.prefix = kDefaultPrefix;
  }
  queue_.schedule<SerialQueue>(0, [this, checked] {
    std::lock_guard<std::mutex> lock(mutex_);
    params_ = checked;
    file_.setRotationSize(checked.rotationSize);
    file_.setPrefix(checked.prefix);
  });
}

void DefaultLogger::start() {
  stopped_ = false;
  queuePurgeTask();
}

void DefaultLogger::stop() {
  stopped_ = true;
  queue_.stop();
}

void DefaultLogger::write(int, const char*, const std::string& line) {
  if (tWriting) return;
  WritingFlag writing;
  bool opened = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opened = file_.rotateIfNeeded(compat::clock().wallNow());
    file_.writeLine(line);
  }
  if (opened) queuePurgeTask();
}

void DefaultLogger::queuePurgeTask() {
  if (stopped_) return;
  queue_.schedule<SerialQueue>(0, [this] { purgeLogs(); });
}

void DefaultLogger::purgeLogs() {
  struct Entry {
    int64_t age;  // modification time minus now: the oldest sorts first
    std::string name;
    uint64_t size;
    bool operator<(const Entry& other) const {
      return age != other.age ? age < other.age : name < other.name;
    }
  };

  const int64_t now = wallSeconds();
  const int64_t retention = static_cast<int64_t>(params_.retentionPeriod / 1000);
  const Path folder = StoragePaths::logRoot(false);
  std::set<Entry> entries;
  uint64_t total = 0;
  fs::listDirectory(folder, [&](const std::string& name) {
    // A purge in part is safe (what it did not read waits for the next one): the process's end
    // does not wait for it.
    if (stopped_ || compat::termination::requested()) return false;
    const Path file = folder / name;
    const int64_t size = file.getFileSize();
    const Entry entry{file.getModTime() - now, name, size > 0 ? static_cast<uint64_t>(size) : 0};
    total += entry.size;
    entries.insert(entry);
    return true;
  });

  const uint64_t sizeBefore = total;
  uint64_t expireCount = 0;
  uint64_t overflowCount = 0;
  for (const Entry& entry : entries) {
    if (stopped_) break;
    if (-entry.age > retention) {
      ++expireCount;
    } else if (total <= params_.folderSize) {
      break;
    } else {
      ++overflowCount;
    }
    fs::remove(folder / entry.name);
    total -= std::min(total, entry.size);
  }

  if (!purgeCallback_) return;
  if (expireCount > 0) purgeCallback_("Expire", expireCount, sizeBefore);
  if (overflowCount > 0) purgeCallback_("Overflow", overflowCount, sizeBefore);
}

}  // namespace telvor
