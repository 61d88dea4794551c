/*
 * Keeps the process-wide telemetry configuration and turns event-model numbers into the texts that
 * events carry. A single ZynIngestConfig is built on first use under a mutex and held by a
 * heap-allocated shared pointer. It stores the signed-in user's guid, which it reads from the
 * "authId" member of a profile's JSON and hands out as a copy under its own mutex. Every name
 * function looks its number up in a fixed table through Lookup, which returns the table's text or
 * a fallback. The api, category and sub-type lookups also write an error line when a number has no
 * name.
 */
#include "zyn/ingest/ZynIngestConfig.h"

#include <json/json.h>

#include <map>
#include <string_view>

#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn::internal {
namespace {

// Module name used in this file's log lines.
constexpr char kModule[] = "ZynIngestConfig";
// Fallback for the api, category and sub-type names, the three lookups that log a miss.
constexpr char kNotDefined[] = "NotDefine";

using NameTable = std::map<int32_t, std::string_view>;

// Built on the first call, where function-local static initialisation runs once even with
// concurrent callers, and const afterwards, so lookups take no lock.
const NameTable& ApiNames() {
  static const NameTable kNames = {
      // Workflows and sign-in state
      {1, "GetProfile"}, {2, "IPU"}, {3, "ChangedDetected"}, {4, "Signout"}, {5, "Signin"},
      {6, "WorkflowError"}, {7, "RunWFProcessForCEF"}, {8, "WorkflowLoad"}, {9, "WorkflowType3Authentication"},
      {10, "WorkflowProxyAuthentication"}, {11, "WorkflowExtBrowAuthEnabled"},
      {12, "WorkflowExtBrowAuthServerDisabled"}, {13, "GetExternalBrowserZuzuWorkflow"},
      {14, "GetExternalBrowserJumpWorkflow"}, {15, "WorkflowAjaxErrorInPage"}, {16, "RunWFProcessCommbridge"},
      // Identity service
      {100, "GetKeyrixAccessToken"}, {101, "GetKeyrixProfile"}, {102, "GetKeyrixContinueToken"},
      {103, "RevokeDeviceToken"}, {104, "GetProfile"}, {105, "Initial"}, {106, "Subsequent"},
      {107, "NewDeviceToken"}, {108, "GetKEYRIXDeviceTokenFromAuthCode"}, {109, "ProcessAuthorizationResult"},
      {110, "PBAFieldNonEmpty"}, {111, "PBADTFormatChanged"}, {112, "KEYRIXClientIDMismatch"},
      {113, "GetKEYRIXAuthExternalInternalUrl"}, {114, "GetKEYRIXDeviceTokenFromAuthCodeForSysBrowserAuth"},
      {115, "GetKEYRIXJumpExternalInternalUrl"},
      // Secure storage: item groups
      {400, "StorageGenericError"}, {401, "StoragePrincipal"}, {402, "StorageProxy"}, {404, "StorageProfile"},
      {405, "StorageCertificate"}, {406, "OpenUserCertStore"}, {407, "OpenDeviceCertStore"},
      {408, "StorageUnlock"}, {409, "StorageCreateAccess"},
      // Secure storage: reads, writes and deletes
      {410, "GetPrincipal"}, {411, "GetProxyUsername"}, {412, "GetProxyPwd"}, {415, "GetUserProfile"},
      {416, "GetUserOsGUID"}, {417, "GetCertFromUserCertStore"}, {418, "GetCertFromDeviceCertStore"},
      {419, "SavePrincipal"}, {420, "SaveProxyUsername"}, {421, "SaveProxyPassword"}, {424, "SaveUserProfile"},
      {425, "SaveUserOsGUID"}, {426, "SaveCertToUserCertStore"}, {427, "SaveCertToDeviceCertStore"},
      {428, "DeletePrincipal"}, {429, "DeleteProxyUsername"}, {430, "DeleteProxyPassword"},
      {433, "DeleteUserProfile"}, {434, "DeleteUserOsGuid"}, {435, "DeleteCertFromUserCertStore"},
      {436, "DeleteCertFromDeviceCertStore"},
      // Secure storage: platform store operations
      {437, "ACLCopyContents"}, {438, "ACLSetContents"}, {439, "CopyACLList"}, {440, "KeyChainCopyAttributes"},
      {441, "KeyChainCopyAccess"}, {442, "CredGetAllResources"}, {443, "KeyChainCopyUserDomain"},
      {444, "KeyChainCopyDeviceDomain"}, {445, "KeyrixAuthInfoParams"}, {446, "EncryptData"},
      {447, "DecryptData"}, {448, "DeviceIdChange"}, {451, "ItemCopyMatching"},
      {452, "CertificateCopyCommonName"}, {453, "IdentityCopyCertificate"}, {454, "EncryptDataForVDI"},
      {455, "DecryptDataForVDI"}, {456, "OpenUserOrvixCertStore"}, {457, "GetCertFromUserOrvixCertStore"},
      {458, "SaveCertToUserOrvixCertStore"}, {459, "DeleteCertFromUserOrvixCertStore"}, {460, "StorageConfig"},
      {461, "GetConfig"}, {462, "SaveConfig"}, {463, "DeleteConfig"},
      // Secure storage: fallback, synchronisation and limits
      {464, "StorageFallback"}, {465, "StorageReadFallback"}, {466, "StorageWriteFallback"},
      {467, "StorageSyncCheckPrincipal"}, {468, "StorageSyncCheckProxyUsername"},
      {469, "StorageSyncCheckProxyPassword"}, {472, "StorageSyncCheckUserProfile"},
      {473, "StorageSyncCheckUserOsGuid"}, {474, "StorageSyncPrincipal"}, {475, "StorageSyncProxyUsername"},
      {476, "StorageSyncProxyPassword"}, {479, "StorageSyncUserProfile"}, {480, "StorageSyncUserOsGuid"},
      {481, "StorageReadDistribution"}, {482, "StorageFsSynchronousWrite"}, {483, "StorageFsHardLimit"},
      {484, "StorageFsSoftLimit"}, {485, "LocalConfigOverride"}, {486, "DisableUMID"}, {487, "UMIDMismatch"},
      // Other SDK internals
      {500, "ZynuGlobalLock"}, {501, "CbaCertCount"}, {502, "CbaResponse"}, {504, "EncDataMismatch"},
      {505, "DecDataMismatch"}, {513, "StatusCodeStrToEnumFailed"},
      // Web view
      {601, "WebViewStatus"}, {602, "DigitallySigned"}, {603, "WV2InitStatus"}, {604, "WV2DiscontinueCEF"},
      {605, "WV2DisableWebView"}, {606, "BrowserFallback"},
      // Feature flags
      {800, "FetchFeatureFlags"}, {801, "SaveFeatureFlags"}, {802, "GetFeatureFlags"}, {803, "FeatureFlagValues"},
  };
  return kNames;
}

// The name of `value`, or the fallback; `logMissing` writes the error line of the tables whose
// fallback is a fault of the caller.
std::string Lookup(const NameTable& table, int32_t value, const char* fallback, const char* what, bool logMissing) {
  // Example: GetIngestApiName(410) finds "GetPrincipal"; GetIngestApiName(403) misses, because the
  // table jumps from 402 to 404, logs "No telemetry name for sub-category 403" and returns
  // "NotDefine".
  const auto found = table.find(value);
  if (found != table.end()) return std::string(found->second);
  if (logMissing) {
    // Logging is wrapped so that a throwing logger cannot turn a missed name into an exception for
    // the caller.
    try {
      ZynLog(kModule, kLogError, nullptr, "No telemetry name for %s %d", what, value);
    } catch (...) {
      // The fallback stands.
    }
  }
  return fallback;
}

std::shared_ptr<ZynIngestConfig>& ConfigHolder() {
  // Allocated with new behind a static pointer, so static destruction leaves the holder, and the
  // configuration it owns, in place for exit-time callers.
  static auto* holder = new std::shared_ptr<ZynIngestConfig>();  // reached from exit-time code too
  return *holder;
}

std::mutex& ConfigSingletonMutex() {
  // Uses the same pattern for the mutex that guards creation of the configuration, so it can still
  // be locked during exit.
  static auto* mutex = new std::mutex();
  return *mutex;
}

}  // namespace

std::string ZynIngestConfig::GetUserGuid() const {
  // Returns a copy taken under the lock, so a concurrent SetUserProfileInfo is never seen
  // half-written.
  std::lock_guard<std::mutex> lock(mutex_);
  return userGuid_;
}

void ZynIngestConfig::SetUserProfileInfo(const std::string& userProfile) {
  // Checked before locking: an empty text changes nothing and takes no lock.
  if (userProfile.empty()) return;
  // The lock covers parsing as well as assignment, so two profiles set at the same time are
  // applied one after the other.
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    Json::Value root;
    // Text that does not parse returns here and leaves the guid unchanged.
    if (!ParseJsonText(userProfile, root)) return;
    // Parsed JSON without "authId" empties the guid, so events carry no user guid until another
    // profile names one.
    userGuid_ = root.isMember("authId") ? root["authId"].asString() : std::string();
  } catch (const std::exception&) {
    // A profile without a readable "authId" text leaves the guid as it was.
  }
}

void ZynIngestConfig::SetUserProfileInfo(const APIStatusResult<GetZynProfileResult>& result) {
  // Without a payload there is no profile text, and the guid stays as it was.
  if (result.payload) SetUserProfileInfo(result.payload->GetUserProfile());
}

std::shared_ptr<ZynIngestConfig> GetIngestConfigShared() {
  // Creation happens under the singleton mutex, so concurrent first callers share one
  // configuration.
  std::lock_guard<std::mutex> lock(ConfigSingletonMutex());
  if (!ConfigHolder()) ConfigHolder() = std::make_shared<ZynIngestConfig>();
  return ConfigHolder();
}

// The reference stays valid after the temporary shared pointer is gone, because the holder keeps
// its own pointer.
ZynIngestConfig& GetIngestConfig() { return *GetIngestConfigShared(); }

std::string GetIngestApiName(int32_t subCategory) {
  // The result is what events send as "event.subcategory".
  return Lookup(ApiNames(), subCategory, kNotDefined, "sub-category", true);
}

std::string GetIngestCategoryName(int32_t category) {
  static const NameTable kNames = {
      {1, "Profile Notification"}, {2, "Workflow Notification"}, {3, "Network Access"}, {4, "Storage Access"}};
  // A category outside 1-4 returns "NotDefine" and logs an error line.
  return Lookup(kNames, category, kNotDefined, "category", true);
}

std::string GetIngestLevelName(int32_t level) {
  static const NameTable kNames = {{-1, "error"}, {0, "info"}};
  // Levels other than -1 and 0 become "unknown" without a log line; the result fills an event's
  // "event.type".
  return Lookup(kNames, level, "unknown", "level", false);
}

std::string GetIngestTypeName(int32_t type) {
  // The result fills an event's "event.subtype"; other values give "unknown" without a log line.
  static const NameTable kNames = {{0, "notifcation"}, {1, "response"}};
  return Lookup(kNames, type, "unknown", "type", false);
}

std::string GetIngestSubTypeName(int32_t subType) {
  static const NameTable kNames = {{1, "Storage"},   {2, "Proxy"},       {3, "Principal"}, {4, "OsUserId"},
                                   {5, "Certificate"}, {6, "Other"}, {7, "Inital"},    {8, "Subsequent"}};
  // A miss logs in the same way as the api and category lookups.
  return Lookup(kNames, subType, kNotDefined, "sub-type", true);
}

std::string GetIngestProfileResponseName(int32_t kind) {
  static const NameTable kNames = {{0, "RESPONSE_PROVISIONAL"}, {1, "RESPONSE_INITIAL"}, {2, "RESPONSE_UPDATE"},
                                   {3, "RESPONSE_SILENT"},      {4, "RESPONSE_SIGNIN"},  {5, "RESPONSE_SIGNOUT"},
                                   {6, "RESPONSE_SIGNOUT"}};
  // Kinds 5 and 6 map to the same text; any other kind gives "RESPONSE_UNDEFINED" without a log
  // line.
  return Lookup(kNames, kind, "RESPONSE_UNDEFINED", "profile response", false);
}

std::string GetIngestStorageOpName(int32_t operation) {
  static const NameTable kNames = {{0, "NOT_DEFINE"}, {1, "CREATE"},     {2, "GET"},
                                   {3, "SAVE"},       {4, "DELETE_KEY"}, {5, "COPY_DOMAIN"}};
  // Operation 0 has its own name, separate from the fallback used for numbers outside 0-5.
  return Lookup(kNames, operation, "ZynIngestStorageOp_UNDEFINED", "storage operation", false);
}

std::string GetIngestStorageTypeName(int32_t type) {
  static const NameTable kNames = {{1, "FILESYSTEM"}, {2, "KEYCHAIN"}, {3, "CREDENTIAL_MANAGER"}};
  // Only types 1-3 name a store; any other value, including 0, gives "NONE".
  return Lookup(kNames, type, "NONE", "storage type", false);
}

std::string GetIngestLudInstallStateName(int32_t state) {
  static const NameTable kNames = {
      {1, "LUD_ZYNWF_ZYNWFHELPER_INSTALLED"},
      {2, "LUD_ZYNWF_INSTALLED_ZYNWFHELPER_NOTINSTALLED"},
      {3, "LUD_INSTALLED_ZYNWF_NOTINSTALLED_ZYNWFHELPER_INSTALLED"},
      {4, "LUD_INSTALLED_ZYNWF_ZYNWFHELPER_NOTINSTALLED"},
      {5, "LUD_NOTINSTALLED_ZYNWF_ZYNWFHELPER_INSTALLED"},
      {6, "LUD_NOTINSTALLED_ZYNWF_INSTALLED_ZYNWFHELPER_NOTINSTALLED"},
      {7, "LUD_ZYNWF_NOTINSTALLED_ZYNWFHELPER_INSTALLED"},
      {8, "LUD_ZYNWF_ZYNWFHELPER_NOTINSTALLED"}};
  // States outside 1-8, for example 0 or 9, give "NONE" without a log line.
  return Lookup(kNames, state, "NONE", "installation state", false);
}

}  // namespace orvix::zyn::internal
