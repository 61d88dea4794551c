// What the onboarding carousel and the survey share of the home content service: its base
// address, the placeholders of its URL templates, the request headers and records, the page
// JSON that hands a fetched document to the page, and the clock of the request times.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/net/http_connector.h"

class ViewMediatorBase;

namespace ui::home {

// The context's view mediator, which hands the content to the page; null without one.
::ViewMediatorBase* pageMediator();

// The installer's client id, sent as "x-api-key".
inline constexpr char kClientId[] = "LumoraInstaller_v1_0";
// The time-out of every request to the service, in seconds.
inline constexpr int32_t kRequestTimeoutSeconds = 60;

// The service's base address for the context's environment (stage or production), without a
// trailing slash.
std::string baseUrl();

// template with every occurrence of each placeholder replaced, without URL encoding:
// codePlaceholder by the configured product code (upper case), "{locale}", "{productVersion}",
// "{osVersion}" (major.minor.patch:bitness) and "{platform}".
std::string fillTemplate(std::string text, const std::string& codePlaceholder);

// "x-api-key" and "Authorization" (the bearer value, empty without a token), then either
// "x-context-guid" or "Content-Type: application/json".
HTTPHeaderMap requestHeaders(bool withContextGuid, bool jsonBody);

// A request with the reserved integers 0 and the service's time-out.
HTTPConnectorRequest makeRequest(const std::string& url, const char* method, const HTTPHeaderMap& headers,
                                 const std::string& body = std::string());

// A client with no logger of its own, holding the context's proxy credentials.
void prepareClient(HTTPConnector& client);

// {"data": the body's JSON, "error": "false"}, or the failure form when the body is not JSON;
// compact, with a line feed at the end.
std::string fetchedPageJson(const std::string& body);
// {"data": {}, "error": "true"} with a line feed at the end.
std::string failurePageJson();

// Milliseconds since 1970 on the installer's clock.
int64_t nowMs();

}  // namespace ui::home
