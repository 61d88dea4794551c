// A machine-wide two-state try-lock on a System V semaphore keyed by ftok("/tmp", id) (the
// system root's tmp folder when a root is set: sysv::machineKeyFolder).
// Only the low 8 bits of the id count. The holder removes the set when it unlocks, so no set
// is left behind; a process that ends while holding it gives the unit back (undo) and leaves
// the set for the next holder to remove.
#pragma once

namespace ZUVUUtils {

class SystemLevelMutex {
 public:
  explicit SystemLevelMutex(int id);
  // Releases the lock when this object holds it.
  virtual ~SystemLevelMutex();
  SystemLevelMutex(const SystemLevelMutex&) = delete;
  SystemLevelMutex& operator=(const SystemLevelMutex&) = delete;

  // Takes the lock without waiting; true when this object holds it (also when it already did).
  virtual bool tryLock();
  // Gives the lock back; true when not held or given back.
  virtual bool unlock();
  // True when some process (this one included) holds the lock. Changes nothing.
  virtual bool isLocked();
  // Waits while another holder has the lock; true when free (or never made).
  virtual bool waitForUnlock();

  int id() const { return id_; }

 private:
  int id_;
  int semId_ = -1;
  bool locked_ = false;
};

// isLocked of a temporary object for the id.
bool isSystemLevelMutexLocked(int id);

}  // namespace ZUVUUtils
