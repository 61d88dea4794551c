/*
 * Wraps a POSIX mutex so that each failed init, lock, unlock or destroy logs its text and ends the
 * process with its own exit code, which lets lock_guard and callers use it without any error
 * handling.
 */
#include "download/engine/file/engine_mutex.h"

#include <cstdlib>

#include "download/engine/log/engine_log.h"

namespace zure {
namespace {
[[noreturn]] void die(const char* text, int exitCode) {
  engineLog(zuvu::LOG_LEVEL_ERROR, "%s", text);
  std::exit(exitCode);
}
}  // namespace

EngineMutex::EngineMutex() {
  if (pthread_mutex_init(&mutex_, nullptr) != 0) die("Error initializing mutex", MUTEX_EXIT_CREATE);
}

EngineMutex::~EngineMutex() {
  if (pthread_mutex_destroy(&mutex_) != 0) die("Error deleting mutex", MUTEX_EXIT_DESTROY);
}

void EngineMutex::lock() {
  if (pthread_mutex_lock(&mutex_) != 0) die("Error acquiring mutex", MUTEX_EXIT_LOCK);
}

void EngineMutex::unlock() {
  if (pthread_mutex_unlock(&mutex_) != 0) die("Error releasing mutex", MUTEX_EXIT_UNLOCK);
}

}  // namespace zure
