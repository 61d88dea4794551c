#include "foundation/threads/sysv_semaphore.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

namespace ZUVUUtils::sysv {

int lookup(key_t key, int nsems, int flags) {
  int id = semget(key, nsems, flags);
  return id < 0 ? -1 : id;
}

int lookupOrCreate(key_t key, int nsems, bool (*init)(int, void*), void* ctx) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int id = semget(key, nsems, 0666);
    if (id >= 0) return id;
    if (errno != ENOENT) return -1;
    // Exclusive creation so that only the creator initialises the values.
    id = semget(key, nsems, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
      if (init && !init(id, ctx)) return -1;
      return id;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool op(int semId, int index, int delta, int flags) {
  sembuf b{};
  b.sem_num = static_cast<unsigned short>(index);
  b.sem_op = static_cast<short>(delta);
  b.sem_flg = static_cast<short>(flags);
  for (;;) {
    if (semop(semId, &b, 1) == 0) return true;
    if (errno != EINTR) return false;
  }
}

int value(int semId, int index) { return semctl(semId, index, GETVAL); }

bool setValue(int semId, int index, int value) { return semctl(semId, index, SETVAL, value) == 0; }

bool remove(int semId) { return semctl(semId, 0, IPC_RMID) == 0; }

}  // namespace ZUVUUtils::sysv
