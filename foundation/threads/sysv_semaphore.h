// Small wrappers over the System V semaphore calls shared by the machine-wide locks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace ZUVUUtils::sysv {

// The folder that keys the machine-wide locks: "/tmp" on the real machine, and the system
// root's "/private/tmp" (made when missing) when a system root is set. Processes below one
// root are one machine: they see each other's locks, and never those of another root.
std::string machineKeyFolder();
// The key ftok(3) makes of `path` and `id`, from the file's status looked up through the no-links
// layer: a root process looks at a file in a user's home only as that user. -1 (errno) when the
// file cannot be looked at.
key_t keyFor(const std::string& path, int id);
// Removes every set keyed by the system root's key folder, for a root that is being thrown
// away (the sets of a SystemLevelMutex are never removed otherwise); does nothing without a
// system root. The number of sets removed.
int removeMachineKeyedSets();
// Removes every set whose key ftok made from path, whatever its project id, for a path that is
// being thrown away with the processes that used it. The number of sets removed; 0 when path
// does not exist.
int removeSetsKeyedBy(const std::string& path);

// The set for key, or -1 when there is none (or it has fewer than nsems semaphores).
int lookup(key_t key, int nsems, int flags);
// The set for key, created when missing; created sets get every semaphore set by `init`
// (called with the new set id); -1 on failure.
int lookupOrCreate(key_t key, int nsems, bool (*init)(int semId, void* ctx), void* ctx);
// One operation on one semaphore; true when it was applied.
bool op(int semId, int index, int delta, int flags);
// One operation that waits at most `wait` (none for zero): true when applied; false with errno
// EAGAIN when it could not be applied within the wait (a signal ends the wait early too).
bool timedOp(int semId, int index, int delta, int flags, std::chrono::milliseconds wait);
// The semaphore's value, or -1 on failure.
int value(int semId, int index);
bool setValue(int semId, int index, int value);
// Removes the set.
bool remove(int semId);

}  // namespace ZUVUUtils::sysv
