// Lets a test act at the very moment the code under test has made a folder (mkdirat) or a FIFO
// (mkfifoat), where another user would swap what was made. Every test binary carries its own
// definitions of both calls: they call the C library's, then the hook, when one is set.
#pragma once

#include <functional>

namespace test_support {

// Sees the folder descriptor and the name of each entry made; what it does there is what the
// code under test finds next.
using MadeEntryHook = std::function<void(int folder, const char* name)>;

// Sets the hook for its lifetime (one at a time); the calls pass straight through otherwise.
// With alsoWhenRefused the hook sees a call that made nothing too (the name already stood
// there), as a walk through existing folders asks for each of them.
class ScopedMadeEntryHook {
 public:
  explicit ScopedMadeEntryHook(MadeEntryHook hook, bool alsoWhenRefused = false);
  ~ScopedMadeEntryHook();
  ScopedMadeEntryHook(const ScopedMadeEntryHook&) = delete;
  ScopedMadeEntryHook& operator=(const ScopedMadeEntryHook&) = delete;
};

}  // namespace test_support
