// Browser-delegation URLs and the jump workflows that send the user to a web page of the service.
#include <json/json.h>

#include <string>

#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/keyrix/KeyrixRequestSupport.h"
#include "zyn/identity/workflow/WorkflowParams.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/http/HttpRequestMac.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn {
namespace {

// Log tag, the same as in the connector's common frame.
constexpr char kComponent[] = "KeyrixConnector";
// Both paths are appended to the configured delegated sign-in host; this one serves the sign-in
// pair and the next one the jump pair.
constexpr char kSignInUrlsPath[] = "/darq/delegation/browser/v1/urls";
constexpr char kJumpUrlsPath[] = "/darq/delegation/browser/v1/jump_urls";

// Falls back to the intercept-origin setting when no app configuration exists.
std::string InterceptOrigin() {
  SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig();
  return config ? config->GetInterceptOrigin() : internal::GetInterceptOriginSetting();
}

// Fixed 800-by-800 size used for the initial, maximum and minimum dimensions of every descriptor.
Json::Value Dimensions() {
  Json::Value size(Json::objectValue);
  size["height"] = 800;
  size["width"] = 800;
  return size;
}

// A jump workflow descriptor as one line of JSON; the texts are escaped by the writer, so a
// URL can never change the descriptor's structure.
std::string JumpWorkflowText(bool external, const std::string& entryUrl, const std::string& instanceId,
                             const std::string& interceptUrl, const std::string& externalUrl,
                             const std::string& jumpUrl) {
  // external picks the id and adds the external URL and the original jump URL; the embedded
  // variant leaves those two members out entirely.
  Json::Value root(Json::objectValue);
  root["chainedWorkflow"] = false;
  root["entryUrl"] = entryUrl;
  root["id"] = external ? "external_jump_url_handling_required" : "jump_url_handling_required";
  root["initialContent"] = "Loading...";
  root["initialDimensions"] = Dimensions();
  root["instanceId"] = instanceId;
  root["interceptUrl"] = interceptUrl;
  if (external) {
    root["externalBrowserAuthWFUrl"] = externalUrl;
    root["originalEntryUrl"] = jumpUrl;
  }
  root["maxDimensions"] = Dimensions();
  root["minDimensions"] = Dimensions();
  root["retryOnAbort"] = false;
  root["type"] = "EMBEDDED_BROWSER_WORKFLOW";
  root["version"] = "1";
  Json::Value post(Json::objectValue);
  post["entryUrl"] = "";
  post["retryOnAbort"] = false;
  root["postAuthWorkflow"] = post;
  Json::StreamWriterBuilder writer;
  // Empty indentation writes the whole descriptor on one line.
  writer["indentation"] = "";
  return Json::writeString(writer, root);
}

// Reads the two URLs of a delegation answer; false when it is not JSON or they cannot be read.
bool ReadDelegationUrls(const std::string& body, std::string& internalUrl, std::string& externalUrl) {
  // Both URLs are read into temporaries first, so the outputs change only after both reads
  // succeed; a missing member reads as empty text and still returns true.
  try {
    Json::Value parsed;
    if (!ParseJsonText(body, parsed)) return false;
    const Json::Value& root = parsed;
    std::string internalText = root["internal_url"].asString();
    std::string externalText = root["external_url"].asString();
    internalUrl = std::move(internalText);
    externalUrl = std::move(externalText);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int32_t KeyrixConnector::FetchDelegationUrls(bool jumpPair, const std::string& jumpUrl,
                                             const std::string& redirectUri, std::string& internalUrl,
                                             std::string& externalUrl) {
  SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig();
  const std::string& clientId = clientInfo_->GetClientId();
  // Checked before any request: a missing client id or configuration, or a jump pair without a
  // scope, gives kKeyrixInvalidInput.
  if (clientId.empty() || !config || (jumpPair && clientInfo_->GetScope().empty())) return kKeyrixInvalidInput;
  const std::string path = jumpPair ? kJumpUrlsPath : kSignInUrlsPath;
  const char* logName =
      jumpPair ? "GetKeyrixJumpInternalExternalBrowserUrls" : "GetKeyrixZuzuInternalExternalBrowserUrls";
  NameValueList query = {{"locale", GetWorkflowLocale()}, {"client_id", clientId}};
  // The jump pair sends the caller's redirect URI and jump URL; the sign-in pair sends the
  // intercept origin plus "/" and a fixed scope.
  if (jumpPair) {
    query.emplace_back("redirect_uri", redirectUri);
    query.emplace_back("jump_url", jumpUrl);
  } else {
    query.emplace_back("redirect_uri", InterceptOrigin() + "/");
    query.emplace_back("scope", "allow_ac_dt_exchange");
  }
  const NameValueList headers = {KeyrixTypeHeader(), KeyrixClientIdHeader(clientId), KeyrixCloseHeader(),
                                 KeyrixAgentHeader()};
  std::unique_ptr<internal::HttpRequest> http =
      internal::HttpRestConnectorForGet(config->GetDelegatedSignInHost() + path, headers, query, "", true);
  if (!http) {
    ZynLog(kComponent, kLogFatal, nullptr, "%s: no request could be made", logName);
    return kKeyrixInternalFailure;
  }
  internal::HttpRestResponseData response;
  // Sent once, with no retries.
  const int32_t r = internal::SendWithProxyCredentials(*http, response, 0);
  const uint16_t h = static_cast<uint16_t>(response.httpStatusCode);
  const std::string bodyError = ParseErrorText(response.body);
  std::string errorText;
  int32_t status = kKeyrixSuccess;
  if (r == 0 && h == 200) {
    ZynLog(kComponent, kLogInfo, nullptr, "%s: answer received", logName);
    // An unreadable 200 answer fails only the jump pair, with kKeyrixParseFailure; the sign-in
    // pair stays a success even though its URLs were not read.
    if (!ReadDelegationUrls(response.body, internalUrl, externalUrl) && jumpPair) status = kKeyrixParseFailure;
  } else if (r == 0) {
    // A completed exchange without URLs must not pass as a success: the builder would write an
    // external workflow with an empty entry URL.
    ZynLog(kComponent, kLogError, nullptr, "%s: answer without URLs: HTTP %u", logName, static_cast<unsigned>(h));
    status = kKeyrixFailedExchange;
  } else if (jumpPair && r == 12 && h == 400) {
    ZynLog(kComponent, kLogError, nullptr, "%s: the service rejected the jump", logName);
    status = kKeyrixJumpUrlsRejected;
  } else {
    // Only this branch passes the body's error text into the telemetry report; the log line
    // receives it on every path.
    errorText = bodyError;
    ZynLog(kComponent, kLogError, nullptr, "%s failed: HTTP %u, error \"%s\"", logName, static_cast<unsigned>(h),
           errorText.c_str());
    status = MapHttpRequestStatusToZynStatus(r);
  }
  const std::string debugId = GetHeaderValue(response.headers, "X-DEBUG-ID");
  // Sub-category 115 for the jump pair, 113 for the sign-in pair.
  ReportKeyrixResponse(jumpPair ? 115 : 113, status, h, errorText, r, path, debugId);
  LogHttpResponse(logName, r, h, bodyError, debugId);
  return status;
}

int32_t KeyrixConnector::GetKeyrixZuzuInternalExternalBrowserUrls(std::string& internalUrl,
                                                                   std::string& externalUrl) {
  return FetchDelegationUrls(false, "", "", internalUrl, externalUrl);
}

int32_t KeyrixConnector::GetKeyrixJumpInternalExternalBrowserUrls(const std::string& jumpUrl,
                                                                  const std::string& redirectUri,
                                                                  std::string& internalUrl,
                                                                  std::string& externalUrl) {
  return FetchDelegationUrls(true, jumpUrl, redirectUri, internalUrl, externalUrl);
}

// Each call creates a new instance id and stores a pending jump under it with this client's
// identity, the caller's redirect URI and the debug id; GetPendingJumpData later finds the debug
// id by that id. Any non-empty jumpUrl returns success.
int32_t KeyrixConnector::BuildJumpUrlWorkflow(const std::string& jumpUrl, const std::string& redirectUri,
                                              const std::string& debugId, std::string& workflow) {
  if (jumpUrl.empty()) return kKeyrixInvalidUrl;
  std::string instanceId;
  OSUtils::CreateUuidString(instanceId);
  const bool external = IsJumpViaExternalBrowserEnabled();
  // An empty redirect URI falls back to the intercept origin for the descriptor and the delegation
  // request; the stored pending jump keeps the caller's value, even when empty.
  const std::string interceptUrl = redirectUri.empty() ? InterceptOrigin() : redirectUri;
  bool written = false;
  if (external) {
    std::string internalUrl;
    std::string externalUrl;
    if (GetKeyrixJumpInternalExternalBrowserUrls(jumpUrl, interceptUrl, internalUrl, externalUrl) ==
        kKeyrixSuccess) {
      // The external descriptor uses the service's internal URL as its entry and keeps the
      // original jump URL alongside.
      workflow = JumpWorkflowText(true, internalUrl, instanceId, interceptUrl, externalUrl, jumpUrl);
      written = true;
    }
  }
  // A failed delegation request falls back to the embedded browser.
  if (!written) workflow = JumpWorkflowText(false, jumpUrl, instanceId, interceptUrl, "", "");
  PutPendingJump(instanceId, {clientInfo_->GetClientId(), clientInfo_->GetClientSecret(), clientInfo_->GetScope(),
                              redirectUri, debugId});
  return kKeyrixSuccess;
}

}  // namespace orvix::zyn
