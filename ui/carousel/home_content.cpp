/*
 * Helpers the onboarding carousel and the survey share for talking to the home content service. A
 * caller builds the URL with baseUrl and fillTemplate, the headers with requestHeaders and the
 * record with makeRequest, readies its connector with prepareClient, and wraps the response for
 * the page with fetchedPageJson or failurePageJson. nowMs times the requests. Each helper reads
 * the application context afresh and uses empty values when there is none.
 */
#include "ui/carousel/home_content.h"

#include <chrono>

#include <json/value.h>

#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/config/service_hosts.h"
#include "app/context/application_context.h"
#include "app/features/features_data.h"
#include "compat/platform/clock.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_info.h"
#include "ui/view_mediator/mediator_services.h"
#include "ui/view_mediator/page_json.h"

namespace ui::home {

::ViewMediatorBase* pageMediator() {
  ApplicationContext* ctx = context();
  return ctx ? ctx->viewMediator.get() : nullptr;
}

std::string baseUrl() {
  ApplicationContext* ctx = context();
  // Without a context the production address is used.
  const bool stage = ctx && ctx->configXml.isStageEnvironment();
  return app::ServiceHosts::instance().homeContentBaseUrl(stage);
}

// Placeholders are replaced in the order below, so a value that contains a later placeholder is
// rewritten too. The product code becomes an empty string when there is no context.
std::string fillTemplate(std::string text, const std::string& codePlaceholder) {
  ApplicationContext* ctx = context();
  std::string osVersion;
  GetOSVersionStringWithBitness(osVersion, true);
  StringUtils::replaceAll(text, codePlaceholder, ctx ? ctx->configXml.getSapCode() : std::string());
  StringUtils::replaceAll(text, "{locale}", ApplicationContext::getLocale());
  StringUtils::replaceAll(text, "{productVersion}", kInstallerVersion);
  StringUtils::replaceAll(text, "{osVersion}", osVersion);
  StringUtils::replaceAll(text, "{platform}", ApplicationContext::getPlatform());
  return text;
}

HTTPHeaderMap requestHeaders(bool withContextGuid, bool jsonBody) {
  ApplicationContext* ctx = context();
  HTTPHeaderMap headers;
  headers["x-api-key"] = kClientId;
  headers["Authorization"] = FeaturesData::getBearerAuthorizationValue(ctx ? ctx->userProfile.get() : nullptr);
  // Both optional headers can be set together. With no context the context guid header is still
  // present, but empty.
  if (withContextGuid) headers["x-context-guid"] = ctx ? ctx->configXml.getContextGuidValue() : std::string();
  if (jsonBody) headers["Content-Type"] = "application/json";
  return headers;
}

HTTPConnectorRequest makeRequest(const std::string& url, const char* method, const HTTPHeaderMap& headers,
                                 const std::string& body) {
  HTTPConnectorRequest request;
  request.url = url;
  request.method = method;
  request.headers = headers;
  request.body = body;
  request.timeoutSeconds = kRequestTimeoutSeconds;
  request.reserved1 = 0;
  request.reserved2 = 0;
  return request;
}

void prepareClient(HTTPConnector& client) {
  // Without a context the connector's proxy credentials are left as they were.
  client.setLogger(nullptr);
  ApplicationContext* ctx = context();
  if (ctx) client.setProxyCredentials(ctx->proxyUserName, ctx->proxyPassword);
}

std::string fetchedPageJson(const std::string& body) {
  Json::Value data;
  // A body that fails to parse yields the failure form, so the page always receives the same
  // two-member shape.
  if (!parsePageJson(body, data)) return failurePageJson();
  Json::Value page(Json::objectValue);
  page["data"] = data;
  // The flag is the text "false", not a JSON boolean, matching the "true" of failurePageJson.
  page["error"] = "false";
  return compactJson(page);
}

std::string failurePageJson() {
  Json::Value page(Json::objectValue);
  page["data"] = Json::Value(Json::objectValue);
  page["error"] = "true";
  return compactJson(page);
}

int64_t nowMs() {
  // Wall time rather than a steady clock. The difference of two readings gives the elapsed times
  // sent with analytics.
  return std::chrono::duration_cast<std::chrono::milliseconds>(compat::clock().wallNow().time_since_epoch()).count();
}

}  // namespace ui::home
