// How every SDK part reports telemetry: one sender function per event kind (service state and
// block rules checked before an event is made) and the reporting functions other parts call. A
// success is normally only counted; the sender's monitor task later reports the count through
// the summary reporters. Any thread may call these; none fails its caller (except for an
// exception of the network or storage block check, which the caller receives).
#pragma once

#include <cstdint>
#include <string>

#include "zyn/platform/services/StorageEvents.h"

namespace orvix::zyn::internal {

class WorkflowEntity;

// ---- Sender functions -----------------------------------------------------------------------

void SendNetworkIngestEvent(int32_t subCategory, const std::string& clientId, const std::string& serviceCode,
                            int32_t errorCode, int32_t httpStatus, const std::string& errorText, int64_t osErrorCode,
                            const std::string& apiName, const std::string& contextGuid, int32_t level,
                            uint64_t count);
// A special event is offered even while the service is not running (the queue drops it then).
void SendWorkflowIngestEvent(int32_t subCategory, const std::string& clientId, const std::string& serviceCode,
                             const std::string& contentName, const std::string& contentId,
                             const std::string& contentCategory, const std::string& contentAction,
                             const std::string& destinationUrl, const std::string& contentSize, int32_t errorCode,
                             const std::string& osErrorCode, const std::string& errorDescription, int32_t level,
                             uint64_t count, bool special);
void SendProfileIngestEvent(int32_t subCategory, const std::string& clientId, const std::string& serviceCode,
                            int32_t contentStatus, int32_t errorCode, int32_t responseKind);
void SendStorageIngestEvent(int32_t subCategory, int32_t errorCode, const std::string& osErrorCode,
                            const std::string& errorDescription, int32_t level, uint64_t count,
                            const StorageEventDetails& details, bool special);

// ---- Reporting functions --------------------------------------------------------------------

// A failed identity-service answer is sent (level error); a good one is only counted.
void ReportKeyrixResponseEvent(int32_t subCategory, const std::string& clientId, const std::string& serviceCode,
                               int32_t errorCode, int32_t httpStatus, const std::string& errorText,
                               int64_t osErrorCode, const std::string& apiName, const std::string& contextGuid,
                               bool failed);
void ReportNetworkEvent(int32_t subCategory, const std::string& clientId, const std::string& serviceCode,
                        int32_t errorCode, int32_t httpStatus, const std::string& errorText, int64_t osErrorCode,
                        const std::string& apiName, const std::string& contextGuid, int32_t level);
// With the SDK configuration's client id and scope.
void ReportFeatureFlagNetworkEvent(int32_t subCategory, int32_t errorCode, int32_t httpStatus,
                                   const std::string& errorText, int64_t osErrorCode, const std::string& apiName,
                                   const std::string& contextGuid, int32_t level);
// With `report` false only counted.
void ReportWorkflowEvent(int32_t subCategory, int32_t errorCode, const std::string& errorDescription, bool report,
                         bool special);
// The descriptor (may be null) gives the content fields.
void ReportWorkflowResultEvent(int32_t subCategory, int32_t errorCode, const std::string& destinationUrl,
                               const std::string& osErrorCode, const std::string& errorDescription,
                               const WorkflowEntity* descriptor, int32_t level, bool special);
// The workflow JSON gives the content fields and the destination URL (its intercept URL); sent
// also when it does not parse. Error code 0 sends level info and the OS error code "0".
void ReportWorkflowDescriptorEvent(int32_t subCategory, int32_t errorCode, const std::string& osErrorCode,
                                   const std::string& errorDescription, const std::string& workflowJson,
                                   bool special);
// A profile request's workflow: nothing when the JSON is empty or does not parse. `hasPayload`
// and `payloadStatus` are the result's payload and the status value it holds; the error code is
// that status unless the level is info or there is no payload.
void ReportWorkflowProfileEvent(int32_t subCategory, const std::string& workflowJson, bool hasPayload,
                                int32_t payloadStatus, int32_t level, const std::string& errorDescription,
                                bool special);
// A profile request's result: its own status and the status held by its payload (0 without one).
void ReportProfileEvent(int32_t subCategory, int32_t resultStatus, int32_t payloadStatus, int32_t responseKind);
// An empty OS error code becomes "-1" for a failure (error code not 0), else "0".
void ReportStorageEvent(int32_t subCategory, int32_t errorCode, const std::string& osErrorCode,
                        const std::string& errorDescription, int32_t level, const StorageEventDetails& details,
                        bool special);
void ReportStorageStatusEvent(int32_t subCategory, int32_t errorCode, const std::string& errorDescription,
                              const StorageEventDetails& details, bool special);
void ReportKeychainAccessEvent(int32_t operation, const std::string& osErrorCode, bool failed,
                               const StorageEventDetails& details, bool special);
void ReportKeychainItemEvent(int32_t operation, const std::string& osErrorCode, int32_t subCategory, bool failed,
                             const StorageEventDetails& details, bool special);
void ReportStorageItemEvent(const std::string& itemKey, int32_t operation, const std::string& osErrorCode,
                            bool failed, const std::string& errorDescription, const StorageEventDetails& details,
                            bool special);

// The sub-category and error code of a keychain access operation and of a storage item
// operation (tables of the reporting functions above).
struct IngestStorageCode {
  int32_t subCategory;
  int32_t errorCode;
};
IngestStorageCode GetKeychainAccessCode(int32_t operation);
IngestStorageCode GetStorageItemCode(const std::string& itemKey, int32_t operation);

// ---- Summaries of counted successes (the monitor task only) ----------------------------------

void ReportNetworkSuccessSummary(int32_t subCategory, uint64_t count);
void ReportWorkflowSuccessSummary(int32_t subCategory, uint64_t count);
// A count of exactly 1 for sub-category 410 is not sent.
void ReportStorageSuccessSummary(int32_t subCategory, uint64_t count);

// The content size text of a workflow descriptor: "Init:[WxH] Min:[WxH] Max:[WxH]", each part
// only when its dimensions exist.
std::string GetWorkflowContentSize(const WorkflowEntity& descriptor);

}  // namespace orvix::zyn::internal
