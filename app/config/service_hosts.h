// Where the maker's web services are: the base address of each environment class and front,
// and the allow-list of hosts that a configuration override may name. Both are settings
// (QEV_SERVICE_* in the environment, or set by tests and the demo), never built into callers.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app {

// The three environment classes of the service addresses.
enum class ServiceClass {
  Stage,       // "STG", "STAGE" or "TEST"
  QE,          // exactly "QE"
  Production,  // anything else, the empty value included
};

class ServiceHosts {
 public:
  // The one instance, read from the environment on first use:
  //   QEV_SERVICE_BASE_URL sets all six base addresses at once; then
  //   QEV_SERVICE_{STAGE,QE,PROD}_{CDN,ORIGIN} set one each;
  //   QEV_SERVICE_ALLOWED_HOSTS (comma-separated "host" or "host:port") sets the allow-list.
  // A value without "://" is a host and gets "https://".
  static ServiceHosts& instance();
  // Rebuilds every value from the environment, dropping what tests set.
  void reset();

  // "https://" + host (or the configured base address), without a trailing slash.
  std::string baseUrl(ServiceClass serviceClass, bool cdn) const;
  void setBaseUrl(ServiceClass serviceClass, bool cdn, const std::string& baseUrl);

  // The hosts an override may name; unless set, the hosts of the six base addresses.
  std::vector<std::string> allowedHosts() const;
  void setAllowedHosts(std::vector<std::string> hosts);

  // True when url may replace a maker's address: https to an allowed host, or plain http to
  // an allowed loopback host. Addresses with user information are refused.
  bool isOverrideAllowed(const std::string& url) const;

  // The home content service (onboarding carousel and survey) of the stage or the production
  // environment, without a trailing slash: QEV_SERVICE_HOME_CONTENT_{STAGE,PROD}, else
  // QEV_SERVICE_BASE_URL, else a host under ".example".
  std::string homeContentBaseUrl(bool stage) const;
  void setHomeContentBaseUrl(bool stage, const std::string& baseUrl);
  // Where the sign-in flows end (the sign-in intercept address), without a trailing slash; it
  // may carry a path. QEV_SERVICE_INTERCEPT, else QEV_SERVICE_BASE_URL + "/intercept" (so that
  // it never shares its addresses with the sign-in pages of the same server), else a host
  // under ".example".
  std::string interceptBaseUrl() const;
  void setInterceptBaseUrl(const std::string& baseUrl);
  // The identity service and its browser-delegation service of the stage or the production
  // environment, without a trailing slash: QEV_SERVICE_{IDENTITY,DELEGATION}_{STAGE,PROD}, else
  // QEV_SERVICE_BASE_URL, else a host under ".example".
  std::string identityBaseUrl(bool stage) const;
  void setIdentityBaseUrl(bool stage, const std::string& baseUrl);
  std::string delegationBaseUrl(bool stage) const;
  void setDelegationBaseUrl(bool stage, const std::string& baseUrl);
  // True when url is a page of a delegation service configured as plain http on a loopback
  // host (the local services of the demo and the tests): same scheme, host and port, no user
  // information. Such a page may go to the browser as a secure address would.
  bool isLocalDelegationPage(const std::string& url) const;
  // True when url, which came from a web service, may be handed to a browser: an address that
  // starts with "https://" exactly, or a local delegation page as above. Anything else could
  // read as an option or open a local file or program.
  bool mayOpenInBrowser(const std::string& url) const;
  // mayOpenInBrowser for a road about to hand url to the browser: a refusal is logged under
  // module, in the one wording every such road uses.
  bool passesBrowserRule(const std::string& url, const char* module) const;

 private:
  ServiceHosts();
  static size_t slot(ServiceClass serviceClass, bool cdn);

  mutable std::mutex mutex_;
  std::string bases_[6];
  std::string homeContent_[2];  // stage, production
  std::string intercept_;
  std::string identity_[2];    // stage, production
  std::string delegation_[2];  // stage, production
  std::optional<std::vector<std::string>> allowedHosts_;
};

}  // namespace app
