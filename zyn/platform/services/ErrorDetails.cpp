/*
 * Builds lists of error details from URL-loading, HTTP and keychain results, maps raw codes to SDK
 * error codes, and stores and reads those lists per thread and category through the process-wide
 * context manager. The append helpers drop raw codes that are not recordable, and use a fallback
 * for the category when the platform mapping yields -1. Reported codes go through the internal
 * range table first, then fall back by category, then by virtual-machine state. Lists are keyed by
 * the handle from pthread_self, so a caller reads back what its own thread stored.
 */
#include "zyn/platform/services/ErrorDetails.h"

#include <pthread.h>


#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/services/ZynContextManager.h"

namespace orvix::zyn {
namespace {

// The code of an error the platform table does not know, by category.
int32_t UnmappedCode(int32_t category) {
  // Category 3, like any other unlisted category, gives -1, the same value as an unmapped code.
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

bool IsRecordableErrorCode(int64_t rawCode) { return rawCode != 0 && rawCode != -25300 && rawCode != -25299; }

void AppendErrorDetail(ErrorDetailList& details, int32_t category, int32_t code) {
  details.push_back({category, code, kNoRawStatus, ""});
}

bool HasAnyErrorDetail(const ErrorDetailList& details) { return !details.empty(); }

ErrorDetail GetFirstErrorDetail(const ErrorDetailList& details) {
  if (details.empty()) return {0, -1, kNoRawStatus, ""};
  return details.front();
}

void AppendUrlErrorDetail(ErrorDetailList& details, int32_t category, int64_t urlErrorCode,
                          const std::string& description) {
  if (!IsRecordableErrorCode(urlErrorCode)) return;
  // The platform mapping returns -1 when it has no SDK code, and the category fallback then
  // replaces it. For example, an unknown URL error in category 2 records code 1.
  int32_t code = OSUtils::MapPlatformErrorToStatusCode(urlErrorCode);
  if (code == -1) code = UnmappedCode(category);
  details.push_back({category, code, urlErrorCode, description});
}

void AppendHttpErrorDetail(ErrorDetailList& details, int32_t category, int32_t sdkCode, int64_t httpStatus,
                           const std::string& text) {
  if (!IsRecordableErrorCode(httpStatus)) return;
  // The SDK code is stored as given, not mapped; only the HTTP status is filtered, so a status of
  // 0 records nothing.
  details.push_back({category, sdkCode, httpStatus, text});
}

void AppendKeychainErrorDetail(ErrorDetailList& details, int32_t category, int64_t osStatus) {
  if (!IsRecordableErrorCode(osStatus)) return;
  int32_t code = OSUtils::MapPlatformErrorToStatusCode(osStatus);
  if (code == -1) code = UnmappedCode(category);
  details.push_back({category, code, osStatus, ""});
}

// Example: 404 gives 10404 and 419 gives 8000. The 10000-based results line up with rows of
// kInternalCodes such as 10400-10418, so 10404 later maps to 20404.
int32_t MapHttpStatusToZynErrorCode(int64_t s) {
  const bool mapped = s == 204 || (s >= 400 && s <= 418) || (s >= 421 && s <= 426) || s == 428 || s == 429 ||
                      s == 431 || (s >= 500 && s <= 508) || s == 510 || s == 511;
  return mapped ? static_cast<int32_t>(10000 + s) : 8000;
}

namespace {

// Platform status codes and their reported SDK codes: {first input, last input, first output};
// a range maps element by element.
struct CodeRange {
  // first and last are both inclusive, and output is the code that first maps to; later inputs in
  // the range take consecutive outputs.
  int32_t first;
  int32_t last;
  int32_t output;
};

// Rows are in ascending order of input. Codes in the gaps between rows, such as 3012 or 6002,
// match no row and map to -1.
constexpr CodeRange kInternalCodes[] = {
    {2, 2, 15000},         {1000, 1001, 15001},   {2000, 2000, 12010},   {2001, 2001, 12013},
    {2002, 2002, 12015},   {2003, 2004, 12026},   {2005, 2005, 12045},   {2006, 2006, 12039},
    {2007, 2007, 12029},   {2008, 2009, 12005},   {2010, 2010, 12008},   {2011, 2012, 12024},
    {2013, 2013, 12031},   {2014, 2014, 12023},   {2015, 2015, 12032},   {2016, 2016, 12035},
    {2017, 2017, 12043},   {3000, 3000, 12132},   {3001, 3001, 12002},   {3002, 3002, 12009},
    {3003, 3003, 12003},   {3004, 3011, 12133},   {3013, 3013, 12141},   {3014, 3014, 12082},
    {3016, 3016, 12030},   {3017, 3018, 12033},   {3019, 3021, 12036},   {4000, 4000, 109},
    {4001, 4002, 12047},   {4003, 4003, 106},     {4004, 4012, 12050},   {5000, 5001, 12011},
    {5002, 5002, 12014},   {5003, 5004, 12016},   {5005, 5005, 12003},   {5006, 5006, 12009},
    {5007, 5009, 12018},   {5010, 5010, 12006},   {5011, 5012, 12021},   {5013, 5015, 12040},
    {5016, 5016, 12044},   {6000, 6001, 13001},   {6003, 6003, 13003},   {7000, 7017, 13005},
    {8000, 8000, 12127},   {8001, 8018, 12059},   {8019, 8019, 12053},   {8020, 8021, 12078},
    {8022, 8022, 12061},   {8023, 8027, 12080},   {8028, 8028, 12010},   {8029, 8062, 12085},
    {8063, 8063, 12039},   {8064, 8065, 12125},   {8066, 8068, 12119},   {8069, 8083, 14001},
    {9000, 9000, 12131},   {9001, 9001, 12130},   {9002, 9002, 14001},   {9003, 9004, 14016},
    {9005, 9005, 12006},   {9006, 9006, 14008},   {9007, 9007, 12057},   {9008, 9008, 12024},
    {9009, 9009, 12023},   {9010, 9010, 12047},   {9011, 9012, 12053},   {9013, 9013, 12031},
    {9014, 9014, 12082},   {9015, 9015, 12025},   {9016, 9016, 12035},   {9017, 9017, 12066},
    {9018, 9018, 12129},   {9019, 9019, 12128},   {10000, 10000, 20000}, {10204, 10204, 20204},
    {10400, 10418, 20400}, {10421, 10426, 20421}, {10428, 10429, 20428}, {10431, 10431, 20431},
    {10500, 10508, 20500}, {10510, 10511, 20510},
};

}  // namespace

int32_t MapInternalStatusToZynErrorCode(int32_t code) {
  for (const CodeRange& range : kInternalCodes) {
    // The offset within the range is added to output. For example, 3005 falls in {3004, 3011,
    // 12133} and gives 12133 + 1 = 12134.
    if (code >= range.first && code <= range.last) return range.output + (code - range.first);
  }
  return -1;
}

int32_t MapStatusToZynErrorCode(const ErrorDetail& detail, bool virtualMachine) {
  const int32_t mapped = MapInternalStatusToZynErrorCode(detail.code);
  if (mapped != -1) return mapped;
  // This is checked only after the table, so a mapped code wins over its category. An unmapped
  // code in category 2 gives 11000 + 2000 = 13000.
  if (detail.category >= 1 && detail.category <= 4) return 11000 + 1000 * detail.category;
  return virtualMachine ? 18000 : 10000;
}

int32_t MapStatusToZynErrorCode(const ErrorDetail& detail) {
  // Asks for the virtual-machine state only when the result depends on it, that is, for an
  // unmapped code outside categories 1-4.
  if (MapInternalStatusToZynErrorCode(detail.code) != -1 || (detail.category >= 1 && detail.category <= 4)) {
    return MapStatusToZynErrorCode(detail, false);
  }
  return MapStatusToZynErrorCode(detail, ZynLibFactory::IsVirtualMachine());
}

uint64_t GetCurrentThreadHandle() { return static_cast<uint64_t>(::pthread_self()); }

void StoreNetworkErrorDetails(uint64_t threadHandle, const ErrorDetailList& details) {
  StoreErrorDetailsForThread(threadHandle, kErrorCategoryNetwork, details);
}

void StoreStorageErrorDetails(uint64_t threadHandle, const ErrorDetailList& details) {
  StoreErrorDetailsForThread(threadHandle, kErrorCategoryStorage, details);
}

// Category 4 has no named constant in ErrorDetailCategory, so it is passed as a literal.
void StoreErrorDetailsCategory4(uint64_t threadHandle, const ErrorDetailList& details) {
  StoreErrorDetailsForThread(threadHandle, 4, details);
}

void StoreErrorDetailsForThread(uint64_t threadHandle, int32_t category, const ErrorDetailList& details) {
  ZynContextManager::GetInstance()->SetErrorDetails(threadHandle, category, details);
}

ErrorDetailList GetStoredErrorDetails(uint64_t threadHandle, int32_t category) {
  // keep is passed as true, so this read never erases anything the thread stored.
  return ZynContextManager::GetInstance()->GetErrorDetails(threadHandle, category, true);
}

ErrorDetailList GetNetworkErrorDetails(uint64_t threadHandle, bool keep) {
  return ZynContextManager::GetInstance()->GetErrorDetails(threadHandle, kErrorCategoryNetwork, keep);
}

ErrorDetailList GetErrorDetailsForThread(uint64_t threadHandle, bool keep) {
  ZynContextManager* manager = ZynContextManager::GetInstance();
  // Categories are tried from 1 to 4. HasErrorDetails is checked first, so a non-keeping read
  // erases only once a non-empty list is found. It then clears all of the thread's categories from
  // 0 to 4, not only the one returned.
  for (int32_t category = 1; category <= 4; ++category) {
    if (manager->HasErrorDetails(threadHandle, category)) return manager->GetErrorDetails(threadHandle, category, keep);
  }
  return {};
}

void ClearStoredErrorDetails() { ZynContextManager::GetInstance()->ClearErrorDetails(); }

}  // namespace orvix::zyn
