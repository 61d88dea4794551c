// The installer's configuration store: the keys read from the bundle's configuration XML,
// the context parameters embedded in the disk image, the shared configuration file and the
// command line, read through named accessors. One instance lives in the application context.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Json {
class Value;
}

using ConfigMap = std::map<std::string, std::string>;

class ConfigXml {
 public:
  ConfigXml();
  ~ConfigXml();
  ConfigXml(const ConfigXml&) = delete;
  ConfigXml& operator=(const ConfigXml&) = delete;

  // ---- Filling ----

  // Replaces every key by the children of the text's root element (first of a repeated name
  // wins). Always true: a malformed text leaves the store empty.
  bool parseConfigXml(const std::string& xmlText);
  // Fills the store from the embedded context parameters; false, nothing changed, when the
  // text is not JSON.
  bool readEmbeddedJsonValues(const std::string& jsonText);
  // Inserts or replaces one key.
  void setValue(const std::string& key, const std::string& value);
  // Stores the value under "environment".
  void setEnvironment(const std::string& value);
  // Sets "context_guid"; an init flag of exactly "true" marks the GUID as made in this run.
  void setContextGuid(const std::string& guid, const std::string& initFlag);
  // Sets "ignoreProductInstall" to "true".
  void setIgnoreProductInstall();
  // Merges the JSON object's non-empty strings and 32-bit numbers into the named group;
  // unparsable text adds nothing.
  void setNamedParamsFromJson(const std::string& groupName, const std::string& jsonText);

  // ---- Plain values (empty when absent) ----

  std::string getVersion() const;
  std::string getProductName() const;
  std::string getLocale() const;
  std::string getActionList() const;
  std::string getComponent() const;
  std::string getVisitorGuid() const;
  std::string getContextParams() const;
  std::string getAdditionalProducts() const;
  std::string getUserGuid() const;
  std::string getSecondarySapCode() const;
  std::string getBrowser() const;
  std::string getContextParamsString() const;
  std::string getContextSvcName() const;
  std::string getContextOrigin() const;
  std::string getCampaignId() const;
  std::string getVariationId() const;
  std::string getManifestUrl() const;

  // ---- Interpreted values ----

  // "sapCode" in upper case.
  std::string getSapCode() const;
  // "environment" in upper case.
  std::string getEnvironment() const;
  // True for the environments "STG", "STAGE" and "TEST".
  bool isStageEnvironment() const;
  // "productSize" as a number: hexadecimal after "0x"/"0X", decimal otherwise; 0 when absent
  // or not a number.
  uint64_t getProductSize() const;
  // Boolean "isContextIDType2".
  bool isContextIdType2() const;
  // "contextIDSTG" for a type-2 id in a stage environment, else "contextID".
  std::string getContextId() const;
  // The context GUID, made (and remembered) when "context_guid" is absent; created receives
  // "true" when the GUID was made in this run (or the parent said so), else "false".
  std::string getContextGuid(std::string& created);
  // getContextGuid without the created text.
  std::string getContextGuidValue();
  // "contextComName" + ":LUI", or empty when the value is empty.
  std::string getContextComName() const;
  bool isIgnoreProductInstall() const;
  // True for the product codes "KQRT" and "KRVT", else isIgnoreProductInstall.
  bool isLUDOnly() const;
  // False in silent mode, without the key, or when the product install is ignored; else
  // whether "isInAppInstaller" is exactly "true".
  bool isInAppInstaller() const;
  // True when "userGuid" is not empty or the web reported a sign-in.
  bool hasUserGuidOrFlag() const;
  // Whether an installed product may be detected and launched for the user's plans; sends the
  // "non-lud-install" event when a plan list is configured and does not match.
  bool isUserPlanInDetectAndLaunchPlanList() const;
  // "installerWaitTime", or "300" when it is empty.
  std::string getInstallerWaitTime() const;
  bool isUpdateLUD() const;
  bool isLegacyLodrinAvailable() const;
  // False after "sso.debug" was found or the user chose sign-in here; else "enableWebSSOMac".
  bool isWebSsoEnabledMac() const;
  // Web sign-in is on and "disableSSOPollingMac" is not exactly "true".
  bool isSsoPollingEnabledMac() const;
  // True unless "disableSigninHereMac" is exactly "true".
  bool isSigninHereEnabledMac() const;
  // A copy of the context parameters.
  ConfigMap getContextParamsMap() const;
  // Waits (bounded) for the deep-link answer, then a copy of the group "deepLinkParams".
  ConfigMap getDeepLinkParams() const;
  // The platform names in order of preference, built on the first call from the machine's
  // architecture.
  std::vector<std::string> initPlatformPriorityList();

  // ---- Product-information XML ----

  // Writes the product-information XML for the desktop application at path (mode 0644,
  // owned by the console user; a link at the path is replaced, never followed); true when
  // written.
  bool createProductXml(const std::string& path, bool addActionList, bool addSapCode);

  // ---- Service addresses ----

  // The base address ("https://" + host) for the environment's class and the front.
  std::string getServiceBaseUrl(bool cdn) const;
  // The package-service address, or the allowed override "packageServiceUrl".
  std::string getPackageServiceUrl() const;
  // The feature-service address, or the allowed override "featureServiceUrl".
  std::string getFeatureServiceUrl() const;
  // The product-service address (CDN front before sign-in, origin after), or the allowed
  // override "productServiceUrl".
  std::string getProductServiceUrl() const;
  // The deep-link parameter service address; never overridden.
  std::string getDeepLinkParamsServiceUrl() const;

  // ---- Raw access ----

  // The value of a key; empty when absent.
  std::string getValue(const std::string& key) const;
  // True when the key is present (even with an empty value).
  bool hasValue(const std::string& key) const;
  // A copy of one named parameter group (empty when unknown).
  ConfigMap getNamedParams(const std::string& groupName) const;

  // Flags written directly by their owners.
  std::atomic<bool> ssoDebug{false};               // "sso.debug" existed at construction
  std::atomic<bool> signinHereChosen{false};       // the user chose to sign in inside the installer
  std::atomic<bool> detectAndLaunchAllowed{false};  // the disk-image name allows detect and launch
  std::atomic<bool> signedOnWeb{false};            // the disk-image name says the user signed in on the web

 private:
  bool isTrue(const std::string& key) const;
  void setContextParams(const Json::Value& root);
  void readValuesFromFGFeaturesList(const Json::Value& root);
  void readProductSizeForPlatform(const Json::Value& root);
  // The override's value when present and allowed; none when absent or refused (logged).
  std::optional<std::string> acceptedOverride(const char* key) const;

  // Guards the maps and the list against the late writes of other threads.
  mutable std::mutex mutex_;
  ConfigMap configValues_;
  ConfigMap contextParamMap_;
  std::map<std::string, ConfigMap> namedParamMaps_;
  std::vector<std::string> platformPriorityList_;
  bool contextGuidCreated_ = false;
};
