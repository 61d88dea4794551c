// The factory's accessors of the principal components and its current device id.
#include "zyn/identity/principal/PrincipalComponents.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/feature/ZynFeatureManager.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/identity/principal/UserPrincipalManager.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/storage/helper/ZynuHelper.h"

namespace orvix::zyn {
namespace {

constexpr char kModule[] = "ZynLibFactory";
constexpr char kCreatorId[] = "ZYN_CREATOR_ID";
constexpr char kGroupId[] = "ZYN_GROUP_ID";

// Storage telemetry of a device id that changed while the process runs.
constexpr int32_t kDeviceIdChangedSubCategory = 448;
constexpr int32_t kDeviceIdChangedCode = 508;

// `current` is the id last returned, and `previous` is the id returned by the call before it. Both
// are guarded by `mutex`, and the factory's reset hook clears both.
struct CurrentDeviceId {
  std::mutex mutex;
  std::string current;
  std::string previous;
};

CurrentDeviceId& DeviceIds() {
  static auto* ids = new CurrentDeviceId();  // lives as long as any thread may ask
  return *ids;
}

// A token answer for UpdateIdentity: a refresh with the configured client identity.
int32_t FetchTokenAnswer(const std::string& deviceToken, const std::string& deviceId, std::string& answer) {
  // Empty texts take the configuration's scope, client id and secret. Without a configuration the
  // connector is null, which gives kKeyrixInternalFailure.
  std::unique_ptr<KeyrixConnector> connector = CreateKeyrixConnector("", "", "");
  if (!connector) return kKeyrixInternalFailure;
  bool changed = false;
  std::string debugId;
  return connector->FetchAccessTokenFromDeviceToken(deviceToken, deviceId, answer, changed, debugId, true);
}

int32_t ReadStoredDeviceToken(std::string& deviceToken) {
  internal::PrincipalMgrStatus status = internal::kPrincipalMgrSuccess;
  std::unique_ptr<internal::UserPrincipalEntity> principal =
      ZynLibFactory::GetInstance()->CreateUserPrincipalManager()->GetPrincipal(status);
  // A failing manager status is passed on as it is. A zero status with no principal gives -1, so 0
  // is only ever returned together with a device token.
  if (status != internal::kPrincipalMgrSuccess || !principal) return status != 0 ? static_cast<int32_t>(status) : -1;
  deviceToken = principal->GetDeviceToken();
  return 0;
}

}  // namespace

void JoinPrincipalComponents() {
  static std::once_flag once;
  // call_once installs the services, the reader and the reset hook exactly once, even when several
  // factory accessors race on first use.
  std::call_once(once, [] {
    internal::SetZynuIdentityServices({&FetchTokenAnswer, [] { ZynCommonLib::ClearCachedUserData(); }});
    // The feature-flag fetch sends the cached token of the stored principal; a reader installed
    // before (a test's) stays.
    if (StoredDeviceTokenReader earlier = SetStoredDeviceTokenReader(&ReadStoredDeviceToken))
      SetStoredDeviceTokenReader(std::move(earlier));
    // After a reset both ids are empty, so the next GetCurrentDeviceId reads the principal or
    // makes a fresh id and does not report a change.
    ZynLibFactory::AddResetHook([] {
      std::lock_guard<std::mutex> lock(DeviceIds().mutex);
      DeviceIds().current.clear();
      DeviceIds().previous.clear();
    });
  });
}

std::unique_ptr<internal::UserPrincipalDao> ZynLibFactory::CreateUserPrincipalDao() {
  return std::make_unique<internal::UserPrincipalDao>(std::make_unique<internal::UserPrincipalDaoStorage>());
}

std::unique_ptr<internal::UserProfileDao> ZynLibFactory::CreateUserProfileDao() {
  return std::make_unique<internal::UserProfileDao>(std::make_unique<internal::UserProfileDaoStorage>());
}

std::unique_ptr<internal::UserPrincipalManager> ZynLibFactory::CreateUserPrincipalManager() {
  // Joining here means the helper services and the reset hook are in place before any principal
  // manager is used.
  JoinPrincipalComponents();
  return std::make_unique<internal::UserPrincipalManager>(
      std::make_unique<internal::UserPrincipalStores>(kCreatorId, kGroupId));
}

bool ZynLibFactory::UseSeparateDeviceTokenItem() {
  static const bool separate = false;  // one item for the device token, as on the Mac
  return separate;
}

std::string ZynLibFactory::GetCurrentDeviceId(const bool& skipPrincipal) {
  JoinPrincipalComponents();
  CurrentDeviceId& ids = DeviceIds();
  // The lock covers the principal read, the UUID creation and the change check, so concurrent
  // callers agree on one id.
  std::lock_guard<std::mutex> lock(ids.mutex);
  // If skipPrincipal is set, or the read fails, or there is no principal, the cached id stays. A
  // new id is made only when the cache is empty.
  if (!skipPrincipal) {
    internal::PrincipalMgrStatus status = internal::kPrincipalMgrSuccess;
    std::unique_ptr<internal::UserPrincipalEntity> principal = CreateUserPrincipalManager()->GetPrincipal(status);
    if (status == internal::kPrincipalMgrSuccess && principal) {
      ids.current = principal->GetDeviceId();
      ZynLog(kModule, kLogDebug, "", "Device id of the stored principal: %s", ids.current.c_str());
    }
  }
  // For example, the first call with no stored principal makes a UUID and logs it. Later calls
  // return that same UUID until a reset, or until a principal with another id is read.
  if (ids.current.empty()) {
    OSUtils::CreateUuidString(ids.current);
    if (ids.current.empty()) {
      ZynLog(kModule, kLogFatal, "", "No device id could be made");
    } else {
      ZynLog(kModule, kLogError, "", "New device id made: %s", ids.current.c_str());
    }
  }
  // For example, with previous "A" and a stored principal now holding "B", the call logs "Device
  // id modified from A to B" and reports storage event 448/508. The first call after start or
  // reset has an empty previous and reports nothing.
  if (!ids.previous.empty() && ids.previous != ids.current) {
    const std::string description = "Device id modified from " + ids.previous + " to " + ids.current;
    ZynLog(kModule, kLogError, "", "%s", description.c_str());
    int32_t osError = -1;
    ReportStorageEvent(kDeviceIdChangedSubCategory, kDeviceIdChangedCode, "-1", description, osError,
                       StorageEventDetails(), 0);
  }
  // Recorded so that the next call can compare against the id handed out now.
  ids.previous = ids.current;
  return ids.current;
}

}  // namespace orvix::zyn
