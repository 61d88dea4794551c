#include "foundation/threads/sysv_semaphore.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "compat/platform/no_links.h"
#include "compat/platform/paths.h"
#include "compat/platform/settings.h"

namespace ZUVUUtils::sysv {

std::string machineKeyFolder() {
  if (compat::Settings::instance().systemRoot() == "/") return "/tmp";
  const std::string folder = compat::paths::machine("/private/tmp");
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    ::mkdir(compat::paths::machine("/private").c_str(), 0755);
    // World-writable and sticky, as the machine's own.
    if (::mkdir(folder.c_str(), 0700) == 0) ::chmod(folder.c_str(), 01777);
  }
  return folder;
}

key_t keyFor(const std::string& path, int id) {
  struct stat status {};
  if (!compat::nolinks::status(path, status)) return -1;
  // ftok's own make-up: the id's low byte, the device's low byte, the inode's low 16 bits.
  return static_cast<key_t>((static_cast<uint32_t>(id & 0xff) << 24) |
                            ((static_cast<uint32_t>(status.st_dev) & 0xff) << 16) |
                            (static_cast<uint32_t>(status.st_ino) & 0xffff));
}

int removeMachineKeyedSets() {
  if (compat::Settings::instance().systemRoot() == "/") return 0;
  return removeSetsKeyedBy(compat::paths::machine("/private/tmp"));
}

int removeSetsKeyedBy(const std::string& path) {
  // ftok keeps the id's low byte in the key's top byte; the rest comes from the path's file.
  const key_t pathKey = keyFor(path, 1);
  if (pathKey == -1) return 0;
  constexpr key_t kPathBits = 0x00FFFFFF;
  seminfo info{};
  const int highest = semctl(0, 0, SEM_INFO, reinterpret_cast<semid_ds*>(&info));
  int removed = 0;
  for (int index = 0; index <= highest; ++index) {
    semid_ds ds{};
    const int semId = semctl(index, 0, SEM_STAT, &ds);
    if (semId < 0 || (ds.sem_perm.__key & kPathBits) != (pathKey & kPathBits)) continue;
    if (remove(semId)) ++removed;
  }
  return removed;
}

int lookup(key_t key, int nsems, int flags) {
  int id = semget(key, nsems, flags);
  return id < 0 ? -1 : id;
}

int lookupOrCreate(key_t key, int nsems, bool (*init)(int, void*), void* ctx) {
  // Open to every user: each set is shared across users by what it is for. The installer locks
  // keep one installation at a time on the machine, whoever runs it (the console user's windowed
  // run and an administrator's silent one must see each other's), and the log file's set is
  // shared by the console user's process and the root process writing the same log. A set root
  // made 0600 would be closed to the user's installer: it could not tell that root's run holds a
  // machine lock, nor take the log's lock beside root.
  constexpr int kSharedAcrossUsers = 0666;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int id = semget(key, nsems, kSharedAcrossUsers);
    if (id >= 0) return id;
    if (errno != ENOENT) return -1;
    // Exclusive creation so that only the creator initialises the values.
    id = semget(key, nsems, IPC_CREAT | IPC_EXCL | kSharedAcrossUsers);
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

bool timedOp(int semId, int index, int delta, int flags, std::chrono::milliseconds wait) {
  sembuf b{};
  b.sem_num = static_cast<unsigned short>(index);
  b.sem_op = static_cast<short>(delta);
  b.sem_flg = static_cast<short>(flags);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(seconds.count());
  timeout.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count());
  if (semtimedop(semId, &b, 1, &timeout) == 0) return true;
  if (errno == EINTR) errno = EAGAIN;
  return false;
}

int value(int semId, int index) { return semctl(semId, index, GETVAL); }

bool setValue(int semId, int index, int value) { return semctl(semId, index, SETVAL, value) == 0; }

bool remove(int semId) { return semctl(semId, 0, IPC_RMID) == 0; }

}  // namespace ZUVUUtils::sysv
