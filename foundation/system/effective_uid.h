// The effective user id for log lines. Asking the kernel costs a system call per line, so the
// answer is kept until the one place that switches the id says it changed.
#pragma once

#include <sys/types.h>

namespace zuvu {

// The process's effective user id.
uid_t cachedEffectiveUid();
// Called right after every seteuid of the process.
void noteEffectiveUidChanged();

}  // namespace zuvu
