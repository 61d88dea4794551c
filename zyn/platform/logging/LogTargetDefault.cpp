#include "zyn/platform/logging/LogTargetDefault.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "compat/platform/no_links.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn {
namespace {

using Files = FileHandlingUtilsWithLocking;

constexpr int64_t kRotationSize = 102400;
constexpr int64_t kDefaultFileRotationSize = 2097152;
// The most of a rotated log its copy keeps (its tail): the log lies in the user's place at any size
// that user chose, and a whole copy would cost the run minutes and the user's disk as much again.
constexpr int64_t kRotatedCopyLimit = 2 * kDefaultFileRotationSize;
constexpr size_t kMessageBuffer = 4096;  // formatted with a limit one below, so at most 4094 characters
constexpr mode_t kLogFileMode = 0644;
// Names tried for a rotated copy when its time-stamped name is taken.
constexpr int kCopyNameAttempts = 100;
constexpr char kTokenMark[] = "eyJ";
constexpr char kSignedTokenMark[] = ".eyJ";
constexpr char kPasswordMark[] = "password=";
constexpr char kTokenSkipped[] = "Found access/device token. Log skipped.";
constexpr char kLogSkipped[] = "Log skipped.";
// The key of the header's seventh field.
constexpr auto kExtraHeaderKey = HideString("ExtraInfo");

int64_t NowSeconds() {
  timeval now{};
  OSUtils::GetTimeOfDay(now);
  return static_cast<int64_t>(now.tv_sec);
}

std::string DefaultLogFileName() { return std::string(kLogFilePrefix) + kDefaultLogName + ".log"; }

void WriteLine(const UniqueFd& stream, std::string line) {
  if (!stream.IsValid()) return;
  line += '\n';
  int64_t errorNumber = 0;
  Files::WriteAllToFd(stream.Get(), line, errorNumber);  // one write, so lines of processes never mix
}

}  // namespace

LogTargetDefault::LogTargetDefault(const char* name) : LogTargetBase(name) {
  InitDefaults();
  SetName(name);
}

LogTargetDefault::~LogTargetDefault() { stream_.Reset(); }

bool LogTargetDefault::OpenLogFile(UniqueFd& stream) {
  // The look and the mode below a user's home are the user's own doing, never root's.
  const compat::nolinks::ActAs as(compat::nolinks::identityAt(path_));
  if (!as.ok()) return false;
  struct stat info {};
  const bool existed = compat::nolinks::status(path_, info, false);
  stream.Reset();
  // Made relative to its folder without following a link, as the user below the user's home.
  stream.Reset(compat::nolinks::openFile(path_, O_WRONLY | O_APPEND | O_CREAT, kLogFileMode));
  if (stream.IsValid() && !existed && ::fchmod(stream.Get(), kLogFileMode) != 0) {
    std::fprintf(stderr, "\n Error Set File permissions. errno = %s", std::strerror(errno));
  }
  return stream.IsValid();
}

bool LogTargetDefault::Initialize() {
  if (!enabled_) return false;
  if (path_.empty()) {
    std::string folder;
    OSUtils::GetSdkLogFolder(folder);
    if (folder.empty() || !Files::AppendPathComponent(folder, fileName_)) return false;
    path_ = folder;
  }
  if (!OpenLogFile(stream_)) return false;
  lastRotationCheck_ = lastRecordTime_ = NowSeconds();
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    CheckLogFile();
  }
  opened_ = true;
  return true;
}

bool LogTargetDefault::Close() {
  stream_.Reset();
  opened_ = false;
  return true;
}

bool LogTargetDefault::Write(int32_t level, const std::string& sessionId, const std::string& /*productTag*/,
                             const std::string& libraryTag, const std::string& subComponent, const char* errorId,
                             const char* /*extraText*/, const char* format, va_list args, int64_t timeMs) {
  if (level_ > level) return true;
  std::lock_guard<std::mutex> lock(writeMutex_);
  // The size matters only once a rotation check is due, so only then is it read: a file-system
  // call per record would cost more than the line's own write.
  bool sized = true;
  if (lastRecordTime_ - lastRotationCheck_ >= rotationCheckInterval_) {
    int64_t size = 0;
    sized = Files::GetFileSize(path_, size);
    if (sized && size >= kRotationSize && CheckLogFile()) lastRotationCheck_ = lastRecordTime_;
  }
  char message[kMessageBuffer];
  message[0] = '\0';
  if (format != nullptr) std::vsnprintf(message, kMessageBuffer - 1, format, args);
  std::string line;
  FormatRecord(sessionId, libraryTag, subComponent, errorId != nullptr ? errorId : "", message, timeMs, line);
  WriteLine(stream_, std::move(line));
  return sized;
}

bool LogTargetDefault::WriteHeader(const std::string& sessionId, const char* codecId, const char* deviceId,
                                   const char* osUserId, const char* extraValue) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (lastRecordTime_ - lastRotationCheck_ >= rotationCheckInterval_ && CheckLogFile()) {
    lastRotationCheck_ = lastRecordTime_;
  }
  auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
  std::string line;
  FormatHeader(sessionId, text(codecId), text(deviceId), text(osUserId), text(extraValue), line);
  WriteLine(stream_, std::move(line));
  return true;
}

bool LogTargetDefault::CheckLogFile() {
  int64_t size = 0;
  if (!Files::GetFileSize(path_, size)) return false;
  if (size == 0) return true;
  if (path_.find(DefaultLogFileName()) != std::string::npos && size < kDefaultFileRotationSize) return false;

  stream_.Reset();
  std::string stamped = path_;
  MakeTimestampedFileName(stamped);
  // The copy is always a new file: a name that is taken (a link someone planted among them) gets
  // the next free one instead of being written through.
  for (int attempt = 0; attempt < kCopyNameAttempts; ++attempt) {
    std::string copy = stamped;
    if (attempt > 0) {
      std::string extension;
      const bool hasExtension = Files::GetExtension(stamped, extension);
      Files::RemoveExtension(copy);
      copy += '-';
      copy += std::to_string(attempt);
      if (hasExtension) Files::AppendExtension(copy, extension);
    }
    struct stat info {};
    if (compat::nolinks::status(copy, info, false)) continue;
    if (Files::CopyFile(path_, copy, kRotatedCopyLimit)) {
      UniqueFd emptied(compat::nolinks::openFile(path_, O_WRONLY | O_TRUNC, 0));
    }
    break;
  }
  return OpenLogFile(stream_);
}

void LogTargetDefault::FormatRecord(const std::string& sessionId, const std::string& libraryTag,
                                    const std::string& subComponent, const std::string& errorId, std::string message,
                                    int64_t timeMs, std::string& line) {
  std::string timestamp;
  FormatLogTimestamp(*this, timeMs, timestamp);
  const size_t token = message.find(kTokenMark);
  if (token != std::string::npos && message.find(kSignedTokenMark, token) != std::string::npos) message = kTokenSkipped;
  if (message.find(kPasswordMark) != std::string::npos) message = kLogSkipped;

  line.clear();
  JoinRecordFields(line, separator_, "SessionID", sessionId);
  JoinRecordFields(line, separator_, "Timestamp", timestamp);
  JoinRecordFields(line, separator_, "ThreadID", GetThreadIdString());
  JoinRecordFields(line, separator_, "Component", libraryTag + "_" + subComponent);
  if (!errorId.empty()) JoinRecordFields(line, separator_, "ErrorID", errorId);
  if (!message.empty()) JoinRecordFields(line, separator_, "Description", "\"" + message + "\"");
}

void LogTargetDefault::FormatHeader(const std::string& sessionId, const std::string& codecId,
                                    const std::string& deviceId, const std::string& osUserId,
                                    const std::string& extraValue, std::string& line) {
  std::string timestamp;
  FormatLogTimestamp(*this, 0, timestamp);
  line.clear();
  if (!sessionId.empty()) JoinRecordFields(line, separator_, "SessionID", sessionId);
  JoinRecordFields(line, separator_, "Timestamp", timestamp);
  JoinRecordFields(line, separator_, "ThreadID", GetThreadIdString());
  JoinRecordFields(line, separator_, "CodecID", codecId);
  JoinRecordFields(line, separator_, "DeviceID", deviceId);
  JoinRecordFields(line, separator_, "OSUserID", osUserId);
  if (!extraValue.empty()) JoinRecordFields(line, separator_, RevealHiddenString(kExtraHeaderKey).c_str(), extraValue);
}

void FormatLogTimestamp(LogTargetDefault& target, int64_t millis, std::string& out) {
  time_t seconds = 0;
  int fraction = 0;
  if (millis != 0) {
    seconds = static_cast<time_t>(millis / 1000);
    fraction = static_cast<int>(millis % 1000);
  } else {
    timeval now{};
    OSUtils::GetTimeOfDay(now);
    seconds = now.tv_sec;
    fraction = static_cast<int>(now.tv_usec / 1000);
  }
  target.SetLastRecordTime(static_cast<int64_t>(seconds));
  char milliseconds[256];
  std::snprintf(milliseconds, sizeof(milliseconds), ":%.3d", fraction);
  const LogTargetDefault::LocalSecond& local = target.LocalTimeOf(static_cast<int64_t>(seconds));
  out.assign(local.date).append(milliseconds).append(local.zone);
}

const LogTargetDefault::LocalSecond& LogTargetDefault::LocalTimeOf(int64_t seconds) {
  // Records come many to a second; the local-time conversion is the costly part of the stamp.
  if (localSecond_.seconds == seconds && !localSecond_.date.empty()) return localSecond_;
  const time_t time = static_cast<time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char date[256];
  char zone[256];
  std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof(zone), "%z", &local);
  localSecond_ = {seconds, date, zone};
  return localSecond_;
}

namespace {

// A thread keeps its id, so each thread asks the kernel once; a forked child starts a new
// generation, since its thread has a new id but a copy of the parent's thread-local cache.
std::atomic<uint64_t> gForkGeneration{1};

void StartForkGeneration() { gForkGeneration.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::string GetThreadIdString() {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, &StartForkGeneration) == 0;
  (void)registered;
  thread_local uint64_t cachedGeneration = 0;
  thread_local std::string cachedId;
  const uint64_t generation = gForkGeneration.load(std::memory_order_relaxed);
  if (cachedGeneration != generation) {
    cachedId = std::to_string(static_cast<uint64_t>(::gettid()));
    cachedGeneration = generation;
  }
  return cachedId;
}

void JoinRecordFields(std::string& line, const std::string& separator, const char* key, const std::string& value) {
  if (!line.empty()) line += separator;
  line.append(key).append("=").append(value);
}

}  // namespace orvix::zyn
