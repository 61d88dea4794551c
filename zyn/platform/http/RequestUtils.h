// Small helpers shared by the SDK's service clients and controller around HTTP exchanges: random
// ids, header look-up, and reading the URL that ends a browser sign-in.
#pragma once

#include <string>
#include <unordered_map>

#include "zyn/platform/encoding/Encodings.h"

namespace orvix::zyn {

// A fresh random UUID text: 36 characters, lower-case hex in groups 8-4-4-4-12.
std::string MakeRandomId();

// The value of the first header whose name matches `name` without regard to ASCII case; false,
// `out` untouched, when there is none.
bool FindHeaderIgnoreCase(const NameValueList& headers, const std::string& name, std::string& out);
// Whether the header's name, lower-cased byte by byte, equals `lowerCaseName` (already lower-cased).
bool HeaderNameMatches(const std::string& lowerCaseName, const NameValuePair& header);

void AppendNameValuePair(const std::string& name, const std::string& value, NameValueList& pairs);

// The raw (not decoded) value of parameter `name` in the query of `url` (between "?" and "#"),
// or "". The name counts only as a whole parameter name, so "code" never matches "error_code=".
std::string GetAuthResultParameter(const std::string& url, const std::string& name);

// 0 with the "device_token" (or "code") value in `out`; otherwise the URL's "error" word as a
// number: access_denied 1, invalid_request 2, invalid_client 3, unauthorized_client 4,
// unsupported_grant_type 5, invalid_scope 6, anything else or none 7 (`out` untouched).
int ExtractDeviceTokenFromAuthResult(const std::string& url, std::string& out);
int ExtractAuthCodeFromAuthResult(const std::string& url, std::string& out);

// Adds every query parameter of `text` (after its first "?"; "#" is not special) to `map`; a
// name already present keeps its first value.
void ParseQueryStringToMap(const std::string& text, std::unordered_map<std::string, std::string>& map);

}  // namespace orvix::zyn
