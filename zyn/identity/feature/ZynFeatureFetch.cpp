// One exchange with the feature-flag service: the request, its outcome for the stored flags and
// its telemetry event.
#include <memory>
#include <mutex>
#include <utility>

#include "zyn/identity/feature/FeatureFlagKeys.h"
#include "zyn/identity/feature/FeatureFlagNames.h"
#include "zyn/identity/feature/ZynFeatureManager.h"
#include "zyn/identity/keyrix/NetworkEvents.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/identity/workflow/WorkflowParams.h"
#include "zyn/platform/env/OrvixEndpointConfig.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/http/HttpRequestMac.h"
#include "zyn/platform/http/RequestUtils.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/storage/items/StorageManager.h"

namespace orvix::zyn {
namespace {

using namespace feature_names;

// Name of the current flag whose comma-separated value adds client ids to the fetch query, after
// the base or override client.
constexpr char kCustomizationClientIdsFlag[] = "CustomizationClientIDs";
// Locale sent when no workflow parameters are set.
constexpr char kDefaultLocale[] = "en_US";
constexpr char kOsPlatformTag[] = "MAC_X86_64";
// Passed to Execute as the fetch's timeout.
constexpr int32_t kTimeoutSeconds = 60;
// The flag document is the largest answer the SDK takes (a few MiB); anything far beyond it is no
// flag document and must not take the process's memory.
constexpr uint64_t kFlagDocumentMaxBodyBytes = 16u << 20;
// Event code passed to ReportFeatureFlagNetworkEvent once for each fetch whose request was built.
constexpr int32_t kFetchEvent = 800;
// Only passed to CreateStorageManager when the proxy credentials are looked up.
constexpr int32_t kStorageKind = 1;

// Request headers and query names.
constexpr char kApiKeyHeader[] = "X-Api-Key";
// Carries the stored tag, so the service can answer 304 when the document is unchanged.
constexpr char kIfNoneMatchHeader[] = "If-None-Match";
constexpr char kAuthorizationHeader[] = "Authorization";
// Joined to the token as the Authorization value; the header is left out when there is no token.
constexpr char kBearerPrefix[] = "Bearer ";
// This header and the zynPlatformID query parameter both carry the hashed platform uuid.
constexpr char kUuidHeader[] = "x-orvix-uuid";
// Repeated once for each query client id, in the order GetQueryClientIds holds them.
constexpr char kClientIdParameter[] = "clientId";
constexpr char kMetaParameter[] = "meta";
constexpr char kLocaleParameter[] = "zynLocale";
constexpr char kOsPlatformParameter[] = "zynOsPlatform";
constexpr char kPlatformIdParameter[] = "zynPlatformID";
// Response headers.
constexpr char kEtagHeader[] = "Etag";
// Only logged and reported with the fetch event; it has no effect on the outcome.
constexpr char kRequestIdHeader[] = "X-Request-Id";

// Keeps the installed reader together with the mutex that guards it.
struct TokenReaderHolder {
  std::mutex mutex;
  StoredDeviceTokenReader reader;
};

// Allocated on the first call and never destroyed, so calls made while static objects are torn
// down still find the holder.
TokenReaderHolder& TokenReader() {
  static auto* holder = new TokenReaderHolder();
  return *holder;
}

// No principal store installed: nothing is stored as far as the fetch can tell.
constexpr int32_t kNoPrincipalStore = -1;

// Copies the reader under the lock and calls the copy outside it, so a slow reader, or one that
// installs another reader, does not hold or deadlock the mutex; an empty reader yields -1.
int32_t ReadStoredDeviceToken(std::string& deviceToken) {
  StoredDeviceTokenReader reader;
  {
    std::lock_guard<std::mutex> lock(TokenReader().mutex);
    reader = TokenReader().reader;
  }
  return reader ? reader(deviceToken) : kNoPrincipalStore;
}

// The found result of the finder is not used: the string starts empty and is returned as the
// finder left it.
std::string HeaderOrEmpty(const NameValueList& headers, const char* name) {
  std::string value;
  FindHeaderIgnoreCase(headers, name, value);
  return value;
}

}  // namespace

// Swapping under the lock hands back the previous reader; passing an empty reader uninstalls it.
StoredDeviceTokenReader SetStoredDeviceTokenReader(StoredDeviceTokenReader reader) {
  std::lock_guard<std::mutex> lock(TokenReader().mutex);
  std::swap(TokenReader().reader, reader);
  return reader;
}

std::string GetOsPlatformTag() { return kOsPlatformTag; }

namespace internal {

// Each early return leaves the token as the caller passed it, empty from FetchFlagsFromServer, so
// the request goes without Authorization; no failure here stops the fetch.
void ZynFeatureManager::GetAccessTokenForFetch(std::string& token) {
  if (ZynLibFactory::GetInstance()->GetAppConfig() == nullptr) {
    ZynLog(kComponent, kLogInfo, nullptr, "No SDK configuration: the flags are fetched without a token");
    return;
  }
  std::string deviceToken;
  // Status 0 means a device token was read; -1 means no reader is installed.
  if (const int32_t status = ReadStoredDeviceToken(deviceToken); status != 0) {
    ZynLog(kComponent, kLogInfo, nullptr, "No stored principal (status %d): the flags are fetched without a token",
           status);
    return;
  }
  std::unique_ptr<KeyrixConnector> connector = CreateKeyrixConnector("", "", "");
  if (!connector) {
    ZynLog(kComponent, kLogError, nullptr, "No identity-service client: the flags are fetched without a token");
    return;
  }
  // Only the cached token is asked for; a non-zero status is logged and the token stays as the
  // call left it.
  if (const int32_t status = connector->GetCachedAccessToken(deviceToken, token); status != 0) {
    ZynLog(kComponent, kLogInfo, nullptr, "No cached access token (status %d): the flags are fetched without one",
           status);
  }
}

// The If-None-Match header is always added, the Authorization header only with a token; the uuid
// call's count and error text are not read afterwards.
NameValueList ZynFeatureManager::BuildRequestHeaders(const std::string& token) {
  NameValueList headers;
  AppendNameValuePair(kApiKeyHeader, GetFeatureFlagApiKey(), headers);
  // Sent empty too when no tag is stored.
  AppendNameValuePair(kIfNoneMatchHeader, GetStoredEtag(), headers);
  if (!token.empty()) AppendNameValuePair(kAuthorizationHeader, kBearerPrefix + token, headers);
  int64_t count = 0;
  std::string errorText;
  AppendNameValuePair(kUuidHeader, ZynLibFactory::GetInstance()->GetHashedPlatformUuid(count, errorText), headers);
  return headers;
}

NameValueList ZynFeatureManager::BuildQueryParameters() {
  NameValueList query;
  for (const std::string& clientId : GetQueryClientIds()) AppendNameValuePair(kClientIdParameter, clientId, query);
  AppendNameValuePair(kMetaParameter, "true", query);
  // The workflow locale is used when parameters exist, otherwise en_US.
  const std::shared_ptr<const ZynWorkflowParams> params = GetWorkflowParams();
  AppendNameValuePair(kLocaleParameter, params ? params->locale : kDefaultLocale, query);
  AppendNameValuePair(kOsPlatformParameter, GetOsPlatformTag(), query);
  int64_t count = 0;
  std::string errorText;
  AppendNameValuePair(kPlatformIdParameter, ZynLibFactory::GetInstance()->GetHashedPlatformUuid(count, errorText),
                      query);
  return query;
}

// Host and path are joined with no separator, so the path supplies any leading slash; an empty
// host gives an empty URL.
std::string ZynFeatureManager::BuildFeatureFlagUrl() {
  const auto endpoints = ZynLibFactory::GetInstance()->CreateEndpointConfig();
  const std::string host = endpoints->GetFeatureFlagHost();
  // No host for the environment: a bare path is no URL to send anything to.
  return host.empty() ? std::string() : host + endpoints->GetFeatureFlagPath();
}

// Built once, from the current flags at the first call, so later fetches do not change the ids.
// The first id is the override client or the base client, followed by the pieces of
// CustomizationClientIDs. Example "a,,b,": start 0, comma at 1 gives "a"; start 2, comma at 2
// gives ""; start 3, comma at 4 gives "b"; start 5 equals the size and ends. An empty value adds
// nothing.
const std::vector<std::string>& ZynFeatureManager::GetQueryClientIds() {
  // Only the one fetch task of the manager comes here: no lock.
  if (queryClientIdsBuilt_) return queryClientIds_;
  // Set before the list is filled, so the list is built once even if the flag lookups below come
  // back empty.
  queryClientIdsBuilt_ = true;
  const std::string overrideClient = ZynOSUtils::GetOverrideFmClientId();
  queryClientIds_.push_back(overrideClient.empty() ? kBaseClient : overrideClient);
  if (HasFlag(kCustomizationClientIdsFlag, false)) {
    const std::string list = GetFlagValue(kCustomizationClientIdsFlag, false);
    // Every piece counts, empty ones too; a trailing comma adds nothing.
    size_t start = 0;
    while (start < list.size()) {
      const size_t comma = list.find(',', start);
      const size_t end = comma == std::string::npos ? list.size() : comma;
      queryClientIds_.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  return queryClientIds_;
}

// Token, headers, query and URL are built in that order before the request; a request that cannot
// be built returns without a telemetry event. Otherwise the outcome is classified, and then logged
// and reported.
int ZynFeatureManager::FetchFlagsFromServer() {
  HttpRestResponseData response;
  std::string token;
  GetAccessTokenForFetch(token);
  const NameValueList headers = BuildRequestHeaders(token);
  const NameValueList query = BuildQueryParameters();
  const std::string url = BuildFeatureFlagUrl();
  std::unique_ptr<HttpRequest> request = HttpRestConnectorForGet(url, headers, query, "", true);
  if (!request) {
    ZynLog(kComponent, kLogError, nullptr, "No feature flag request could be built");
    return kFeatureFetchNotBuilt;
  }
  // Caps the body before Execute, so an oversized answer cannot fill memory.
  request->GetRequestData().SetMaxBodyBytes(kFlagDocumentMaxBodyBytes);
  {
    // Scoped so the storage manager is released before the request runs; credentials are set only
    // when the lookup returns 0.
    std::unique_ptr<StorageManager> storage = ZynLibFactory::GetInstance()->CreateStorageManager(kStorageKind);
    std::string userName;
    std::string password;
    if (storage && storage->GetProxyCredentials(userName, password) == 0) {
      request->SetProxyCredentials(userName, password);
    }
  }
  request->Execute(response, kTimeoutSeconds, 0);
  const uint16_t httpStatus = static_cast<uint16_t>(response.httpStatusCode);
  // Network error is the default for any status that the branches below do not name.
  int result = kFeatureFetchNetworkError;
  // 401 is checked before the transport status, so a 401 counts as unauthorised even when the
  // request status is non-zero.
  if (httpStatus == 401) {
    ZynLog(kComponent, kLogError, nullptr, "The feature flag service refused the request (401)");
    result = kFeatureFetchUnauthorised;
  } else if (response.requestStatus != 0) {
    ZynLog(kComponent, kLogError, nullptr, "The feature flag request failed with status %d, HTTP %u",
           response.requestStatus, httpStatus);
    result = kFeatureFetchNetworkError;
  } else if (httpStatus == 304) {
    ZynLog(kComponent, kLogInfo, nullptr, "The stored feature flags are current");
    result = kFeatureFetchNotModified;
    // Rewrites the unchanged document, which stamps it again, so its freshness restarts without a
    // new body.
    WriteFlagsFile();
  } else if (httpStatus == 200) {
    // A refused parse leaves the map and the tag untouched, but a text that parses to no non-empty
    // object has already reset the document to {}.
    if (!ParseFlagsText(response.body)) {
      result = kFeatureFetchParseError;
    } else {
      RebuildFlagMap();
      // The tag is stored into the document before the write, so it reaches the file and is sent
      // as If-None-Match next time.
      StoreEtag(HeaderOrEmpty(response.headers, kEtagHeader));
      WriteFlagsFile();
      result = kFeatureFetchSuccess;
    }
  } else {
    ZynLog(kComponent, kLogError, nullptr, "The feature flag service answered HTTP %u", httpStatus);
    result = kFeatureFetchNetworkError;
  }
  const std::string requestId = HeaderOrEmpty(response.headers, kRequestIdHeader);
  // Read after the outcome, so a successful 200 reports the new version.
  const std::string detail = "| FlagVer:" + GetFlagValue(kVersionFlag, false);
  ZynLog(kComponent, kLogInfo, nullptr, "Feature flag fetch: result %d, HTTP %u, request id %s", result, httpStatus,
         requestId.c_str());
  const std::string path = ZynLibFactory::GetInstance()->CreateEndpointConfig()->GetFeatureFlagPath();
  // 0 for success or not-modified, -1 for every other result.
  const int32_t failedMark = result == kFeatureFetchSuccess || result == kFeatureFetchNotModified ? 0 : -1;
  ReportFeatureFlagNetworkEvent(kFetchEvent, result, httpStatus, detail, response.requestStatus, path, requestId,
                                failedMark);
  return result;
}

}  // namespace internal
}  // namespace orvix::zyn
