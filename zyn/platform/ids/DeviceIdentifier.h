// Device identifiers: a text naming the machine, composed from hashed machine facts by layers
// around an empty innermost id, and a process-wide cache that computes each kind once.
#pragma once

#include <memory>
#include <string>

namespace orvix::zyn::internal {

// 0 device, 1 user, 2 VDI; any other value is computed like 0 and cached under its own number.
using DeviceIdentifierType = int;
inline constexpr DeviceIdentifierType kDeviceIdentifierDevice = 0;
inline constexpr DeviceIdentifierType kDeviceIdentifierUser = 1;
inline constexpr DeviceIdentifierType kDeviceIdentifierVdi = 2;

class DeviceIdentifier {
 public:
  virtual ~DeviceIdentifier() = default;
  // 0 with the id.
  virtual int GetId(std::string& id) = 0;
  // 0 with `matches` set when `candidate` is this id; 1 otherwise (`matches` false).
  virtual int Matches(const std::string& candidate, bool& matches) = 0;
};

// The innermost layer: an id that is always empty.
class DeviceIdentifierImpl : public DeviceIdentifier {
 public:
  int GetId(std::string& id) override;
  int Matches(const std::string& candidate, bool& matches) override;

 private:
  std::string id_;
};

// A layer around an inner identifier, which it owns.
class BaseDeviceIdentifierDecorator : public DeviceIdentifier {
 public:
  explicit BaseDeviceIdentifierDecorator(DeviceIdentifier* inner) : inner_(inner) {}
  int Matches(const std::string& candidate, bool& matches) override;

 protected:
  // The inner id, the separator when it is not empty, then `ownHash`; kept and handed out.
  int Compose(int hashStatus, const std::string& ownHash, const char* separator, std::string& id);

  std::string cachedId_;
  std::unique_ptr<DeviceIdentifier> inner_;
};

// Adds the hashed platform serial, after ".".
class DeviceIdentifierForDevice : public BaseDeviceIdentifierDecorator {
 public:
  using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;
  int GetId(std::string& id) override;
};

// Adds the hashed console user and serial, after "-".
class DeviceIdentifierForUser : public BaseDeviceIdentifierDecorator {
 public:
  using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;
  int GetId(std::string& id) override;
};

class DeviceIdentifierForVDI : public BaseDeviceIdentifierDecorator {
 public:
  using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;
  int GetId(std::string& id) override;
};

struct DeviceIdentifierCache;

// 0 with the id of the kind, from the cache or computed and cached; 1 when it cannot be computed.
int GetDeviceIdentifier(DeviceIdentifierType type, std::string& id);
// 0 with the cached id; 1 with `id` empty when the kind is not cached.
int LookupCachedDeviceIdentifier(DeviceIdentifierCache& cache, DeviceIdentifierType type, std::string& id);
// 0 when the id was computed and cached; else the failing status.
int ComputeDeviceIdentifier(DeviceIdentifierCache& cache, DeviceIdentifierType type, std::string& id);
// Empties the cache so ids are computed afresh. Always 0.
int ClearDeviceIdentifierCache();

}  // namespace orvix::zyn::internal
