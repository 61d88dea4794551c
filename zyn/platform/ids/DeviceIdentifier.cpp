/*
 * Builds a device identifier by wrapping an innermost empty id in layers, each appending its own
 * hashed machine fact, and caches the result per kind in one process-wide map. GetDeviceIdentifier
 * checks the cache under its mutex. On a miss, ComputeDeviceIdentifier builds the layer chain for
 * the kind, asks the outermost layer for its id and stores it. The mutex is not held while
 * computing, so concurrent first calls can each compute and store. Each layer keeps its own copy
 * of the composed id, which its Matches uses.
 */
#include "zyn/platform/ids/DeviceIdentifier.h"

#include <map>
#include <mutex>

#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn::internal {

struct DeviceIdentifierCache {
  std::mutex mutex;
  std::map<DeviceIdentifierType, std::string> ids;
};

namespace {

// Made once for all threads and kept to the end of the process.
DeviceIdentifierCache* TheCache() {
  static std::once_flag once;
  static DeviceIdentifierCache* cache = nullptr;
  std::call_once(once, [] { cache = new DeviceIdentifierCache(); });
  return cache;
}

int MatchId(const std::string& id, const std::string& candidate, bool& matches) {
  // An empty id never matches, not even an empty candidate; the status is 1 whenever matches is
  // false.
  matches = !id.empty() && id == candidate;
  return matches ? 0 : 1;
}

}  // namespace

int DeviceIdentifierImpl::GetId(std::string& id) {
  id = id_;
  return 0;
}

int DeviceIdentifierImpl::Matches(const std::string& candidate, bool& matches) {
  return MatchId(id_, candidate, matches);
}

int BaseDeviceIdentifierDecorator::Matches(const std::string& candidate, bool& matches) {
  matches = false;
  // Only an empty cached id triggers a compose, whose failing status is returned; on success
  // Compose has filled cachedId_ as a side effect of GetId.
  if (cachedId_.empty()) {
    std::string id;
    const int status = GetId(id);
    if (status != 0) return status;
  }
  return MatchId(cachedId_, candidate, matches);
}

int BaseDeviceIdentifierDecorator::Compose(int hashStatus, const std::string& ownHash, const char* separator,
                                           std::string& id) {
  // A failed hash returns 1 at once, leaving both cachedId_ and `id` untouched.
  if (hashStatus != 0) return 1;
  std::string text;
  const int innerStatus = inner_ ? inner_->GetId(text) : 1;
  if (innerStatus == 0) {
    // The separator goes in only after a non-empty inner id, so a layer over the innermost empty
    // id yields its hash alone. When the inner layer fails, the empty text is still stored and
    // handed out with status 1.
    if (!text.empty()) text += separator;
    text += ownHash;
  }
  cachedId_ = text;
  id = text;
  return innerStatus == 0 ? 0 : 1;
}

int DeviceIdentifierForDevice::GetId(std::string& id) {
  std::string hash;
  const int status = OSUtils::GetHashedPlatformSerial(hash);
  return Compose(status, hash, kDot, id);
}

int DeviceIdentifierForUser::GetId(std::string& id) {
  std::string hash;
  const int status = OSUtils::GetHashedConsoleUserAndSerial(hash);
  return Compose(status, hash, kDash, id);
}

int DeviceIdentifierForVDI::GetId(std::string& id) {
  std::string hash;
  const int status = OSUtils::GetHashedConsoleUserAndSerial(hash);
  return Compose(status, hash, kDash, id);
}

int LookupCachedDeviceIdentifier(DeviceIdentifierCache& cache, DeviceIdentifierType type, std::string& id) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto found = cache.ids.find(type);
  if (found == cache.ids.end()) {
    id.clear();
    return 1;
  }
  id = found->second;
  return 0;
}

int ComputeDeviceIdentifier(DeviceIdentifierCache& cache, DeviceIdentifierType type, std::string& id) {
  std::unique_ptr<DeviceIdentifier> chain;
  // The resulting texts are as follows. VDI gives the user-and-serial hash alone. User gives the
  // platform-serial hash, the dash, then the user-and-serial hash. Every other kind gives the
  // platform-serial hash alone.
  if (type == kDeviceIdentifierVdi) {
    chain = std::make_unique<DeviceIdentifierForVDI>(new DeviceIdentifierImpl());
  } else if (type == kDeviceIdentifierUser) {
    chain = std::make_unique<DeviceIdentifierForUser>(new DeviceIdentifierForDevice(new DeviceIdentifierImpl()));
  } else {
    chain = std::make_unique<DeviceIdentifierForDevice>(new DeviceIdentifierImpl());
  }
  const int status = chain->GetId(id);
  chain.reset();
  if (status != 0) return status;
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.ids[type] = id;
  return 0;
}

int GetDeviceIdentifier(DeviceIdentifierType type, std::string& id) {
  DeviceIdentifierCache* cache = TheCache();
  if (cache == nullptr) return 1;
  const int status = LookupCachedDeviceIdentifier(*cache, type, id);
  // A cached id that is found but empty is treated as a miss and computed again; a lookup miss has
  // already cleared `id`.
  if (!id.empty()) return status;
  return ComputeDeviceIdentifier(*cache, type, id);
}

int ClearDeviceIdentifierCache() {
  DeviceIdentifierCache* cache = TheCache();
  std::lock_guard<std::mutex> lock(cache->mutex);
  cache->ids.clear();
  return 0;
}

}  // namespace orvix::zyn::internal
