// The factory's accessors of the storage library's process-wide components, and their reset with
// the SDK.
#include <mutex>

#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/storage/helper/ZynuHelper.h"
#include "zyn/storage/runtime/InMemoryStorage.h"

namespace orvix::zyn {
namespace {

void JoinSdkReset() {
  static std::once_flag once;
  std::call_once(once, [] {
    ZynLibFactory::AddResetHook([] {
      internal::ZynuHelper::ResetInstance();
      InMemoryStorage::GetInstance()->Reset();
    });
  });
}

}  // namespace

std::shared_ptr<internal::ZynuHelper> ZynLibFactory::GetZynuHelper() {
  JoinSdkReset();
  const SdkConfigContext* config = GetAppConfig();
  return internal::ZynuHelper::GetInstance(config == nullptr ? "" : config->GetAppId() + config->GetAppVersion());
}

InMemoryStorage* ZynLibFactory::GetRuntimeStore() {
  JoinSdkReset();
  return InMemoryStorage::GetInstance();
}

}  // namespace orvix::zyn
