/*
 * Helpers around HTTP exchanges: a random UUID text, case-insensitive header look-up, and reading
 * parameters out of the URL that ends a browser sign-in. GetAuthResultParameter does the query
 * scan. The two Extract functions run it through ExtractAuthResult, which maps the URL's "error"
 * word to a number when the wanted parameter is absent. ParseQueryStringToMap hands the text after
 * "?" to ParseQueryString and keeps the first value of each name.
 */
#include "zyn/platform/http/RequestUtils.h"

#include <cctype>

#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn {
namespace {

struct OAuthError {
  const char* word;
  int number;
};

// The numbers 1 to 6 are the codes returned for these error words; the match is exact and
// case-sensitive.
constexpr OAuthError kOAuthErrors[] = {
    {"access_denied", 1},       {"invalid_request", 2},        {"invalid_client", 3},
    {"unauthorized_client", 4}, {"unsupported_grant_type", 5}, {"invalid_scope", 6},
};
constexpr int kUnknownOAuthError = 7;

// A value that is present but empty, as in "code=&state=x", counts as absent and falls through to
// the error look-up. For example, "cb?error=invalid_scope" gives 6, while "cb?error=Access_Denied"
// gives 7.
int ExtractAuthResult(const std::string& url, const char* parameter, std::string& out) {
  std::string value = GetAuthResultParameter(url, parameter);
  if (!value.empty()) {
    out = std::move(value);
    return 0;
  }
  const std::string error = GetAuthResultParameter(url, "error");
  for (const OAuthError& known : kOAuthErrors) {
    if (error == known.word) return known.number;
  }
  return kUnknownOAuthError;
}

}  // namespace

std::string MakeRandomId() {
  std::string id;
  OSUtils::CreateUuidString(id);
  return id;
}

// Lengths are compared first so the loop can index both strings. The unsigned char cast keeps
// std::tolower defined for bytes above 127.
bool HeaderNameMatches(const std::string& lowerCaseName, const NameValuePair& header) {
  if (header.first.size() != lowerCaseName.size()) return false;
  for (size_t i = 0; i < lowerCaseName.size(); ++i) {
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(header.first[i]))) != lowerCaseName[i]) return false;
  }
  return true;
}

bool FindHeaderIgnoreCase(const NameValueList& headers, const std::string& name, std::string& out) {
  std::string wanted = name;
  // The wanted name is lower-cased once here, so each header comparison only has to lower the
  // header's side.
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const NameValuePair& header : headers) {
    if (HeaderNameMatches(wanted, header)) {
      out = header.second;
      return true;
    }
  }
  return false;
}

void AppendNameValuePair(const std::string& name, const std::string& value, NameValueList& pairs) {
  pairs.emplace_back(name, value);
}

std::string GetAuthResultParameter(const std::string& url, const std::string& name) {
  const size_t question = url.find('?');
  if (question == std::string::npos) return "";
  const size_t queryStart = question + 1;
  const size_t hash = url.find('#', queryStart);
  const std::string query = url.substr(queryStart, hash == std::string::npos ? std::string::npos : hash - queryStart);
  const std::string needle = name + "=";
  // Only a whole parameter name counts: a match inside "error_code=" or "device_code=" would
  // hand back another parameter's value as the sign-in code.
  for (size_t at = query.find(needle); at != std::string::npos; at = query.find(needle, at + 1)) {
    // In the example, "code=" is first found at 6 after '_' and skipped; the next hit, at 13,
    // follows '&' and yields "abc". Only the first whole-name hit is returned.
    if (at != 0 && query[at - 1] != '&') continue;
    const size_t valueStart = at + needle.size();
    const size_t valueEnd = query.find('&', valueStart);
    return query.substr(valueStart, valueEnd == std::string::npos ? std::string::npos : valueEnd - valueStart);
  }
  return "";
}

int ExtractDeviceTokenFromAuthResult(const std::string& url, std::string& out) {
  return ExtractAuthResult(url, "device_token", out);
}

int ExtractAuthCodeFromAuthResult(const std::string& url, std::string& out) {
  return ExtractAuthResult(url, "code", out);
}

void ParseQueryStringToMap(const std::string& text, std::unordered_map<std::string, std::string>& map) {
  const size_t question = text.find('?');
  if (question == std::string::npos) return;
  NameValueList pairs;
  ParseQueryString(text.substr(question + 1), &pairs);
  // emplace leaves an existing key alone, so the first value of a repeated name wins and entries
  // already in the map are never overwritten.
  for (NameValuePair& pair : pairs) map.emplace(std::move(pair.first), std::move(pair.second));
}

}  // namespace orvix::zyn
