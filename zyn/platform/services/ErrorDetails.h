// Per-thread error details: the errors an SDK operation met (URL-loading, HTTP, keychain), kept for
// the thread that ran it so the caller can ask what went wrong after a failed call. The HTTP layer
// records its network details here; the identity layer adds its filter and readers on top.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvix::zyn {

// Categories of recorded errors.
enum ErrorDetailCategory : int32_t {
  kErrorCategoryNetwork = 1,
  kErrorCategoryStorage = 2,
};

// One recorded error.
struct ErrorDetail {
  int32_t category = 0;
  int32_t code = 0;        // the SDK error code derived from the platform error or HTTP status
  int64_t rawStatus = 0;   // URL-loading error code, HTTP status code or OS status
  std::string text;        // the error's description; empty for keychain errors

  bool operator==(const ErrorDetail&) const = default;
};

using ErrorDetailList = std::vector<ErrorDetail>;

// Whether a raw error code may be recorded: false for 0, -25300 (item not found) and -25299
// (duplicate item), true for every other value.
bool IsRecordableErrorCode(int64_t rawCode);

// The raw status of a detail that has none: the 32-bit pattern of -1.
inline constexpr int64_t kNoRawStatus = 4294967295;

// Appends {category, code, kNoRawStatus, ""}, unfiltered.
void AppendErrorDetail(ErrorDetailList& details, int32_t category, int32_t code);
bool HasAnyErrorDetail(const ErrorDetailList& details);
// The first entry; for an empty list the placeholder {0, -1, kNoRawStatus, ""}.
ErrorDetail GetFirstErrorDetail(const ErrorDetailList& details);

// Appends {category, the SDK code of the URL-loading error (when there is none: category 1 gives
// 0, 2 gives 1, 4 gives 2), the raw code, the description} when the raw code is recordable.
void AppendUrlErrorDetail(ErrorDetailList& details, int32_t category, int64_t urlErrorCode,
                          const std::string& description);
// Appends {category, sdkCode, httpStatus, text} when the status is recordable.
void AppendHttpErrorDetail(ErrorDetailList& details, int32_t category, int32_t sdkCode, int64_t httpStatus,
                           const std::string& text);

// Appends {category, the SDK code of the keychain status (when there is none: 1 for category 2),
// the status, ""}, unless the status is one of the keychain's non-errors (0, item not found,
// duplicate item).
void AppendKeychainErrorDetail(ErrorDetailList& details, int32_t category, int64_t osStatus);

// 10000 + the status for 204, 400-418, 421-426, 428, 429, 431, 500-508, 510, 511; else 8000.
int32_t MapHttpStatusToZynErrorCode(int64_t httpStatus);

// The SDK error code of a platform status code (2, 1000s-10000s); -1 for a code not in the table.
int32_t MapInternalStatusToZynErrorCode(int32_t code);
// The reported code of a detail: its mapped code; else 11000 + 1000 x category for categories 1-4;
// else 18000 on a virtual machine, 10000 otherwise.
int32_t MapStatusToZynErrorCode(const ErrorDetail& detail);
int32_t MapStatusToZynErrorCode(const ErrorDetail& detail, bool virtualMachine);

// The calling thread's handle (its POSIX thread id), the key of its stored details.
uint64_t GetCurrentThreadHandle();

// Replaces the thread's network (category 1) details with a copy of `details`; an empty list
// stores nothing.
void StoreNetworkErrorDetails(uint64_t threadHandle, const ErrorDetailList& details);
// Replaces the thread's secure-storage (category 2) details with `details`; an empty list stores
// nothing.
void StoreStorageErrorDetails(uint64_t threadHandle, const ErrorDetailList& details);
void StoreErrorDetailsCategory4(uint64_t threadHandle, const ErrorDetailList& details);
// Replaces the thread's details of `category` with `details`; an empty list stores nothing.
void StoreErrorDetailsForThread(uint64_t threadHandle, int32_t category, const ErrorDetailList& details);
// The thread's stored details of `category` (kept); empty when none were stored.
ErrorDetailList GetStoredErrorDetails(uint64_t threadHandle, int32_t category);
// The thread's network details; with keep false the thread's categories 0-4 are erased.
ErrorDetailList GetNetworkErrorDetails(uint64_t threadHandle, bool keep);
// The list of the first of categories 1, 2, 3, 4 that the thread holds one for; empty (nothing
// erased) when it holds none.
ErrorDetailList GetErrorDetailsForThread(uint64_t threadHandle, bool keep);
// Forgets every stored detail (an SDK reset).
void ClearStoredErrorDetails();

}  // namespace orvix::zyn
