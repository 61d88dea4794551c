/*
 * Builds the four event kinds. Each constructor sets the base's category and type and stores its
 * own arguments. Each BuildData runs after the base has written the envelope (see ToJson): it
 * writes the kind's members into "data", turns numeric codes into decimal strings and passes
 * service codes through the comma-replacing formatters. The workflow, profile and storage kinds
 * share one helper that logs error-level events. Storage events also look up their sub-type
 * through GetStorageSubType, and write their optional details only when those details are set.
 */
#include "zyn/ingest/ZynIngestEventKinds.h"

#include <exception>
#include <initializer_list>
#include <utility>

#include "zyn/ingest/ZynIngestConfig.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn::internal {
namespace {

// The sub-type of every workflow event and of every profile event but the initial one.
constexpr int32_t kSubTypeInitial = 7;
constexpr int32_t kSubTypeSubsequent = 8;

// Only error-level events write a line. The API name is looked up from the sub-category, and the
// error code is given by the caller because each kind keeps its own.
void LogErrorEvent(const char* module, const ZynIngestEvent& event, int32_t errorCode) {
  if (event.GetLevel() != kIngestLevelError) return;
  ZynLog(module, kLogError, nullptr, "Event %s: %s failed with error code %d", event.GetEventGuid().c_str(),
         GetIngestApiName(event.GetSubCategory()).c_str(), errorCode);
}

}  // namespace

ZynIngestNetworkEvent::ZynIngestNetworkEvent(int32_t subCategory, const std::string& clientId,
                                             const std::string& serviceCode, int32_t errorCode, int32_t httpStatus,
                                             const std::string& errorText, int64_t osErrorCode,
                                             const std::string& apiName, const std::string& contextGuid,
                                             int32_t level, uint64_t count)
    : ZynIngestEvent(subCategory),
      sourceClientId_(clientId),
      serviceCode_(serviceCode),
      errorCode_(errorCode),
      osErrorCode_(osErrorCode),
      apiName_(apiName),
      contextGuid_(contextGuid) {
  // Network events are responses whose level and count come from the caller, so one event can
  // stand for many occurrences when count is above 1.
  category_ = kIngestCategoryNetwork;
  type_ = kIngestTypeResponse;
  level_ = level;
  count_ = count;
  // For example, httpStatus 404 with errorText "Not Found" gives "HttpResponse:404 ResponseError:
  // Not Found".
  errorDescription_ = FormatNetworkErrorDescription("HttpResponse:%d ResponseError: %s", httpStatus, errorText);
}

// The service code goes out with every "," turned into "|", so "a,b" becomes "a|b". The error and
// OS codes are written as decimal text, so -5 becomes "-5".
void ZynIngestNetworkEvent::BuildData(Json::Value& data) {
  data["event.context_guid"] = contextGuid_;
  data["source.client_id"] = sourceClientId_;
  data["user.service_code"] = FormatServiceCode(serviceCode_);
  data["event.error_code"] = std::to_string(errorCode_);
  data["zyn.os_error_code"] = std::to_string(osErrorCode_);
  data["env.api.name"] = apiName_;
  // This kind logs its error line itself rather than through LogErrorEvent, so the line can also
  // carry the 64-bit OS error code.
  if (level_ == kIngestLevelError) {
    ZynLog("ZynIngestNetworkEvent", kLogError, nullptr, "Event %s: %s failed with error code %d, OS error %lld",
           eventGuid_.c_str(), GetIngestApiName(subCategory_).c_str(), errorCode_,
           static_cast<long long>(osErrorCode_));
  }
}

ZynIngestWorkflowEvent::ZynIngestWorkflowEvent(int32_t subCategory, const std::string& clientId,
                                               const std::string& serviceCode, const std::string& contentName,
                                               const std::string& contentId, const std::string& contentCategory,
                                               const std::string& contentAction, const std::string& destinationUrl,
                                               const std::string& contentSize, int32_t errorCode,
                                               const std::string& osErrorCode, const std::string& errorDescription,
                                               int32_t level, uint64_t count)
    : ZynIngestEvent(subCategory),
      sourceClientId_(clientId),
      serviceCode_(serviceCode),
      contentName_(contentName),
      contentId_(contentId),
      contentCategory_(contentCategory),
      contentAction_(contentAction),
      destinationUrl_(destinationUrl),
      contentSize_(contentSize),
      errorCode_(errorCode),
      osErrorCode_(osErrorCode) {
  category_ = kIngestCategoryWorkflow;
  type_ = kIngestTypeNotification;
  errorDescription_ = errorDescription;
  level_ = level;
  count_ = count;
}

void ZynIngestWorkflowEvent::BuildData(Json::Value& data) {
  // The user agent is the web engine's version as GetWebKitVersion reports it. Only a thrown
  // std::exception brings in the fixed fallback name.
  std::string userAgent;
  try {
    OSUtils::GetWebKitVersion(userAgent);
  } catch (const std::exception&) {
    userAgent = "ZYNClientEmbeddedBrowser";
    ZynLog("ZynIngestWorkflowEvent", kLogError, nullptr, "The web engine's version could not be read");
  }
  data["event.user_agent"] = userAgent;
  data["source.client_id"] = sourceClientId_;
  data["user.service_code"] = FormatServiceCode(serviceCode_);
  data["content.name"] = contentName_;
  data["content.id"] = contentId_;
  data["content.category"] = contentCategory_;
  data["content.action"] = contentAction_;
  data["zyn.destination_url"] = destinationUrl_;
  data["content.size"] = contentSize_;
  // Each workflow event writes the subsequent sub-type and the response name for 0, whatever its
  // sub-category or outcome.
  data["event.value"] = GetIngestSubTypeName(kSubTypeSubsequent);
  data["event.error_type"] = GetIngestProfileResponseName(0);
  data["event.error_code"] = std::to_string(errorCode_);
  // The workflow OS error code is already text and is written as given, unlike the network kind's
  // number.
  data["zyn.os_error_code"] = osErrorCode_;
  LogErrorEvent("ZynIngestWorkflowEvent", *this, errorCode_);
}

ZynIngestProfileEvent::ZynIngestProfileEvent(int32_t subCategory, const std::string& clientId,
                                             const std::string& serviceCode, int32_t contentStatus,
                                             int32_t errorCode, int32_t responseKind)
    : ZynIngestEvent(subCategory),
      sourceClientId_(clientId),
      serviceCode_(serviceCode),
      contentStatus_(contentStatus),
      errorCode_(errorCode),
      responseKind_(responseKind) {
  category_ = kIngestCategoryProfile;
  type_ = kIngestTypeNotification;
}

void ZynIngestProfileEvent::BuildData(Json::Value& data) {
  data["event.error_type"] = GetIngestProfileResponseName(responseKind_);
  data["source.client_id"] = sourceClientId_;
  data["user.service_code"] = FormatServiceCode(serviceCode_);
  data["content.status"] = std::to_string(contentStatus_);
  data["event.error_code"] = std::to_string(errorCode_);
  // Only sub-category 2 takes the initial sub-type; any other profile sub-category takes the
  // subsequent one.
  data["event.value"] = GetIngestSubTypeName(subCategory_ == 2 ? kSubTypeInitial : kSubTypeSubsequent);
  LogErrorEvent("ZynIngestProfileEvent", *this, errorCode_);
}

ZynIngestStorageEvent::ZynIngestStorageEvent(int32_t subCategory, int32_t errorCode, const std::string& osErrorCode,
                                             const std::string& errorDescription, int32_t level, uint64_t count,
                                             const StorageEventDetails& details)
    : ZynIngestEvent(subCategory), errorCode_(errorCode), osErrorCode_(osErrorCode), details_(details) {
  category_ = kIngestCategoryStorage;
  type_ = kIngestTypeResponse;
  errorDescription_ = errorDescription;
  level_ = level;
  count_ = count;
}

void ZynIngestStorageEvent::BuildData(Json::Value& data) {
  data["zyn.os_error_code"] = osErrorCode_;
  data["source.client_id"] = clientId_;
  // The scope, not a caller's service code, with "," turned into "_", so "a,b" becomes "a_b".
  data["user.service_code"] = FormatServiceCodeForStorage(*this);
  data["event.error_code"] = std::to_string(errorCode_);
  // One looked-up name fills both "event.value" and "content.category". For example, sub-category
  // 410 maps to sub-type 3.
  const std::string subType = GetIngestSubTypeName(GetStorageSubType(subCategory_));
  data["event.value"] = subType;
  data["content.category"] = subType;
  // Each detail is written only when it is non-empty or non-zero, so an unset detail leaves its
  // key out of "data" instead of writing an empty value.
  if (!details_.installedPath.empty()) data["zyn.lud_installed_path"] = details_.installedPath;
  if (!details_.sharedLibrariesPath.empty()) data["zyn.lud_shared_libraries_path"] = details_.sharedLibrariesPath;
  if (!details_.userAgent.empty()) data["event.user_agent"] = details_.userAgent;
  if (details_.resourcePresent != 0) {
    data["zyn.resource_present"] = GetIngestLudInstallStateName(details_.resourcePresent);
  }
  if (details_.storeType != 0) data["content.type"] = GetIngestStorageTypeName(details_.storeType);
  if (!details_.contentAction.empty()) data["content.action"] = details_.contentAction;
  if (!details_.contentName.empty()) data["content.name"] = details_.contentName;
  LogErrorEvent("ZynIngestStorageEvent", *this, errorCode_);
}

// Maps an id to a sub-type through the inclusive ranges below. For example, 406 falls in {405,
// 407, 5} and gives 5, 412 falls in {411, 412, 2} and gives 2, and 403 matches no range and gives
// 0.
int32_t GetStorageSubType(int32_t id) {
  struct Range {
    int32_t first;
    int32_t last;
    int32_t subType;
  };
  static constexpr Range kRanges[] = {
      {400, 400, 1}, {404, 404, 1}, {408, 409, 1}, {415, 415, 1}, {424, 424, 1}, {433, 433, 1}, {437, 448, 1},
      {451, 455, 1}, {460, 466, 1}, {472, 472, 1}, {479, 479, 1}, {481, 484, 1}, {486, 487, 1}, {500, 502, 1},
      {504, 505, 1}, {402, 402, 2}, {411, 412, 2}, {420, 421, 2}, {429, 430, 2}, {468, 469, 2}, {475, 476, 2},
      {112, 112, 3}, {401, 401, 3}, {410, 410, 3}, {419, 419, 3}, {428, 428, 3}, {467, 467, 3}, {474, 474, 3},
      {416, 416, 4}, {425, 425, 4}, {434, 434, 4}, {473, 473, 4}, {480, 480, 4}, {405, 407, 5}, {417, 418, 5},
      {426, 427, 5}, {435, 436, 5}, {456, 459, 5}, {6, 6, 6},     {485, 485, 6}, {513, 513, 6}, {601, 602, 6},
      {801, 803, 6},
  };
  // A linear scan in table order; the first range containing the id decides.
  for (const Range& range : kRanges) {
    if (id >= range.first && id <= range.last) return range.subType;
  }
  return 0;
}

}  // namespace orvix::zyn::internal
