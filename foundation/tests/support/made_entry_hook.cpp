/*
 * Replaces mkfifoat and mkdirat for the test binary. Each finds the C library's definition once
 * through dlsym(RTLD_NEXT), calls it, then hands the result to afterMade, which runs the test's
 * hook with the folder descriptor and name. The hook runs when the call succeeded, or on every
 * call when alsoWhenRefused was set. ScopedMadeEntryHook sets and clears the shared hook and flag
 * under one lock. afterMade copies the hook under that lock and calls it outside it, so the hook
 * can make entries itself; a thread-local flag lets those nested calls pass straight through.
 */
#include "foundation/tests/support/made_entry_hook.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace {

// Never destroyed: a call made while the program exits still finds them.
std::mutex& hookLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

test_support::MadeEntryHook& currentHook() {
  static auto* hook = new test_support::MadeEntryHook;
  return *hook;
}

bool gAlsoWhenRefused = false;  // under hookLock()

// Runs the hook after a successful call; a call the hook itself makes passes straight through.
int afterMade(int result, int folder, const char* name) {
  static thread_local bool inHook = false;
  if (inHook) return result;
  const int error = errno;
  test_support::MadeEntryHook hook;
  {
    std::lock_guard<std::mutex> guard(hookLock());
    if (result == 0 || gAlsoWhenRefused) hook = currentHook();
  }
  if (hook) {
    inHook = true;
    hook(folder, name);
    inHook = false;
  }
  // Restored so the caller sees the real call's errno, not whatever the hook's own calls left
  // behind.
  errno = error;
  return result;
}

template <typename Call>
Call nextDefinition(const char* name) {
  return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace test_support {

ScopedMadeEntryHook::ScopedMadeEntryHook(MadeEntryHook hook, bool alsoWhenRefused) {
  std::lock_guard<std::mutex> guard(hookLock());
  currentHook() = std::move(hook);
  gAlsoWhenRefused = alsoWhenRefused;
}

ScopedMadeEntryHook::~ScopedMadeEntryHook() {
  std::lock_guard<std::mutex> guard(hookLock());
  currentHook() = nullptr;
  gAlsoWhenRefused = false;
}

}  // namespace test_support

extern "C" int mkfifoat(int folder, const char* name, mode_t mode) noexcept {
  using Call = int (*)(int, const char*, mode_t);
  static const Call real = nextDefinition<Call>("mkfifoat");
  return afterMade(real(folder, name, mode), folder, name);
}

extern "C" int mkdirat(int folder, const char* name, mode_t mode) noexcept {
  using Call = int (*)(int, const char*, mode_t);
  static const Call real = nextDefinition<Call>("mkdirat");
  return afterMade(real(folder, name, mode), folder, name);
}
