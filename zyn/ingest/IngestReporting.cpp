/*
 * Turns reports from the storage, keychain, network, workflow and profile layers into telemetry
 * events. Report functions either count a success with CountIngestSuccess, or fill in missing
 * fields and pass them to a Send function. Those fields are the app's client id and scope, the
 * workflow descriptor content, and the storage sub-category and error codes. Send functions check
 * that the service is running and that block rules allow the event, then queue it. Special
 * workflow events skip the running check. Summary functions send one info event carrying a success
 * count.
 */
#include "zyn/ingest/IngestReporting.h"

#include <memory>

#include "zyn/identity/workflow/WorkflowEntity.h"
#include "zyn/ingest/IngestBlockRules.h"
#include "zyn/ingest/ZynIngestEventKinds.h"
#include "zyn/ingest/ZynIngestManager.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/factory/ZynLibFactory.h"

namespace orvix::zyn::internal {
namespace {

// Each report is queued as one event.
constexpr uint64_t kOneEvent = 1;

struct AppClient {
  std::string clientId;
  std::string scope;
};

// Both fields stay empty when the factory has no app config.
AppClient GetAppClient() {
  AppClient client;
  if (const SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig(); config != nullptr) {
    client.clientId = config->GetClientId();
    client.scope = config->GetScope();
  }
  return client;
}

struct ContentFields {
  std::string name;
  std::string id;
  std::string category;
  std::string action;
  std::string size;
  std::string interceptUrl;
};

// A null descriptor yields all-empty fields. The event's name, id and category come from the
// descriptor's id, instance id and type.
ContentFields ContentOf(const WorkflowEntity* descriptor) {
  ContentFields fields;
  if (descriptor == nullptr) return fields;
  fields.name = descriptor->GetId();
  fields.id = descriptor->GetInstanceId();
  fields.category = descriptor->GetType();
  fields.action = descriptor->GetEntryUrl();
  fields.size = GetWorkflowContentSize(*descriptor);
  fields.interceptUrl = descriptor->GetInterceptUrl();
  return fields;
}

std::unique_ptr<WorkflowEntity> ParseDescriptor(const std::string& workflowJson) {
  bool ok = false;
  std::unique_ptr<WorkflowEntity> descriptor = WorkflowEntity::Parse(workflowJson, ok);
  // A failed parse gives null even if Parse returned an object.
  return ok ? std::move(descriptor) : nullptr;
}

// Checks with status 0 and OS code "0". So a summary is blocked by a rule on the sub-category, its
// status 0 or OS code "0". Example: the default {443, 0} pair blocks every summary for 443.
bool IsSummaryAllowed(int32_t subCategory) { return IsIngestEventAllowed(GetIngestBlockRules(), subCategory, 0, "0"); }

// Any non-zero error maps to "-1". Zero maps to "0".
std::string FailureOsCode(int32_t errorCode) { return errorCode != 0 ? "-1" : "0"; }

}  // namespace

// ---- Sender functions -----------------------------------------------------------------------

void SendNetworkIngestEvent(int32_t subCategory, const std::string& clientId, const std::string& serviceCode,
                            int32_t errorCode, int32_t httpStatus, const std::string& errorText, int64_t osErrorCode,
                            const std::string& apiName, const std::string& contextGuid, int32_t level,
                            uint64_t count) {
  // The running check comes first, so a stopped service drops the event before any rule lookup.
  if (!IsIngestServiceRunning() || !IsNetworkEventAllowed(subCategory, errorCode, osErrorCode)) return;
  QueueIngestEvent(std::make_shared<ZynIngestNetworkEvent>(subCategory, clientId, serviceCode, errorCode, httpStatus,
                                                           errorText, osErrorCode, apiName, contextGuid, level,
                                                           count));
}

void SendWorkflowIngestEvent(int32_t subCategory, const std::string& clientId, const std::string& serviceCode,
                             const std::string& contentName, const std::string& contentId,
                             const std::string& contentCategory, const std::string& contentAction,
                             const std::string& destinationUrl, const std::string& contentSize, int32_t errorCode,
                             const std::string& osErrorCode, const std::string& errorDescription, int32_t level,
                             uint64_t count, bool special) {
  if (!IsWorkflowEventAllowed(subCategory, errorCode, osErrorCode)) return;
  // A special event is queued even while the service is not running. Block rules still apply to
  // it.
  if (!special && !IsIngestServiceRunning()) return;
  auto event = std::make_shared<ZynIngestWorkflowEvent>(subCategory, clientId, serviceCode, contentName, contentId,
                                                        contentCategory, contentAction, destinationUrl, contentSize,
                                                        errorCode, osErrorCode, errorDescription, level, count);
  event->SetSpecial(special);
  QueueIngestEvent(event);
}

void SendProfileIngestEvent(int32_t subCategory, const std::string& clientId, const std::string& serviceCode,
                            int32_t contentStatus, int32_t errorCode, int32_t responseKind) {
  if (!IsIngestServiceRunning() || !IsProfileEventAllowed(subCategory, errorCode)) return;
  QueueIngestEvent(std::make_shared<ZynIngestProfileEvent>(subCategory, clientId, serviceCode, contentStatus,
                                                           errorCode, responseKind));
}

void SendStorageIngestEvent(int32_t subCategory, int32_t errorCode, const std::string& osErrorCode,
                            const std::string& errorDescription, int32_t level, uint64_t count,
                            const StorageEventDetails& details, bool special) {
  // Storage events are matched against the block rules directly, with the error code in the status
  // slot.
  if (!IsIngestServiceRunning() || !IsIngestEventAllowed(GetIngestBlockRules(), subCategory, errorCode, osErrorCode)) {
    return;
  }
  auto event = std::make_shared<ZynIngestStorageEvent>(subCategory, errorCode, osErrorCode, errorDescription, level,
                                                       count, details);
  event->SetSpecial(special);
  QueueIngestEvent(event);
}

// ---- Reporting functions --------------------------------------------------------------------

void ReportKeyrixResponseEvent(int32_t subCategory, const std::string& clientId, const std::string& serviceCode,
                               int32_t errorCode, int32_t httpStatus, const std::string& errorText,
                               int64_t osErrorCode, const std::string& apiName, const std::string& contextGuid,
                               bool failed) {
  // A success is counted, not sent.
  if (!failed) {
    CountIngestSuccess(subCategory, kIngestCategoryNetwork);
    return;
  }
  SendNetworkIngestEvent(subCategory, clientId, serviceCode, errorCode, httpStatus, errorText, osErrorCode, apiName,
                         contextGuid, kIngestLevelError, kOneEvent);
}

void ReportNetworkEvent(int32_t subCategory, const std::string& clientId, const std::string& serviceCode,
                        int32_t errorCode, int32_t httpStatus, const std::string& errorText, int64_t osErrorCode,
                        const std::string& apiName, const std::string& contextGuid, int32_t level) {
  SendNetworkIngestEvent(subCategory, clientId, serviceCode, errorCode, httpStatus, errorText, osErrorCode, apiName,
                         contextGuid, level, kOneEvent);
}

void ReportFeatureFlagNetworkEvent(int32_t subCategory, int32_t errorCode, int32_t httpStatus,
                                   const std::string& errorText, int64_t osErrorCode, const std::string& apiName,
                                   const std::string& contextGuid, int32_t level) {
  // Uses the app's client id and scope, since these reports carry none.
  const AppClient app = GetAppClient();
  SendNetworkIngestEvent(subCategory, app.clientId, app.scope, errorCode, httpStatus, errorText, osErrorCode, apiName,
                         contextGuid, level, kOneEvent);
}

void ReportWorkflowEvent(int32_t subCategory, int32_t errorCode, const std::string& errorDescription, bool report,
                         bool special) {
  // report false means success, so the event is counted instead of sent.
  if (!report) {
    CountIngestSuccess(subCategory, kIngestCategoryWorkflow);
    return;
  }
  const AppClient app = GetAppClient();
  // No descriptor content and an empty OS code. The level is always error.
  SendWorkflowIngestEvent(subCategory, app.clientId, app.scope, "", "", "", "", "", "", errorCode, "",
                          errorDescription, kIngestLevelError, kOneEvent, special);
}

void ReportWorkflowResultEvent(int32_t subCategory, int32_t errorCode, const std::string& destinationUrl,
                               const std::string& osErrorCode, const std::string& errorDescription,
                               const WorkflowEntity* descriptor, int32_t level, bool special) {
  const AppClient app = GetAppClient();
  // A null descriptor leaves all content fields empty.
  const ContentFields content = ContentOf(descriptor);
  SendWorkflowIngestEvent(subCategory, app.clientId, app.scope, content.name, content.id, content.category,
                          content.action, destinationUrl, content.size, errorCode, osErrorCode, errorDescription,
                          level, kOneEvent, special);
}

void ReportWorkflowDescriptorEvent(int32_t subCategory, int32_t errorCode, const std::string& osErrorCode,
                                   const std::string& errorDescription, const std::string& workflowJson,
                                   bool special) {
  const AppClient app = GetAppClient();
  const std::unique_ptr<WorkflowEntity> descriptor = ParseDescriptor(workflowJson);
  const ContentFields content = ContentOf(descriptor.get());
  // A success is sent at info level with OS code "0", whatever osErrorCode holds. The intercept
  // URL serves as the destination.
  const bool failed = errorCode != 0;
  SendWorkflowIngestEvent(subCategory, app.clientId, app.scope, content.name, content.id, content.category,
                          content.action, content.interceptUrl, content.size, errorCode, failed ? osErrorCode : "0",
                          errorDescription, failed ? kIngestLevelError : kIngestLevelInfo, kOneEvent, special);
}

void ReportWorkflowProfileEvent(int32_t subCategory, const std::string& workflowJson, bool hasPayload,
                                int32_t payloadStatus, int32_t level, const std::string& errorDescription,
                                bool special) {
  // An empty or unparsable descriptor drops the event entirely.
  if (workflowJson.empty()) return;
  const std::unique_ptr<WorkflowEntity> descriptor = ParseDescriptor(workflowJson);
  if (!descriptor) return;
  const AppClient app = GetAppClient();
  const ContentFields content = ContentOf(descriptor.get());
  // The payload status becomes the error code only for non-info levels with a payload. Example:
  // info level gives 0 even when payloadStatus is 500.
  const int32_t errorCode = level != kIngestLevelInfo && hasPayload ? payloadStatus : 0;
  SendWorkflowIngestEvent(subCategory, app.clientId, app.scope, content.name, content.id, content.category,
                          content.action, content.interceptUrl, content.size, errorCode, "", errorDescription, level,
                          kOneEvent, special);
}

void ReportProfileEvent(int32_t subCategory, int32_t resultStatus, int32_t payloadStatus, int32_t responseKind) {
  const AppClient app = GetAppClient();
  SendProfileIngestEvent(subCategory, app.clientId, app.scope, resultStatus, payloadStatus, responseKind);
}

void ReportStorageEvent(int32_t subCategory, int32_t errorCode, const std::string& osErrorCode,
                        const std::string& errorDescription, int32_t level, const StorageEventDetails& details,
                        bool special) {
  // An empty OS code is replaced by "-1" for a failure or "0" for error code 0.
  SendStorageIngestEvent(subCategory, errorCode, osErrorCode.empty() ? FailureOsCode(errorCode) : osErrorCode,
                         errorDescription, level, kOneEvent, details, special);
}

void ReportStorageStatusEvent(int32_t subCategory, int32_t errorCode, const std::string& errorDescription,
                              const StorageEventDetails& details, bool special) {
  // Always error level, with the OS code derived from the error code.
  SendStorageIngestEvent(subCategory, errorCode, FailureOsCode(errorCode), errorDescription, kIngestLevelError,
                         kOneEvent, details, special);
}

IngestStorageCode GetKeychainAccessCode(int32_t operation) {
  // Operations 2 and 5 share a result. Any operation not listed gets the default pair.
  switch (operation) {
    case 1:
      return {409, 503};
    case 2:
    case 5:
      return {400, 239};
    case 3:
      return {400, 240};
    case 4:
      return {400, 241};
    case 6:
      return {408, 503};
    default:
      return {400, 503};
  }
}

void ReportKeychainAccessEvent(int32_t operation, const std::string& osErrorCode, bool failed,
                               const StorageEventDetails& details, bool special) {
  const IngestStorageCode code = GetKeychainAccessCode(operation);
  // A success is counted under the operation's sub-category.
  if (!failed) {
    CountIngestSuccess(code.subCategory, kIngestCategoryStorage);
    return;
  }
  SendStorageIngestEvent(code.subCategory, code.errorCode, osErrorCode, GetIngestStorageOpName(operation),
                         kIngestLevelError, kOneEvent, details, special);
}

void ReportKeychainItemEvent(int32_t operation, const std::string& osErrorCode, int32_t subCategory, bool failed,
                             const StorageEventDetails& details, bool special) {
  if (!failed) {
    CountIngestSuccess(subCategory, kIngestCategoryStorage);
    return;
  }
  // Same error codes as the access table, but the sub-category comes from the caller. Example:
  // operation 3 gives 240.
  int32_t errorCode = 503;
  if (operation == 2 || operation == 5) errorCode = 239;
  if (operation == 3) errorCode = 240;
  if (operation == 4) errorCode = 241;
  SendStorageIngestEvent(subCategory, errorCode, osErrorCode, GetIngestStorageOpName(operation), kIngestLevelError,
                         kOneEvent, details, special);
}

IngestStorageCode GetStorageItemCode(const std::string& key, int32_t operation) {
  struct Row {
    // Indexed by operation minus 2. Example: operation 5 uses byOperation[3].
    IngestStorageCode byOperation[7];  // operations 2 to 8
    IngestStorageCode fallback;
  };
  static constexpr Row kDeviceToken{{{410, 239}, {419, 240}, {428, 241}, {401, 219}, {401, 219}, {467, 257}, {474, 258}},
                                    {401, 219}};
  static constexpr Row kUserName{{{411, 239}, {420, 240}, {429, 241}, {402, 103}, {402, 103}, {468, 257}, {475, 258}},
                                 {402, 103}};
  static constexpr Row kPassword{{{412, 239}, {421, 240}, {430, 241}, {402, 103}, {402, 103}, {469, 257}, {476, 258}},
                                 {402, 103}};
  static constexpr Row kOsInfo{{{416, 239}, {425, 240}, {434, 241}, {404, 242}, {404, 242}, {473, 257}, {480, 258}},
                               {404, 242}};
  static constexpr Row kProfile{{{415, 239}, {424, 240}, {433, 241}, {404, 242}, {404, 242}, {472, 257}, {479, 258}},
                                {404, 242}};
  const Row* row = nullptr;
  // Order matters. Substring tests come before the exact names are tried, so a key containing both
  // "User DT" and "Config" takes the device-token row.
  if (key.find("User DT") != std::string::npos) {
    row = &kDeviceToken;
  } else if (key == "Username") {
    row = &kUserName;
  } else if (key == "Password") {
    row = &kPassword;
  } else if (key.find("User OS Info") != std::string::npos) {
    row = &kOsInfo;
  } else if (key.find("User Profile") != std::string::npos) {
    row = &kProfile;
  }
  // Operations outside 2 to 8 use the fallback. Example: "Password" with operation 4 gives
  // byOperation[2], {430, 241}.
  if (row != nullptr) return operation >= 2 && operation <= 8 ? row->byOperation[operation - 2] : row->fallback;
  // Only keys matching no row reach these substring checks. Example: "App Config" with operation 5
  // gives {460, 503}.
  if (key.find("Config") != std::string::npos) {
    if (operation == 2) return {461, 239};
    if (operation == 3) return {462, 240};
    if (operation == 4) return {463, 241};
    return {460, 503};
  }
  if (key.find("Fallback") != std::string::npos) {
    if (operation == 2) return {465, 239};
    if (operation == 3) return {466, 240};
    return {464, 503};
  }
  // Any unrecognised key gets the generic pair whatever the operation.
  return {400, 503};
}

void ReportStorageItemEvent(const std::string& itemKey, int32_t operation, const std::string& osErrorCode,
                            bool failed, const std::string& errorDescription, const StorageEventDetails& details,
                            bool special) {
  const IngestStorageCode code = GetStorageItemCode(itemKey, operation);
  if (!failed) {
    // A success is counted under the same sub-category a failure would use.
    CountIngestSuccess(code.subCategory, kIngestCategoryStorage);
    return;
  }
  SendStorageIngestEvent(code.subCategory, code.errorCode, osErrorCode, errorDescription, kIngestLevelError,
                         kOneEvent, details, special);
}

// ---- Summaries ------------------------------------------------------------------------------

void ReportNetworkSuccessSummary(int32_t subCategory, uint64_t count) {
  // Summary events are sent only when IsSummaryAllowed passes for this sub-category.
  if (!IsSummaryAllowed(subCategory)) return;
  const AppClient app = GetAppClient();
  // Sent as a success with HTTP 200 and no error fields.
  SendNetworkIngestEvent(subCategory, app.clientId, app.scope, 0, 200, "", 0, "", "", kIngestLevelInfo, count);
}

void ReportWorkflowSuccessSummary(int32_t subCategory, uint64_t count) {
  if (!IsSummaryAllowed(subCategory)) return;
  const AppClient app = GetAppClient();
  SendWorkflowIngestEvent(subCategory, app.clientId, app.scope, "", "", "", "", "", "", 0, "", "", kIngestLevelInfo,
                          count, false);
}

void ReportStorageSuccessSummary(int32_t subCategory, uint64_t count) {
  if (!IsSummaryAllowed(subCategory)) return;
  // A summary of a single success for sub-category 410 is not sent.
  if (subCategory == 410 && count == 1) return;
  // Zero error, OS code "0" and default details.
  SendStorageIngestEvent(subCategory, 0, "0", "", kIngestLevelInfo, count, StorageEventDetails(), false);
}

std::string GetWorkflowContentSize(const WorkflowEntity& descriptor) {
  // A missing dimension adds nothing. Example: initial 800x600, minimum 400x300 and no maximum
  // give "Init:[800x600] Min:[400x300]". All missing give an empty text.
  const auto part = [](const char* label, const WorkflowDimensions* dimensions) {
    if (dimensions == nullptr) return std::string();
    return label + std::to_string(dimensions->GetWidth()) + "x" + std::to_string(dimensions->GetHeight()) + "]";
  };
  return part("Init:[", descriptor.GetInitialDimensions()) + part(" Min:[", descriptor.GetMinDimensions()) +
         part(" Max:[", descriptor.GetMaxDimensions());
}

}  // namespace orvix::zyn::internal
