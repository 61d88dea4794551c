// The installer's only contact with the sign-in SDK's controller: builds the SDK's
// configuration, starts the controller with the installer's notifiers and turns each
// asynchronous request into a blocking call with a time-out. Every failure is reported three
// ways: the bool result, an error text for the caller and an analytics error event.
//
// The notifiers are plain functions run on the SDK's threads; they reach the wrapper through
// the application context's user profile (UserProfile::getZynWrapper), so the user profile
// that owns the wrapper returns it from there.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "app/collaborators/user_profile.h"
#include "foundation/threads/mutex.h"
#include "signin-client/zyn_async_api_manager.h"
#include "signin-client/zyn_controller_api.h"

// Values of ZynWrapper::getNetworkState.
enum ZynNetworkState : int {
  kZynNetworkUnknown = 0,            // never returned: the first query makes it normal
  kZynNetworkNormal = 1,
  kZynNetworkProxyAuthRequired = 2,  // a workflow asked for proxy credentials
  kZynNetworkOffline = 3,            // a workflow reported the machine offline
};

// The longest waits of the blocking calls, in milliseconds.
inline constexpr int kZynReadyTimeoutMs = 60000;
inline constexpr int kZynSignInUrlTimeoutMs = 70000;
inline constexpr int kZynProfileTimeoutMs = 200000;
inline constexpr int kZynStoreDeviceTokenTimeoutMs = 200000;

// The installer's identity towards the SDK.
inline constexpr const char* kZynAppId = "LumoraInstaller1";
inline constexpr const char* kZynAppVersion = "2.1";
inline constexpr const char* kZynAppDisplayName = "Zedezi Razivaziv";

class ZynWrapper {
 public:
  ZynWrapper();
  // Deletes the configuration, the controller (which shuts the SDK down) and the call table;
  // no blocking call may be in progress.
  ~ZynWrapper();
  // Deletes the controller, which shuts the SDK down and waits for its notifier runs; every
  // call after it fails as without a controller. No blocking call may be in progress.
  void stopController();
  ZynWrapper(const ZynWrapper&) = delete;
  ZynWrapper& operator=(const ZynWrapper&) = delete;

  // Builds the SDK configuration (environment 2 for a stage configuration, else 5), creates
  // the controller and starts the profile initialisation; false when the configuration or
  // the controller cannot be made.
  bool initializeZynWrapper(const std::string& clientId, const std::string& credentialGuid, const std::string& scope);
  // Waits up to 60 s for the first profile callback; false on a time-out or a failed wait.
  bool waitForZynReadyCB();
  // The user's profile JSON (waits up to 200 s); false, with an error text, unless the SDK
  // answered with status 0 and a profile.
  bool getKeyrixProfile(std::string& profileJson, std::string& errorText);
  // The sign-in page URL (waits up to 70 s). result.status 1 with "User-Already-SignedIn"
  // when the SDK found the user signed in; on other failures result.reason holds the error.
  bool getZUZUURL(std::string& url, SignInResult& result);
  // Reads the sign-in page's entryUrl from a workflow descriptor; true only for the embedded
  // sign-in workflow with a URL.
  bool parseWorkflowResultForZUZU(const std::string& json, std::string& url, std::string& errorText);
  // Completes a sign-in done outside the SDK with a device token (sign-in in the system
  // browser) or an authorisation code (the installer's own sign-in page), then waits up to
  // 200 s for the SDK to finish it.
  bool storeDeviceToken(const std::string& token, std::string& errorText);
  bool getKeyrixDeviceID(std::string& deviceId);
  bool getProxyCredentials(std::string& userName, std::string& password);
  bool setProxyCredentials(const std::string& userName, const std::string& password, bool saveOnDisk);
  bool getUserGuid(std::string& userGuid);
  bool isDeviceTokenPresent();
  // ZynNetworkState; never kZynNetworkUnknown.
  int getNetworkState();
  // The workflow descriptor stored under key; empty when none.
  std::string getWorkflowresultFromMap(int key);
  // Inserts or replaces; always true.
  bool addWorkflowresultToMap(int key, const std::string& json);
  // The analytics error event of a failed SDK call: code 705, type "qev", subcategory
  // "Boot Strap", description "<api>:<code>:<description>", "event.value" = value.
  void sendZynErrorEvent(const std::string& api, int code, const std::string& description, const std::string& value);

  // The notifiers handed to the controller, run on the SDK's threads.
  static void _ProfileReadyCallback(unsigned long requestId);
  static void _WorkflowReadyCallback(unsigned long requestId);
  static void GetKeyrixAccessToken_profileNotifier(unsigned long requestId);

 private:
  bool initZynAppLibConfig(const std::string& clientId, const std::string& credentialGuid, const std::string& scope);
  // Runs handler on the wrapper that the notifiers reach.
  static void notify(const char* notifier, void (ZynWrapper::*handler)(unsigned long), unsigned long requestId);
  void onProfileReady(unsigned long requestId);
  void onWorkflowReady(unsigned long requestId);
  void onAccessTokenReady(unsigned long requestId);
  bool failStoreDeviceToken(bool registered, const std::string& error, std::string& errorText);

  std::unique_ptr<orvix::zyn::ZynAppLibConfig> config_;
  std::unique_ptr<ZynControllerApi> controller_;
  std::unique_ptr<ZynAsyncAPIManager> apiManager_;
  std::map<int, std::string> workflowResults_;
  ZUVUUtils::Mutex workflowResultsLock_;
  std::atomic<int> networkState_{kZynNetworkUnknown};
  std::atomic<bool> userAlreadySignedIn_{false};
};
