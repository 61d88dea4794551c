// Small wrappers over the System V semaphore calls shared by the machine-wide locks.
#pragma once

#include <sys/types.h>

namespace ZUVUUtils::sysv {

// The set for key, or -1 when there is none (or it has fewer than nsems semaphores).
int lookup(key_t key, int nsems, int flags);
// The set for key, created when missing; created sets get every semaphore set by `init`
// (called with the new set id); -1 on failure.
int lookupOrCreate(key_t key, int nsems, bool (*init)(int semId, void* ctx), void* ctx);
// One operation on one semaphore; true when it was applied.
bool op(int semId, int index, int delta, int flags);
// The semaphore's value, or -1 on failure.
int value(int semId, int index);
bool setValue(int semId, int index, int value);
// Removes the set.
bool remove(int semId);

}  // namespace ZUVUUtils::sysv
