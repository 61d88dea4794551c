// State and operations common to every log target: name, file name and folder, level
// threshold with its marker files, registration count.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <atomic>
#include <mutex>
#include <string>

namespace zuvu {

struct LogAttributes;

class LogTargetBase {
 public:
  LogTargetBase();
  virtual ~LogTargetBase() = default;
  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  // (Re)opens the file at `filePath` for appending into `stream`.
  virtual bool openLogFile(std::fstream& stream) = 0;
  // Makes the target ready to write; the registry registers it only when this succeeds.
  virtual bool open() = 0;
  virtual bool close() = 0;
  // Writes one entry; `args` may be null (the format is then the message as it stands);
  // timeMs 0 means now.
  virtual bool write(int level, const char* c1, const char* c2, const char* c3, const char* c4, const char* context,
                     const char* module, const char* format, va_list* args, uint64_t timeMs, bool useLock) = 0;
  // Writes a block of lines from an attributes record.
  virtual bool writeWithAttributes(int level, const char* c1, const char* c2, const char* c3, const char* c4,
                                   const LogAttributes& attributes, bool useLock) = 0;

  bool setName(const char* name);
  const std::string& getName() const { return name_; }

  int getLogLevel() const { return level_; }
  // Sets the threshold, then lets marker files in the user's log folder lower it.
  void setLogLevel(int level);
  // Sets the file name and folder (the user's log folder + "/Lumora/OLU" when folder is
  // empty); false, and the location invalid, for a file name with a folder part.
  bool setLogLocation(const char* fileName, const char* folder);

  const std::string& fileName() const { return fileName_; }
  const std::string& filePath() const { return filePath_; }
  bool locationValid() const { return locationValid_; }
  bool isOpen() const { return isOpen_; }

  void addRegistration();
  void removeRegistration();
  int registrationCount() const { return registrationCount_; }

  const std::string& separator() const { return separator_; }

  // The user's log folder (home + "/Library/Logs"), created with mode 0700 when missing:
  // by the console user's home first, then by the home seen as the console user.
  static bool userLogFolder(std::string& out);

 protected:
  std::string name_;
  std::string separator_ = " | ";
  std::string fileName_ = "ZUVU.log";
  std::string filePath_;
  int level_ = 30;
  std::fstream stream_;
  bool locationValid_ = true;
  bool isOpen_ = false;

 private:
  std::atomic<int> registrationCount_{0};
  std::mutex countMutex_;
};

}  // namespace zuvu
