#include "zyn/platform/services/ErrorDetails.h"

#include <pthread.h>

#include <map>
#include <mutex>
#include <utility>

#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn {
namespace {

struct DetailStore {
  std::mutex mutex;
  std::map<std::pair<uint64_t, int32_t>, ErrorDetailList> details;  // (thread, category)
};

// Never destroyed: SDK threads may record details during process exit.
DetailStore& Store() {
  static auto* store = new DetailStore();
  return *store;
}

// The code of an error the platform table does not know, by category.
int32_t UnmappedCode(int32_t category) {
  switch (category) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    default:
      return -1;
  }
}

}  // namespace

bool IsRecordableErrorCode(int64_t) { return true; }

void AppendUrlErrorDetail(ErrorDetailList& details, int32_t category, int64_t urlErrorCode,
                          const std::string& description) {
  if (!IsRecordableErrorCode(urlErrorCode)) return;
  int32_t code = OSUtils::MapPlatformErrorToStatusCode(urlErrorCode);
  if (code == -1) code = UnmappedCode(category);
  details.push_back({category, code, urlErrorCode, description});
}

void AppendHttpErrorDetail(ErrorDetailList& details, int32_t category, int32_t sdkCode, int64_t httpStatus,
                           const std::string& text) {
  if (!IsRecordableErrorCode(httpStatus)) return;
  details.push_back({category, sdkCode, httpStatus, text});
}

void AppendKeychainErrorDetail(ErrorDetailList& details, int32_t category, int64_t osStatus) {
  if (OSUtils::IsNonErrorKeychainStatus(osStatus)) return;
  int32_t code = OSUtils::MapPlatformErrorToStatusCode(osStatus);
  if (code == -1) code = UnmappedCode(category);
  details.push_back({category, code, osStatus, ""});
}

int32_t MapHttpStatusToZynErrorCode(int64_t s) {
  const bool mapped = s == 204 || (s >= 400 && s <= 418) || (s >= 421 && s <= 426) || s == 428 || s == 429 ||
                      s == 431 || (s >= 500 && s <= 508) || s == 510 || s == 511;
  return mapped ? static_cast<int32_t>(10000 + s) : 8000;
}

uint64_t GetCurrentThreadHandle() { return static_cast<uint64_t>(::pthread_self()); }

void StoreNetworkErrorDetails(uint64_t threadHandle, const ErrorDetailList& details) {
  if (details.empty()) return;
  StoreErrorDetailsForThread(threadHandle, kErrorCategoryNetwork, details);
}

void StoreStorageErrorDetails(uint64_t threadHandle, const ErrorDetailList& details) {
  StoreErrorDetailsForThread(threadHandle, kErrorCategoryStorage, details);
}

void StoreErrorDetailsForThread(uint64_t threadHandle, int32_t category, const ErrorDetailList& details) {
  std::lock_guard<std::mutex> lock(Store().mutex);
  Store().details[{threadHandle, category}] = details;
}

ErrorDetailList GetStoredErrorDetails(uint64_t threadHandle, int32_t category) {
  std::lock_guard<std::mutex> lock(Store().mutex);
  auto found = Store().details.find({threadHandle, category});
  return found == Store().details.end() ? ErrorDetailList{} : found->second;
}

void ClearStoredErrorDetails() {
  std::lock_guard<std::mutex> lock(Store().mutex);
  Store().details.clear();
}

}  // namespace orvix::zyn
