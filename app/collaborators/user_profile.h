// The installer's sign-in client as the application core sees it: sign-in configuration and
// sign-in state. The real client lives above this library and is installed through
// CollaboratorFactories.
#pragma once

#include <cstdint>
#include <string>

// The outcome of storing the device token and reading the user's profile.
struct SignInResult {
  int32_t status = 0;  // 0 success, -1 failure
  std::string reason;  // on failure: "deviceToken-empty", "storeDeviceToken-failed" or
                       // "getKeyrixUserProfile-failed", then " : " and a detail when known
};

// Results of UserProfile::pollBrowserDelegationStatus.
enum BrowserDelegationPoll : int32_t {
  kPollComplete = 0,   // sign-in finished; the code is written
  kPollNotYet = 1,     // not yet time for the next poll (or a failed poll retried later)
  kPollPending = 2,    // the user has not finished yet
  kPollTimedOut = 3,   // no answer within 600 s
  kPollFailed = 4,     // no request id, or more than 5 failed polls
};

// Results of UserProfile::getNetworkState and getCDNNetworkState.
enum NetworkState : int32_t {
  kNetworkNormal = 1,              // reachable
  kNetworkProxyAuthRequired = 2,   // a proxy asks for credentials
  kNetworkOffline = 3,             // unreachable
};

// The outcome of UserProfile::getZUZUUrl.
struct SignInUrlStatus {
  int32_t status = 0;  // 0 the URL is made, 1 the user is already signed in, -1 failure
  std::string text;    // on failure the reason
};

class ZynWrapper;

class UserProfile {
 public:
  virtual ~UserProfile() = default;
  // The sign-in SDK wrapper this profile owns; the SDK's notifiers reach it through here.
  // Null without one.
  virtual ZynWrapper* getZynWrapper() { return nullptr; }
  // Stops the sign-in SDK this profile owns and returns once none of its notifiers runs any
  // more (they reach the profile through the application context); the SDK answers nothing
  // afterwards. The context calls it before it lets the profile go.
  virtual void stopSignInSdk() {}
  // Chooses the sign-in configuration for an environment: "STG" or "STAGE" stage, "TEST" the
  // test client ids, anything else production.
  virtual void initSignInConfig(const std::string& environment) = 0;
  // True when the user is known to be signed in, or the sign-in SDK holds a device token or
  // a user GUID.
  virtual bool checkIfUserLoggedIn() = 0;
  // Passes the context's proxy user name, password and remember flag to the sign-in SDK.
  virtual void setProxyCredentials() {}
  // With check, probes the content network once and stores the outcome; returns the stored
  // state: 1 reachable (also before the first check), 2 a proxy asks for credentials, 3 failed.
  virtual int32_t getCDNNetworkState(bool /*check*/) { return 1; }

  // Starts the sign-in SDK wrapper with the installer's client ids and scopes.
  virtual void initializeZynWrapper() {}
  // Waits, bounded, for the SDK's first profile callback; true when it came.
  virtual bool waitForZynReady() { return false; }
  // Stores the device token and reads the user's profile.
  virtual SignInResult storeDeviceTokenAndGetUserProfile() { return {-1, "deviceToken-empty"}; }
  // Polls the browser sign-in once (BrowserDelegationPoll); on kPollComplete code receives
  // the sign-in code.
  virtual int32_t pollBrowserDelegationStatus(std::string& /*code*/) { return kPollFailed; }
  // True when the signed-in user's account type, lower-cased, is "type1".
  virtual bool isType1Account() { return false; }
  // The signed-in user's id, e-mail address and access token; empty before sign-in.
  virtual std::string userId() const { return {}; }
  virtual std::string email() const { return {}; }
  virtual std::string accessToken() const { return {}; }
  // The network state (NetworkState).
  virtual int32_t getNetworkState() { return kNetworkNormal; }
  // Asks the SDK for stored proxy credentials; on success writes them into the application
  // context's proxyUserName and proxyPassword and returns true.
  virtual bool getProxyCredentials() { return false; }
  // The key of the configured sign-in browser (empty for the default one).
  virtual std::string getWebSSOBrowser() const { return {}; }
  // Opens the external URL of a browser sign-in in the configured sign-in browser (the default
  // one when that one is missing or fails); false when nothing was opened, as for a URL that may
  // not go to a browser.
  virtual bool openInWebSSOBrowser(const std::string& /*url*/) { return false; }

  // The signed-in user's service level, service code and country code; empty before sign-in.
  virtual std::string serviceLevel() const { return {}; }
  virtual std::string serviceCode() const { return {}; }
  virtual std::string countryCode() const { return {}; }
  // The signed-in user's account type, authentication id and organisation ids joined with ",";
  // empty before sign-in. The installer's native sign-in client id of the environment.
  virtual std::string accountType() const { return {}; }
  virtual std::string authId() const { return {}; }
  virtual std::string orgIds() const { return {}; }
  virtual std::string nativeClientId() const { return {}; }
  // The sign-in page URL with the installer's extra parameters; empty on failure.
  virtual std::string getZUZUUrl(SignInUrlStatus& status) {
    status = {-1, "no sign-in client"};
    return {};
  }
  // Exchanges an authorisation code for a device token and holds it; false when the request
  // fails or the answer is not JSON.
  virtual bool getDeviceTokenFromAuthCode(const std::string& /*code*/) { return false; }
  // Asks for the internal and external URLs of a browser sign-in and keeps the request's
  // debug id; false on a failed request or empty URLs.
  virtual bool getWebSSOUrls(std::string& /*internalUrl*/, std::string& /*externalUrl*/) { return false; }
  // Marks the start of a browser sign-in; the seconds since then, as decimal text.
  virtual void setWebSSOStartTime() {}
  virtual std::string getWebSSOElapsedSeconds() { return "0"; }
  // Starts polling the browser delegation with this request id (the poll errors start at 0).
  virtual void setDelegatedRequestId(const std::string& /*requestId*/) {}

  // The held device token: the windowed sign-in writes a token taken from an intercept URL
  // here, and sign-in completion uses it.
  std::string deviceToken;
  // The X-DEBUG-ID answer header of the browser-delegation request.
  std::string webSSODebugId;
};
