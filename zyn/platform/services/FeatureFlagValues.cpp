/*
 * Holds one replaceable flag reader and one reloader in a process-wide slot. Each query copies the
 * function under the mutex and calls it unlocked, so a reader that runs long or installs a new
 * reader does not block other callers or deadlock.
 */
#include "zyn/platform/services/FeatureFlagValues.h"

#include <mutex>

namespace orvix::zyn {
namespace {

struct ReaderSlot {
  std::mutex mutex;
  FeatureFlagValueReader reader;
  FeatureFlagReloader reloader;
};

ReaderSlot& Slot() {
  static auto* slot = new ReaderSlot();  // reached from exit-time code too
  return *slot;
}

}  // namespace

FeatureFlagValueReader SetFeatureFlagValueReader(FeatureFlagValueReader reader) {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  std::swap(Slot().reader, reader);
  return reader;
}

bool GetFeatureFlagValue(const std::string& name, const std::string& defaultValue, std::string& value,
                         int snapshot) {
  FeatureFlagValueReader reader;
  {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    reader = Slot().reader;
  }
  try {
    if (reader && reader(name, defaultValue, value, snapshot)) return true;
  } catch (...) {
    // An unreadable flag counts as unknown.
  }
  // Reached when there is no reader, when the reader returns false, or when it throws. In each
  // case value is reset to the default, even if the reader had written part of a value.
  value = defaultValue;
  return false;
}

bool IsFeatureFlagEnabled(const std::string& name, int snapshot) {
  std::string value;
  // The empty default means an unknown flag counts as off.
  return GetFeatureFlagValue(name, "", value, snapshot) && value == "true";
}

FeatureFlagReloader SetFeatureFlagReloader(FeatureFlagReloader reloader) {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  std::swap(Slot().reloader, reloader);
  return reloader;
}

bool ReloadFeatureFlagsFromFiles() {
  FeatureFlagReloader reloader;
  {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    reloader = Slot().reloader;
  }
  if (!reloader) return false;
  reloader();
  return true;
}

}  // namespace orvix::zyn
