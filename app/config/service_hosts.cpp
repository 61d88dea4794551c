/*
 * Keeps the base addresses of the service hosts and decides which URLs may be used as overrides or
 * opened in a browser. A single process-wide instance fills its tables in reset, where each slot
 * takes its own variable first, then QEV_SERVICE_BASE_URL, then a built-in default, all passed
 * through normaliseBase; setters can replace single entries later. Every accessor locks the same
 * non-recursive mutex, so none of them may be called while it is held. The checks parse URLs with
 * libcurl's URL API and compare scheme, lower-cased host and effective port against the allow-list
 * or the delegation bases.
 */
#include "app/config/service_hosts.h"

#include "app/context/app_log.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace app {
namespace {

// The maker's hosts when nothing else is set: names under the reserved ".example" domain,
// so an unconfigured run can never reach a real server.
constexpr const char* kDefaultHosts[6] = {
    "lui-stage-cdn.orvix.example", "lui-stage.orvix.example",  // stage: CDN, origin
    "lui-qe-cdn.orvix.example",    "lui-qe.orvix.example",     // QE
    "lui-cdn.orvix.example",       "lui.orvix.example",        // production
};
// Same order as kDefaultHosts and as slot(): index = row * 2 + (cdn ? 0 : 1).
constexpr const char* kEnvNames[6] = {
    "QEV_SERVICE_STAGE_CDN", "QEV_SERVICE_STAGE_ORIGIN", "QEV_SERVICE_QE_CDN",
    "QEV_SERVICE_QE_ORIGIN", "QEV_SERVICE_PROD_CDN",     "QEV_SERVICE_PROD_ORIGIN",
};

// Index 0 is stage and 1 is production, matching the stage ? 0 : 1 lookups below.
constexpr const char* kHomeContentEnv[2] = {"QEV_SERVICE_HOME_CONTENT_STAGE", "QEV_SERVICE_HOME_CONTENT_PROD"};
constexpr const char* kHomeContentHosts[2] = {"homecontent-stage.orvix.example", "homecontent.orvix.example"};
constexpr const char* kIdentityEnv[2] = {"QEV_SERVICE_IDENTITY_STAGE", "QEV_SERVICE_IDENTITY_PROD"};
constexpr const char* kIdentityHosts[2] = {"identity-stage.orvix.example", "identity.orvix.example"};
constexpr const char* kDelegationEnv[2] = {"QEV_SERVICE_DELEGATION_STAGE", "QEV_SERVICE_DELEGATION_PROD"};
constexpr const char* kDelegationHosts[2] = {"delegation-stage.orvix.example", "delegation.orvix.example"};
constexpr const char* kInterceptEnv = "QEV_SERVICE_INTERCEPT";
constexpr const char* kInterceptHost = "signin-intercept.orvix.example";
// Below the common base address the intercept gets a path of its own: the sign-in pages
// live on the same server and must not read as intercept addresses.
constexpr const char* kInterceptPathBelowBase = "/intercept";

// Converts ASCII letters only and does not depend on the C locale.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string normaliseBase(std::string value) {
  if (value.find("://") == std::string::npos) value = "https://" + value;
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// Frees the curl_url() handle when the owning pointer leaves scope, on every return path of
// parseUrl.
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL; empty when absent.
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  // curl allocates the returned string, so it is copied and then released with curl_free. A part
  // that is absent makes curl_url_get fail and gives an empty string.
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

struct Authority {
  std::string scheme;
  std::string host;  // lower case, IPv6 in brackets
  std::string port;  // explicit port, empty when none
  bool hasUser = false;
};

std::optional<Authority> parseUrl(const std::string& url) {
  CurlUrl handle(curl_url());
  // CURLU_NON_SUPPORT_SCHEME lets curl parse schemes it cannot fetch, which leaves the scheme test
  // to the callers. A URL curl cannot parse gives nullopt.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Authority a;
  a.scheme = lower(part(handle.get(), CURLUPART_SCHEME));
  a.host = lower(part(handle.get(), CURLUPART_HOST));
  // Only an explicit port comes back, because no default-port flag is passed, so callers supply 80
  // or 443 themselves.
  a.port = part(handle.get(), CURLUPART_PORT);
  a.hasUser = !part(handle.get(), CURLUPART_USER).empty() || !part(handle.get(), CURLUPART_PASSWORD).empty();
  // A URL without a host is rejected outright.
  if (a.host.empty()) return std::nullopt;
  return a;
}

// "host" or "host:port" (IPv6 in brackets) as an allow-list entry.
std::optional<Authority> parseEntry(const std::string& entry) {
  if (entry.empty()) return std::nullopt;
  auto a = parseUrl(entry.find("://") == std::string::npos ? "https://" + entry : entry);
  if (!a) return std::nullopt;
  a->scheme.clear();
  return a;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8, as curl has already normalised the dotted form.
  return host.rfind("127.", 0) == 0 && std::all_of(host.begin(), host.end(), [](char c) {
           return c == '.' || (c >= '0' && c <= '9');
         });
}

// Any scheme other than http counts as 443. Both callers reach this only with http or https.
std::string defaultPort(const std::string& scheme) { return scheme == "http" ? "80" : "443"; }

}  // namespace

ServiceHosts& ServiceHosts::instance() {
  static ServiceHosts hosts;
  return hosts;
}

ServiceHosts::ServiceHosts() { reset(); }

void ServiceHosts::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read once for all slots. An empty value counts as unset, as with every variable here.
  const char* all = std::getenv("QEV_SERVICE_BASE_URL");
  for (size_t i = 0; i < 6; ++i) {
    const char* one = std::getenv(kEnvNames[i]);
    bases_[i] = normaliseBase(one && *one ? one : (all && *all ? all : kDefaultHosts[i]));
  }
  for (size_t i = 0; i < 2; ++i) {
    const char* one = std::getenv(kHomeContentEnv[i]);
    homeContent_[i] = normaliseBase(one && *one ? one : (all && *all ? all : kHomeContentHosts[i]));
    const char* identity = std::getenv(kIdentityEnv[i]);
    identity_[i] = normaliseBase(identity && *identity ? identity : (all && *all ? all : kIdentityHosts[i]));
    const char* delegation = std::getenv(kDelegationEnv[i]);
    delegation_[i] =
        normaliseBase(delegation && *delegation ? delegation : (all && *all ? all : kDelegationHosts[i]));
  }
  const char* intercept = std::getenv(kInterceptEnv);
  if (intercept && *intercept)
    intercept_ = normaliseBase(intercept);
  else if (all && *all)
    intercept_ = normaliseBase(all) + kInterceptPathBelowBase;
  else
    intercept_ = normaliseBase(kInterceptHost);
  // When the variable is unset, the optional stays empty and allowedHosts() derives the list from
  // the bases. A set variable, even an empty one, replaces that derivation, and if it yields no
  // entries no override passes.
  allowedHosts_.reset();
  if (const char* list = std::getenv("QEV_SERVICE_ALLOWED_HOSTS")) {
    std::vector<std::string> hosts;
    std::string text(list);
    size_t start = 0;
    // The <= bound lets the item after the last comma be read. "a.example, b.example:8443," yields
    // two entries: blanks are trimmed and empty items dropped.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      std::string item = text.substr(start, comma - start);
      item.erase(0, item.find_first_not_of(" \t"));
      item.erase(item.find_last_not_of(" \t") + 1);
      if (!item.empty()) hosts.push_back(item);
      start = comma + 1;
    }
    allowedHosts_ = std::move(hosts);
  }
}

size_t ServiceHosts::slot(ServiceClass serviceClass, bool cdn) {
  // Any class other than Stage or QE maps to the production row. For example, QE origin gives 1 *
  // 2 + 1 = 3.
  const size_t row = serviceClass == ServiceClass::Stage ? 0 : serviceClass == ServiceClass::QE ? 1 : 2;
  return row * 2 + (cdn ? 0 : 1);
}

std::string ServiceHosts::baseUrl(ServiceClass serviceClass, bool cdn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bases_[slot(serviceClass, cdn)];
}

void ServiceHosts::setBaseUrl(ServiceClass serviceClass, bool cdn, const std::string& baseUrl) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Setters normalise the same way reset does and leave allowedHosts_ alone, so a derived list
  // reflects the new base on the next call.
  bases_[slot(serviceClass, cdn)] = normaliseBase(baseUrl);
}

std::string ServiceHosts::homeContentBaseUrl(bool stage) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return homeContent_[stage ? 0 : 1];
}

void ServiceHosts::setHomeContentBaseUrl(bool stage, const std::string& baseUrl) {
  std::lock_guard<std::mutex> lock(mutex_);
  homeContent_[stage ? 0 : 1] = normaliseBase(baseUrl);
}

std::string ServiceHosts::interceptBaseUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return intercept_;
}

void ServiceHosts::setInterceptBaseUrl(const std::string& baseUrl) {
  std::lock_guard<std::mutex> lock(mutex_);
  intercept_ = normaliseBase(baseUrl);
}

std::string ServiceHosts::identityBaseUrl(bool stage) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return identity_[stage ? 0 : 1];
}

void ServiceHosts::setIdentityBaseUrl(bool stage, const std::string& baseUrl) {
  std::lock_guard<std::mutex> lock(mutex_);
  identity_[stage ? 0 : 1] = normaliseBase(baseUrl);
}

std::string ServiceHosts::delegationBaseUrl(bool stage) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegation_[stage ? 0 : 1];
}

void ServiceHosts::setDelegationBaseUrl(bool stage, const std::string& baseUrl) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegation_[stage ? 0 : 1] = normaliseBase(baseUrl);
}

std::vector<std::string> ServiceHosts::allowedHosts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An explicit list wins. Otherwise the list is rebuilt on every call from the six service bases
  // only, not from home content, identity, delegation or intercept. Each entry carries a port only
  // when the base names one, and duplicates are dropped.
  if (allowedHosts_) return *allowedHosts_;
  std::vector<std::string> hosts;
  for (const std::string& base : bases_) {
    auto a = parseUrl(base);
    if (!a) continue;
    std::string entry = a->port.empty() ? a->host : a->host + ":" + a->port;
    if (std::find(hosts.begin(), hosts.end(), entry) == hosts.end()) hosts.push_back(entry);
  }
  return hosts;
}

void ServiceHosts::setAllowedHosts(std::vector<std::string> hosts) {
  std::lock_guard<std::mutex> lock(mutex_);
  allowedHosts_ = std::move(hosts);
}

bool ServiceHosts::isLocalDelegationPage(const std::string& url) const {
  if (url.rfind("http://", 0) != 0) return false;
  auto target = parseUrl(url);
  if (!target || target->hasUser || target->scheme != "http" || !isLoopback(target->host)) return false;
  const std::string port = target->port.empty() ? defaultPort(target->scheme) : target->port;
  for (bool stage : {true, false}) {
    // delegationBaseUrl takes the lock itself, so this method must run without holding it.
    auto base = parseUrl(delegationBaseUrl(stage));
    if (!base || base->scheme != "http" || base->host != target->host) continue;
    if ((base->port.empty() ? defaultPort(base->scheme) : base->port) == port) return true;
  }
  return false;
}

bool ServiceHosts::mayOpenInBrowser(const std::string& url) const {
  // Any https URL passes whatever its host. Plain http passes only for the local delegation page.
  return url.rfind("https://", 0) == 0 || isLocalDelegationPage(url);
}

bool ServiceHosts::passesBrowserRule(const std::string& url, const char* module) const {
  if (mayOpenInBrowser(url)) return true;
  qevLog(module, zuvu::LOG_LEVEL_ERROR, nullptr, "Refusing to open a URL that is not https");
  return false;
}

bool ServiceHosts::isOverrideAllowed(const std::string& url) const {
  auto target = parseUrl(url);
  if (!target || target->hasUser) return false;
  // http is accepted only for loopback hosts and https for any host. Either way the host must also
  // be on the allow-list.
  if (target->scheme == "http") {
    if (!isLoopback(target->host)) return false;
  } else if (target->scheme != "https") {
    return false;
  }
  const std::string port = target->port.empty() ? defaultPort(target->scheme) : target->port;
  // allowedHosts() locks and returns a copy, so this loop runs without the mutex held.
  for (const std::string& text : allowedHosts()) {
    auto entry = parseEntry(text);
    if (!entry || entry->host != target->host) continue;
    if (entry->port.empty() || entry->port == port) return true;
  }
  return false;
}

}  // namespace app
