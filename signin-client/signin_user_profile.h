// The installer's sign-in client object: the sign-in configuration of the environment, the
// sign-in SDK wrapper it owns, the signed-in user's data, the browser-delegated sign-in and the
// network checks. One exists per process, made by the application context.
//
// It is used from the workflow thread and from the user interface's thread, one call at a
// time; it has no lock of its own. The wrapper's notifiers never touch these fields.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/collaborators/user_profile.h"
#include "foundation/net/http_connector.h"

class ZynWrapper;

namespace signin_client {

// The log module of the sign-in client object.
inline constexpr const char* kUserProfileModule = "UserProfile";

// Where the installer's own sign-in requests go, below the identity and delegation hosts.
inline constexpr const char* kOrganizationsPath = "/keyrix/organizations/v2";
inline constexpr const char* kTokenPath = "/keyrix/token/v4";
inline constexpr const char* kDelegationUrlsPath = "/darq/delegation/browser/v1/urls";
inline constexpr const char* kDelegationRequestsPath = "/darq/delegation/browser/v1/requests";
inline constexpr const char* kHealthCheckPath = "/OrvixESD/LUD/healthcheck";

// Browser polling: the window after the request id is set, the wait between polls when the
// service names none, the wait after a failed poll and the failures in a row that end it.
inline constexpr int64_t kDelegationWindowSeconds = 600;
inline constexpr int64_t kDefaultPollIntervalSeconds = 5;
inline constexpr int64_t kFailedPollRetrySeconds = 1;
inline constexpr int kMaxPollingErrors = 5;

class SignInUserProfile : public UserProfile {
 public:
  SignInUserProfile();
  // Deletes the wrapper, which shuts the sign-in SDK down.
  ~SignInUserProfile() override;
  SignInUserProfile(const SignInUserProfile&) = delete;
  SignInUserProfile& operator=(const SignInUserProfile&) = delete;

  // ---- Configuration and SDK start-up ----

  void initSignInConfig(const std::string& environment) override;
  void initializeZynWrapper() override;
  bool waitForZynReady() override;
  bool getProxyCredentials() override;
  void setProxyCredentials() override;
  // The SDK's device id, asked once; empty after a failure (the next call asks again).
  std::string getDeviceID();
  ZynWrapper* getZynWrapper() override { return wrapper_.get(); }
  void stopSignInSdk() override;

  // ---- Profile and organisations ----

  bool checkIfUserLoggedIn() override;
  // Takes the user's data from a profile document; adds the organisation ids when the
  // document has none yet.
  void parseUserProfile(const std::string& profileJson);
  // Asks the identity service for the user's organisations, at most once successfully.
  void getKeyrixOrganizations();
  bool parseKeyrixOrganizationsAPIResponse(const std::string& body);
  // Walks a document for "orgRef.ident" values below each object, appending them to ids.
  static void collectOrganizationIds(const rapidjson::Value& value, const std::string& path, std::string& text,
                                     std::vector<std::string>& ids);

  // ---- Sign-in page and completion ----

  std::string getZUZUUrl(SignInUrlStatus& status) override;
  // Adds the installer's state, the marketing-permission flag and the context id.
  void _appendAdditionalZUZUURLParams(std::string& url);
  SignInResult storeDeviceTokenAndGetUserProfile() override;
  bool isType1Account() override;

  // ---- Browser-delegated sign-in ----

  bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) override;
  void setWebSSOStartTime() override;
  std::string getWebSSOElapsedSeconds() override;
  void setDelegatedRequestId(const std::string& requestId) override;
  int32_t pollBrowserDelegationStatus(std::string& code) override;
  bool getDeviceTokenFromAuthCode(const std::string& code) override;
  std::string getWebSSOBrowser() const override;
  bool openInWebSSOBrowser(const std::string& url) override;

  // ---- Network checks ----

  int32_t getNetworkState() override;
  int32_t getCDNNetworkState(bool check) override;
  // One request to url; 1 when any answer outside 400-599 came, 2 when a proxy wants
  // credentials, else 3; on failure the client's result as code text and the body as error text.
  int32_t serverCallForNetworkCheck(const std::string& url, const std::string& method, std::string& errorCode,
                                    std::string& errorText);
  void sendNetworkCheckEvent(const std::string& errorCode, const std::string& errorText);

  // ---- The signed-in user ----

  // Copies taken under userTextMutex_: every analytics event reads them on its own thread.
  std::string userId() const override { return userText(userId_); }
  std::string email() const override { return userText(email_); }
  std::string accessToken() const override { return userText(accessToken_); }
  std::string serviceLevel() const override { return userText(serviceLevel_); }
  std::string serviceCode() const override { return userText(serviceCode_); }
  std::string countryCode() const override { return userText(countryCode_); }
  std::string accountType() const override { return userText(accountType_); }
  std::string authId() const override { return userText(authId_); }
  std::string orgIds() const override { return userText(orgIdsText_); }
  std::string nativeClientId() const override { return nativeClientId_; }
  const std::string& userGuid() const { return userGuid_; }
  const std::string& profileJson() const { return profileJson_; }
  const std::vector<std::string>& organizationIds() const { return orgIds_; }
  const std::string& signInPageUrl() const { return signInPageUrl_; }
  const std::string& webClientId() const { return webClientId_; }
  const std::string& webScopeList() const { return webScopeList_; }
  const std::string& identityHost() const { return identityHost_; }
  const std::string& delegationHost() const { return delegationHost_; }
  bool isSignedIn() const { return signedIn_; }

 private:
  // One request through a new HTTP client with the context's proxy credentials.
  static HTTPConnectorResponse send(const HTTPConnectorRequest& request, HTTPHeaderMap& headers, std::string& body);
  // "&dctx_id=" or "&ctx_id=" and the configured context id; empty without one.
  static std::string contextIdParameter();
  // After a failed poll: 4 past the failures allowed, else 1 with the next poll a second away.
  int32_t failedPoll(int64_t now);
  // A copy of one of the user's texts below.
  std::string userText(const std::string& field) const;

  std::unique_ptr<ZynWrapper> wrapper_;
  std::string delegationHost_;
  std::string identityHost_;
  std::string signInPageUrl_;
  std::string nativeClientId_;
  // The user's texts that other threads read through the getters (userId_, email_,
  // accessToken_, serviceLevel_, serviceCode_, countryCode_, accountType_, authId_,
  // orgIdsText_): written under this lock, read under it from other threads.
  mutable std::mutex userTextMutex_;
  std::string serviceLevel_;
  std::string serviceCode_;
  std::string credentialGuid_;  // secret: never logged
  std::string scopeList_;
  std::string webClientId_;
  std::string webClientSecret_;  // secret: never logged
  std::string webScopeList_;
  std::string deviceId_;
  std::string countryCode_;
  std::string profileJson_;
  std::string accessToken_;
  std::string userId_;
  std::string userGuid_;
  std::string orgIdsText_;
  std::string email_;
  std::string accountType_;
  std::string authId_;
  bool organizationsFetched_ = false;
  std::vector<std::string> orgIds_;
  int64_t webSSOStartTime_ = 0;
  bool signedIn_ = false;
  std::string delegatedRequestId_;
  int64_t delegatedRequestStartTime_ = 0;
  int64_t nextPollTime_ = 0;
  int ssoPollingErrorCount_ = 0;
  int32_t cdnState_ = kNetworkNormal;
};

}  // namespace signin_client
