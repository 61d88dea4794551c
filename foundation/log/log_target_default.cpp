#include "foundation/log/log_target_default.h"

#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "compat/platform/clock.h"
#include "compat/platform/no_links.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/user_log_folder.h"
#include "foundation/log/log_file_lock.h"
#include "foundation/log/log_folder_permissions.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_masking.h"
#include "foundation/log/log_rotation.h"
#include "foundation/system/effective_uid.h"
#include "foundation/system/os_info.h"
#include "compat/platform/bounded_wait.h"

namespace zuvu {
namespace {

// The message buffer: at most 4094 characters of an expanded message are kept.
constexpr size_t kMessageBufferSize = 4096;
constexpr size_t kMessageLimit = kMessageBufferSize - 1;

// Lines carry no thread id on OS versions up to 10.5.
constexpr int64_t kOldestMajorWithoutThreadId = 10;
constexpr int64_t kOldestMinorWithoutThreadId = 5;

constexpr const char* kPermissionError = "\n Error Set File permissions. errno = %s";
constexpr const char* kFallbackWarning =
    "Log file lock unavailable for %s (%s); lines are serialised with a file lock instead.\n";

constexpr const char* kHeldElsewhereWarning =
    "Log file lock for %s held elsewhere past its wait; lines are written without waiting for it.\n";

std::atomic<bool> gFallbackWarned{false};
std::atomic<bool> gHeldElsewhereWarned{false};

// Time stamps use the C locale whatever the process locale is ("12/13/26 05:56:21").
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// "%x %X" of the local time for the given second, kept per thread while the second lasts.
const char* formatSeconds(int64_t seconds) {
  thread_local int64_t cachedSeconds = -1;
  thread_local char cached[64];
  if (seconds != cachedSeconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local{};
    localtime_r(&t, &local);
    if (strftime_l(cached, sizeof cached, "%x %X", &local, cLocale()) == 0) cached[0] = '\0';
    cachedSeconds = seconds;
  }
  return cached;
}

void appendField(std::string& line, const char* text, const std::string& separator) {
  if (text) line.append(text);
  line.append(separator);
}

// Appends value in decimal with at least minDigits digits (zero-padded, as "%.3d").
void appendNumber(std::string& line, int64_t value, int minDigits) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value);
  (void)ec;
  if (value < 0) line.push_back('-');
  for (int pad = minDigits - static_cast<int>(end - digits); pad > 0; --pad) line.push_back('0');
  line.append(digits, end);
}

// The kernel thread id, asked once per thread; a fork starts a new generation because the
// child's thread has another id.
std::atomic<unsigned> gForkGeneration{0};

void onForkInChild() { gForkGeneration.fetch_add(1, std::memory_order_relaxed); }

int currentThreadId() {
  static const bool registered = pthread_atfork(nullptr, nullptr, &onForkInChild) == 0;
  (void)registered;
  thread_local unsigned generation = ~0u;
  thread_local int tid = 0;
  const unsigned now = gForkGeneration.load(std::memory_order_relaxed);
  if (generation != now) {
    tid = static_cast<int>(::gettid());
    generation = now;
  }
  return tid;
}

}  // namespace

LogTargetDefault::LogTargetDefault(const char* name) : credentialKeys_(defaultCredentialKeys()) {
  setName(name);
  OSVersion version;
  if (GetCurrentOSVersion(version) && version.major <= kOldestMajorWithoutThreadId &&
      version.minor <= kOldestMinorWithoutThreadId)
    withThreadId_ = false;
  buildHeaderBlock();
  headerPending_ = false;
}

LogTargetDefault::~LogTargetDefault() { close(); }

bool LogTargetDefault::hasSemaphoreLock() const { return fileLock_ && fileLock_->isOpen() && !usingFallback_; }

bool LogTargetDefault::openLogFile(std::fstream& stream) {
  struct stat st{};
  bool existed = compat::nolinks::status(filePath_, st, false);
  const int links = FileUtils::checkPathLinks(filePath_, true, true);
  if (links == kPathIsSymlink) {
    if (!FileUtils::deleteFile(filePath_)) return false;
    existed = false;
  } else if (links != kPathNoLink) {
    return false;
  }
  if (stream.is_open()) stream.close();
  // A new log gets its mode through the descriptor the stream is opened from.
  bool secured = true;
  if (!openLogStream(stream, filePath_, O_WRONLY | O_CREAT | O_APPEND, std::ios::out | std::ios::app,
                     existed ? nullptr : &secured))
    return false;
  if (!secured) std::fprintf(stderr, kPermissionError, std::strerror(errno));
  return true;
}

bool LogTargetDefault::open() {
  if (!locationValid_) return false;
  if (filePath_.empty()) {
    std::string home, logs;
    if (!FileUtils::getFolderPath(folder_type::kHome, home) || !files::makeUserLogFolder(home, logs)) return false;
    filePath_ = logs + "/" + fileName_;
  }
  if (!openLogFile(stream_)) return false;
  if (!fileLock_) {
    fileLock_ = std::make_unique<LogFileLock>();
    if (!fileLock_->open(filePath_)) useFileLockFallback(errno);
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          compat::clock().wallNow().time_since_epoch()).count();
  lastSizeCheck_ = now;
  if (lockForWrite()) {
    // Only the holder of the lock rotates: another writer may be appending.
    if (crossProcessHeld_) rotateIfNeeded();
    unlockAfterWrite();
  }
  isOpen_ = true;
  return true;
}

bool LogTargetDefault::close() {
  if (stream_.is_open()) stream_.close();
  if (fileLock_) {
    fileLock_->release();
    fileLock_.reset();
  }
  fallbackFd_.reset();
  usingFallback_ = false;
  lockWaitSpent_ = false;
  isOpen_ = false;
  return true;
}

void LogTargetDefault::useFileLockFallback(int error) {
  // Dropping every line for the rest of the run would hide the log; a file lock keeps the
  // lines whole instead. The name may lie in a user's home: reached as the layer reaches it, a
  // link on the way or a pipe at the name is refused rather than followed or waited on.
  fallbackFd_.reset(compat::nolinks::openFile(filePath_, O_RDONLY, 0));
  usingFallback_ = true;
  if (!gFallbackWarned.exchange(true)) std::fprintf(stderr, kFallbackWarning, filePath_.c_str(), std::strerror(error));
}

bool LogTargetDefault::lockForWrite() {
  std::unique_lock<std::mutex> threads(threadMutex_);
  // Never opened, or closed: the line has nowhere to go.
  if (!fileLock_ && !usingFallback_) return false;
  crossProcessHeld_ = takeCrossProcessLock();
  threads.release();
  return true;
}

bool LogTargetDefault::takeCrossProcessLock() {
  const bool wait = !lockWaitSpent_;
  if (!usingFallback_) {
    if (fileLock_->isOpen()) {
      if (fileLock_->lock(wait)) return true;
      if (errno == EAGAIN) return heldElsewhere();
    }
    // The set was never had, or was removed under us.
    useFileLockFallback(errno);
  }
  if (!fallbackFd_.valid()) return false;
  if (compat::flockBounded(fallbackFd_.get(), LOCK_EX, wait ? compat::kLockWaitSlices : 0)) return true;
  return errno == EAGAIN && heldElsewhere();
}

bool LogTargetDefault::heldElsewhere() {
  // The log lies in a user's place and its lock is open to that user, who can hold it for ever:
  // the line goes on without it, and later lines take it only when it is free at once.
  lockWaitSpent_ = true;
  if (!gHeldElsewhereWarned.exchange(true)) std::fprintf(stderr, kHeldElsewhereWarning, filePath_.c_str());
  return false;
}

void LogTargetDefault::unlockAfterWrite() {
  if (crossProcessHeld_) {
    if (!usingFallback_) {
      fileLock_->unlock();
    } else {
      ::flock(fallbackFd_.get(), LOCK_UN);
    }
    crossProcessHeld_ = false;
  }
  threadMutex_.unlock();
}

bool LogTargetDefault::write(int level, const char* c1, const char* c2, const char* c3, const char* c4,
                             const char* context, const char* module, const char* format, va_list* args,
                             uint64_t timeMs, bool useLock) {
  if (level < level_) return true;

  // The line is built before the cross-process lock is taken, so the lock covers the write only.
  char buffer[kMessageBufferSize];
  const char* text = format ? format : "";
  if (args && format) {
    va_list copy;
    va_copy(copy, *args);
    std::vsnprintf(buffer, kMessageLimit, format, copy);
    va_end(copy);
    text = buffer;
  }
  // Reused per thread so that a line costs no allocation.
  thread_local std::string message;
  thread_local std::string line;
  message.assign(text);
  const char* levelName = logLevelName(level);
  if (containsToken(message)) {
    message = kTokenSkippedMessage;
    levelName = logLevelName(LOG_LEVEL_WARN);
  } else {
    maskCredentials(message, credentialKeys_);
  }

  int64_t seconds;
  int64_t millis;
  if (timeMs == 0) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            compat::clock().wallNow().time_since_epoch()).count();
    seconds = micros / 1'000'000;
    millis = (micros % 1'000'000) / 1000;
  } else {
    seconds = static_cast<int64_t>(timeMs / 1000);
    millis = static_cast<int64_t>(timeMs % 1000);
  }

  // Plain digit conversion: this runs for every line, and printf costs more than the rest.
  line.clear();
  line.append(formatSeconds(seconds)).push_back(':');
  appendNumber(line, millis, 3);
  line.append(separator_);
  line.append("[").append(levelName).append("]").append(separator_);
  appendField(line, c1, separator_);
  appendField(line, c2, separator_);
  appendField(line, c3, separator_);
  appendField(line, c4, separator_);
  appendField(line, context, separator_);
  appendField(line, module, separator_);
  if (withThreadId_) appendNumber(line, currentThreadId(), 1);
  line.append(separator_);
  appendNumber(line, static_cast<unsigned>(cachedEffectiveUid()), 1);
  line.append(separator_);
  line.append(message).append(separator_);

  if (useLock) {
    if (!lockForWrite()) return true;
    if (crossProcessHeld_ && seconds - lastSizeCheck_ >= kSizeCheckIntervalSeconds && rotateIfNeeded())
      lastSizeCheck_ = seconds;
  }
  if (headerPending_) {
    // The header's own lines reuse this thread's buffers, so the built line is set aside.
    std::string own;
    own.swap(line);
    writeHeaderBlock(LOG_LEVEL_INFO, c1, c2, c3, c4, false);
    writeRaw(own);
    line.swap(own);
  } else {
    writeRaw(line);
  }

  if (useLock) unlockAfterWrite();
  return true;
}

void LogTargetDefault::writeRaw(const std::string& text) {
  stream_.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream_.put('\n');
  stream_.flush();
}

}  // namespace zuvu
