// The installer's log file target: appends one line per entry to a log file that several
// processes may share; lines stay whole through a cross-process write lock keyed on the
// file's path, waited for within a short bound (another user can hold it): past it the line is
// written all the same. Secrets are kept out of the lines; the file is rotated by size.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/log_attributes.h"
#include "foundation/log/log_target_base.h"
#include "foundation/system/unique_fd.h"

namespace zuvu {

class LogFileLock;

class LogTargetDefault : public LogTargetBase {
 public:
  explicit LogTargetDefault(const char* name);
  ~LogTargetDefault() override;

  // Opens the file at filePath for appending; a final symbolic link is replaced by a new
  // file; false when a parent folder is a link, the file has several hard links, or it
  // cannot be opened. A new file gets the log file mode.
  bool openLogFile(std::fstream& stream) override;
  // Opens the file (in the user's log folder when no path is set), joins its write lock and
  // runs the rotation check; false when the location is invalid or the file cannot be opened.
  bool open() override;
  // Closes the file and leaves the write lock. Always true.
  bool close() override;
  // Writes one line for an entry at or above the threshold. Always true.
  bool write(int level, const char* c1, const char* c2, const char* c3, const char* c4, const char* context,
             const char* module, const char* format, va_list* args, uint64_t timeMs, bool useLock) override;
  // Writes a block as separate entries: the record alone, or, when its merge flag is set,
  // the target's header block after merging the record into it. Always true.
  bool writeWithAttributes(int level, const char* c1, const char* c2, const char* c3, const char* c4,
                           const LogAttributes& attributes, bool useLock) override;
  // Appends text and a newline to the file and flushes it.
  virtual void writeRaw(const std::string& text);

  // Rotates the file when it has reached the size for the current level; see log_rotation.h.
  // Without rotation, whether the size could be read; with it, whether the file reopened.
  bool rotateIfNeeded();
  // Deletes old dated copies, keeping those of the last `days` days, at most days + 1 files.
  // Reads only the log's own folder, at most the listing's cap of its entries
  // (compat/platform/folder_names.h), and nothing once a termination signal was recorded.
  void purgeOldLogs(int days);
  // Fills the header block with the machine's facts.
  void buildHeaderBlock();

  const LogAttributes& headerBlock() const { return headerBlock_; }
  bool headerPending() const { return headerPending_; }
  bool withThreadId() const { return withThreadId_; }
  const std::vector<std::string>& credentialKeys() const { return credentialKeys_; }
  // True while the write lock is the cross-process semaphore set (not the file-lock fallback).
  bool hasSemaphoreLock() const;

 private:
  // Writes the target's own header block (what a rotation puts at the top of the file).
  void writeHeaderBlock(int level, const char* c1, const char* c2, const char* c3, const char* c4, bool useLock);
  bool writeBlock(int level, const char* c1, const char* c2, const char* c3, const char* c4,
                  const LogAttributes& block, bool useLock);
  // Switches the write lock to the file lock for the rest of the run; warns once per process.
  void useFileLockFallback(int error);
  // Takes the in-process mutex, and the cross-process lock within its bound (crossProcessHeld_
  // tells which); false, with nothing held, only when the target is not open.
  bool lockForWrite();
  bool takeCrossProcessLock();
  // The cross-process lock's wait passed its bound: warns once per process; false.
  bool heldElsewhere();
  void unlockAfterWrite();
  bool copyFile(const std::string& source, const std::string& destination);
  bool truncateLogFile();

  std::unique_ptr<LogFileLock> fileLock_;
  LogAttributes headerBlock_;
  bool headerPending_ = false;
  bool withThreadId_ = true;
  int64_t lastSizeCheck_ = 0;
  std::vector<std::string> credentialKeys_;
  // Threads of this process take the mutex around the cross-process lock (the semaphore set,
  // or an flock on the file when no set can be had), which alone does not order them for the
  // fallback and the target's own fields.
  UniqueFd fallbackFd_;
  std::mutex threadMutex_;
  bool usingFallback_ = false;
  // Under threadMutex_: whether this line holds the cross-process lock, and whether a wait for it
  // already passed its bound (later lines then take it only when it is free at once).
  bool crossProcessHeld_ = false;
  bool lockWaitSpent_ = false;
};

}  // namespace zuvu
