/*
 * Parses addresses with libcurl's URL API to decide whether a URL lies under the sign-in intercept
 * base, and which intercept path it names. parse produces a lower-cased scheme and host, a port
 * with the scheme default filled in, a path and a query, and part copies each piece out of curl's
 * memory. matchInterceptUrl compares two such parses. queryValue and urlForLog work on raw query
 * text only.
 */
#include "ui/view_mediator/intercept_url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "compat/address/address_for_log.h"
#include "foundation/strings/string_utils.h"

namespace ui {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Parts {
  std::string scheme, host, port, path, query;
};

// Any curl error gives an empty string, including a component the URL lacks, such as no query.
// Callers therefore cannot tell an absent part from an empty one.
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<Parts> parse(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Parts p;
  p.scheme = StringUtils::toLower(part(handle.get(), CURLUPART_SCHEME));
  p.host = StringUtils::toLower(part(handle.get(), CURLUPART_HOST));
  p.port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.path = part(handle.get(), CURLUPART_PATH);
  p.query = part(handle.get(), CURLUPART_QUERY);
  // A URL without a host is rejected, so two hostless addresses never match each other.
  if (p.host.empty()) return std::nullopt;
  return p;
}

}  // namespace

InterceptMatch matchInterceptUrl(const std::string& url, const std::string& base) {
  InterceptMatch match;
  const auto target = parse(url);
  const auto expected = parse(base);
  if (!target || !expected) return match;
  if (target->scheme != expected->scheme || target->host != expected->host || target->port != expected->port)
    return match;
  std::string basePath = expected->path;
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  const std::string& path = target->path;
  // Example: base path "/intercept" and URL path "/intercept/type3/" give rest "/type3/", which
  // matches kType3 because a name may carry one trailing slash. "/intercept" itself gives an empty
  // rest and kOther.
  if (path.compare(0, basePath.size(), basePath) != 0) return match;
  const std::string rest = path.substr(basePath.size());
  if (!rest.empty() && rest[0] != '/') return match;  // "/intercepted" is not below "/intercept"
  static const struct {
    const char* path;
    InterceptKind kind;
  } kPaths[] = {{"/type3", InterceptKind::kType3},
                {"/delegation_start", InterceptKind::kDelegationStart},
                {"/delegation_end", InterceptKind::kDelegationEnd},
                {"/delegation_error", InterceptKind::kDelegationError},
                {"/favicon.ico", InterceptKind::kFavicon}};
  match.kind = InterceptKind::kOther;
  for (const auto& known : kPaths) {
    if (rest == known.path || rest == std::string(known.path) + "/") match.kind = known.kind;
  }
  match.query = target->query;
  return match;
}

// Keys are compared exactly and are never decoded; only the value is. Only the first matching item
// counts, so "a=1&a=2" gives "1".
std::string queryValue(const std::string& query, const std::string& name, bool decode) {
  std::vector<std::string> items;
  StringUtils::split(items, query, "&");
  for (const std::string& item : items) {
    std::string key, value;
    if (!StringUtils::splitKeyValue(item, key, value) || key != name) continue;
    if (decode) StringUtils::urlDecodeInPlace(value);
    return value;
  }
  return {};
}

std::string urlForLog(const std::string& given) {
  // The rule every logged address follows (no user info, secrets masked), then no query value at all.
  const std::string url = compat::addressForLog(given);
  const size_t mark = url.find('?');
  if (mark == std::string::npos) return url;
  const size_t hash = url.find('#', mark);
  const std::string query = url.substr(mark + 1, hash == std::string::npos ? std::string::npos : hash - mark - 1);
  std::vector<std::string> items;
  StringUtils::split(items, query, "&");
  std::string out = url.substr(0, mark + 1);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "&";
    const size_t eq = items[i].find('=');
    out += eq == std::string::npos ? items[i] : items[i].substr(0, eq + 1) + "<hidden>";
  }
  return out;
}

}  // namespace ui
