// Test helpers for the System V set that keys a log file's write lock (ftok(path, 11)).
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/log/log_file_lock.h"

namespace logkey {

// The set keyed by the log file at path, or -1.
inline int semSetFor(const std::string& path) {
  return semget(ftok(path.c_str(), zuvu::LogFileLock::kProjectId), 0, 0);
}

// The key keeps only 16 bits of the file's inode, so a set that a killed writer of another log
// left behind can share it, and a writer of this log would then join that set and never see it
// removed. Makes the file at path (in an existing folder) one whose key no set holds: a fresh
// inode gives a fresh key; the files whose keys are taken stay beside it, so their inodes are
// not handed out again.
inline void giveTheLogAFreeKey(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  for (int i = 0; i < 64; ++i) {
    std::ofstream(path, std::ios::app).close();
    if (semSetFor(path) == -1) return;
    std::filesystem::rename(path, folder + "/key-taken-" + std::to_string(i));
  }
}

}  // namespace logkey
