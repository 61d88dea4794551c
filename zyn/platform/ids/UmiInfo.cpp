/*
 * Builds the machine-identifier list from the factory's device id; in VDI mode every field stays
 * empty.
 */
#include "zyn/platform/ids/UmiInfo.h"

#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/factory/ZynLibFactory.h"

namespace orvix::zyn {
namespace {

constexpr char kUmiVersion[] = "u01";

}  // namespace

UmiInfo::UmiInfo() {
  auto factory = ZynLibFactory::GetInstance();
  if (factory->IsVdiMode()) return;
  const std::string deviceId = factory->GetDeviceId();
  // There is one entry, prefixed with the version; the primary id stays unprefixed.
  ids_.push_back(kUmiVersion + deviceId);
  for (const std::string& id : ids_) {
    if (!idListText_.empty()) idListText_ += kPipe;
    idListText_ += id;
  }
  version_ = kUmiVersion;
  primaryId_ = deviceId;
}

}  // namespace orvix::zyn
