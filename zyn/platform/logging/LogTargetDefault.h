// The SDK's log file target: one text line of space-separated key=value fields per record,
// messages that carry tokens or passwords redacted, every line flushed at once, and the file
// rotated into time-stamped copies (a named file at every start and then at most once per
// rotation interval once it holds 100 KiB; the default file only from 2 MiB).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "zyn/platform/logging/LogTargetBase.h"

namespace orvix::zyn {

class LogTargetDefault : public LogTargetBase {
 public:
  // Base defaults (with the level files read), then the name.
  explicit LogTargetDefault(const char* name);
  ~LogTargetDefault() override;

  // Opens for appending; a file it creates gets mode 0644 and the console user as owner. A link
  // at the path is refused, never followed.
  bool OpenLogFile(UniqueFd& stream) override;
  // Opens the file and runs the first rotation check; false when disabled or not openable.
  bool Initialize() override;
  bool Close() override;
  bool WriteHeader(const std::string& sessionId, const char* codecId, const char* deviceId, const char* osUserId,
                   const char* extraValue) override;
  // Writes the record when its level is not below the target's. False only when a rotation check
  // was due and the file's size could not be read; the record is written either way.
  bool Write(int32_t level, const std::string& sessionId, const std::string& productTag,
             const std::string& libraryTag, const std::string& subComponent, const char* errorId,
             const char* extraText, const char* format, va_list args, int64_t timeMs) override;

  // Rotates the file when due; call with the write lock held. True when nothing was due for an
  // empty file or the reopening after a rotation worked.
  bool CheckLogFile();

  // One record's or header's line, without its newline.
  void FormatRecord(const std::string& sessionId, const std::string& libraryTag, const std::string& subComponent,
                    const std::string& errorId, std::string message, int64_t timeMs, std::string& line);
  void FormatHeader(const std::string& sessionId, const std::string& codecId, const std::string& deviceId,
                    const std::string& osUserId, const std::string& extraValue, std::string& line);

  // Seconds since 1970 of the last record (or header) formatted, and of the last rotation check.
  int64_t GetLastRecordTime() const { return lastRecordTime_; }
  void SetLastRecordTime(int64_t seconds) { lastRecordTime_ = seconds; }
  int64_t GetLastRotationCheck() const { return lastRotationCheck_; }

  // Date and time ("%Y-%m-%dT%H:%M:%S") and zone offset of one second in local time, kept for
  // the next record of the same second.
  struct LocalSecond {
    int64_t seconds = 0;
    std::string date;
    std::string zone;
  };
  const LocalSecond& LocalTimeOf(int64_t seconds);

 private:
  int64_t lastRotationCheck_ = 0;
  int64_t lastRecordTime_ = 0;
  LocalSecond localSecond_;
  std::mutex writeMutex_;
};

// Local time as 2026-12-13T10:11:12:045+0100 for `millis` since 1970 (0: now); the seconds become
// the target's last record time.
void FormatLogTimestamp(LogTargetDefault& target, int64_t millis, std::string& out);

// The calling thread's kernel id in decimal.
std::string GetThreadIdString();

// Appends `key`=`value` to `line`, after `separator` unless the line is still empty.
void JoinRecordFields(std::string& line, const std::string& separator, const char* key, const std::string& value);

}  // namespace orvix::zyn
