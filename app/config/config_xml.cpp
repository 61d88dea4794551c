/*
 * Implements the configuration store as one mutex-guarded key/value map with two side maps.
 * parseConfigXml replaces the whole map, while readEmbeddedJsonValues and the setters add or
 * overwrite single keys, so the later write of a key wins. Context parameters go to three places:
 * the whole member as one line of text, each scalar member both into the store and into the
 * context-parameter map, and each sub-object into a named group. Most readers are thin wrappers
 * over getValue. getDeepLinkParams first waits on the application context's ConfigGuidHandler, so
 * that the deep-link group is read only after its answer.
 */
#include "app/config/config_xml.h"

#include <json/json.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "app/collaborators/ingest.h"
#include "app/config/config_guid_handler.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "foundation/files/file_utils.h"
#include "foundation/json/json_nocase.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_info.h"
#include "foundation/xml/xml_document.h"

namespace {

constexpr const char* kModule = "ConfigXml";
constexpr const char* kStaticFeaturePrefix = "com.orvix.lui.fg.static.";
// The character count of kStaticFeaturePrefix, which is 24. The compare and the substr below use
// this number rather than the string's length, so the two must change together.
constexpr size_t kStaticFeaturePrefixLength = 24;
// The named group that getDeepLinkParams returns.
constexpr const char* kDeepLinkGroup = "deepLinkParams";

// The keys of the store, each spelled in one place.
namespace key {
constexpr const char* kSapCode = "sapCode";
constexpr const char* kSecondarySapCode = "secondarySapCode";
constexpr const char* kVersion = "version";
constexpr const char* kProductName = "productName";
constexpr const char* kLocale = "locale";
constexpr const char* kProductSize = "productSize";
constexpr const char* kEnvironment = "environment";
constexpr const char* kContextId = "contextID";
constexpr const char* kContextIdStg = "contextIDSTG";
constexpr const char* kIsContextIdType2 = "isContextIDType2";
constexpr const char* kActionList = "actionList";
constexpr const char* kAdditionalProducts = "additionalProducts";
constexpr const char* kComponent = "component";
constexpr const char* kVisitorGuid = "visitor_guid";
constexpr const char* kCampaignId = "campaign_id";
constexpr const char* kVariationId = "variation_id";
constexpr const char* kContextParams = "contextParams";
constexpr const char* kContextParamsString = "context_params";
constexpr const char* kContextGuid = "context_guid";
constexpr const char* kUserGuid = "userGuid";
constexpr const char* kBrowser = "browser";
constexpr const char* kContextComName = "contextComName";
constexpr const char* kContextSvcName = "contextSvcName";
constexpr const char* kContextOrigin = "contextOrigin";
constexpr const char* kIsInAppInstaller = "isInAppInstaller";
constexpr const char* kIgnoreProductInstall = "ignoreProductInstall";
constexpr const char* kPlanCodeList = "planCodeList";
constexpr const char* kDetectAndLaunchPlanCodeList = "detectAndLaunchPlanCodeList";
constexpr const char* kInstallerWaitTime = "installerWaitTime";
constexpr const char* kUpdateLUD = "updateLUD";
constexpr const char* kLegacyLodrinAvailable = "legacyLodrinAvailable";
constexpr const char* kEnableWebSSOMac = "enableWebSSOMac";
constexpr const char* kDisableSSOPollingMac = "disableSSOPollingMac";
constexpr const char* kDisableSigninHereMac = "disableSigninHereMac";
constexpr const char* kManifestUrl = "manifestUrl";
}  // namespace key

// The members of the embedded JSON copied as they are, in this order: (member, key).
constexpr const char* kFixedMembers[][2] = {
    {"sapcode", key::kSapCode},           {"version", "version"},
    {"qevFeature", "qevFeature"},         {"environment", key::kEnvironment},
    {"packageServiceUrl", "packageServiceUrl"}, {"win32Version", "win32Version"},
};

// Returns 0 to 15 for a hexadecimal digit and -1 otherwise. A -1 makes percentDecode keep the "%"
// as it is.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" + two hexadecimal digits becomes their byte; everything else, "+" included, stays.
std::string percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The two digits must exist after the "%". For example, "a%2Cb" becomes "a,b", while "100%"
    // and "%zz" stay unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexDigit(text[i + 1]);
      int lo = hexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2C" this gives 2*16+12 = 44, the byte of ",".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The library's styled form: one member per line, indented, ending in a line feed.
std::string styled(const Json::Value& value) {
  Json::StyledWriter writer;
  return writer.write(value);
}
// The library's compact form, which ends in a line feed.
std::string compact(const Json::Value& value) {
  Json::FastWriter writer;
  return writer.write(value);
}
#pragma GCC diagnostic pop

// The decimal text of an integral JSON number; empty when the value is not one.
std::string integralText(const Json::Value& value) {
  if (value.isInt()) return std::to_string(value.asInt());
  // Beyond 32 bits the number is kept as its decimal text rather than dropped.
  if (value.isInt64()) return std::to_string(value.asInt64());
  // Values above the signed 64-bit maximum, up to 18446744073709551615, fit only the unsigned
  // form.
  if (value.isUInt64()) return std::to_string(value.asUInt64());
  // An empty result makes setContextParams skip the member.
  return {};
}

std::string upper(const std::string& text) { return StringUtils::toUpper(text); }

// The instance may be absent, so each caller in this file checks for null.
ApplicationContext* context() { return ApplicationContext::peekInstance(); }

}  // namespace

// The user folder's "sso.debug" is looked for once, here. When the folder cannot be found,
// ssoDebug stays false.
ConfigXml::ConfigXml() {
  std::string folder;
  if (FileUtils::getFolderPath(folder_type::kOrvixUser, folder)) {
    FileUtils::appendPathComponent(folder, "sso.debug");
    ssoDebug = FileUtils::fileExists(folder);
  }
}

ConfigXml::~ConfigXml() = default;

// ---- Filling ----

bool ConfigXml::parseConfigXml(const std::string& xmlText) {
  // Parsing happens outside the lock and only the swap is locked, so readers see either the old
  // map or the new one whole.
  XmlDocument document;
  document.loadString(xmlText);
  XmlNode root = nullptr;
  document.getRootNode(root);
  ConfigMap values = XmlDocument::getChildren(root);
  std::lock_guard<std::mutex> lock(mutex_);
  configValues_ = std::move(values);
  return true;
}

bool ConfigXml::readEmbeddedJsonValues(const std::string& jsonText) {
  Json::Value root;
  // On a parse failure the function returns before any key is written.
  if (!zuvu::json::parse(jsonText, root)) return false;
  // Members that are absent or empty leave any existing value of their key untouched.
  for (const auto& member : kFixedMembers) {
    std::string value = zuvu::json::getString(root, member[0]);
    if (!value.empty()) setValue(member[1], value);
  }
  // The order matters. A static feature whose name equals a context-parameter or fixed key
  // overwrites it in the store, though not in the context-parameter map.
  setContextParams(root);
  readValuesFromFGFeaturesList(root);
  readProductSizeForPlatform(root);
  return true;
}

void ConfigXml::setContextParams(const Json::Value& root) {
  // A static null keeps the reference valid when "contextParams" is absent.
  static const Json::Value kNull;
  const Json::Value* params = zuvu::json::findMember(root, "contextParams");
  const Json::Value& member = params ? *params : kNull;

  // Decoding runs on the serialised text, so a "%20" inside a value becomes a space only in this
  // combined text, not in the per-member entries. Line breaks are stripped after decoding, which
  // also removes any that came from "%0A".
  std::string text = percentDecode(styled(member));
  if (!text.empty()) {
    std::string oneLine;
    oneLine.reserve(text.size());
    for (char c : text)
      if (c != '\n' && c != '\r') oneLine.push_back(c);
    setValue(key::kContextParams, oneLine);
  }
  // An array, string or null member stops here, after the combined text, with no per-member
  // entries.
  if (!member.isObject()) return;

  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = member.begin(); it != member.end(); ++it) {
    const std::string name = it.name();
    const Json::Value& value = *it;
    if (value.isString()) {
      // An empty string is skipped and keeps any earlier value of that key.
      if (value.asString().empty()) continue;
      configValues_[name] = value.asString();
      contextParamMap_[name] = value.asString();
    } else if (value.isObject()) {
      // A sub-object becomes the group named after the member. Only its non-empty strings are
      // kept, so numbers inside it are dropped.
      for (auto sub = value.begin(); sub != value.end(); ++sub)
        if (sub->isString() && !sub->asString().empty()) namedParamMaps_[name][sub.name()] = sub->asString();
    } else if (value.isIntegral()) {
      std::string number = integralText(value);
      if (number.empty()) continue;
      configValues_[name] = number;
      contextParamMap_[name] = number;
    } else if (value.isArray()) {
      // The array is stored in the writer's compact form, including its trailing line feed.
      std::string array = compact(value);
      configValues_[name] = array;
      contextParamMap_[name] = array;
    }
  }
}

void ConfigXml::readValuesFromFGFeaturesList(const Json::Value& root) {
  const Json::Value* features = zuvu::json::findMember(root, "features");
  // An absent, non-array or empty list sets no keys.
  if (!features || !features->isArray() || features->empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Inside readValuesFromFGFeaturesList. featureList is empty");
    return;
  }
  for (const Json::Value& element : *features) {
    const std::string featureKey = zuvu::json::getString(element, "feature");
    if (featureKey.empty()) {
      qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Inside readValuesFromFGFeaturesList. featureKey is empty");
      continue;
    }
    // A key made of the prefix followed by "enableWebSSOMac" stores the value under
    // "enableWebSSOMac".
    if (featureKey.size() < kStaticFeaturePrefixLength ||
        featureKey.compare(0, kStaticFeaturePrefixLength, kStaticFeaturePrefix) != 0) {
      qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
             "Inside readValuesFromFGFeaturesList. featureKeyPrefix mismatch for key:%s", featureKey.c_str());
      continue;
    }
    const std::string featureValue = zuvu::json::getString(element, "data");
    if (featureValue.empty()) {
      qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
             "Inside readValuesFromFGFeaturesList. featureValue is empty for key %s", featureKey.c_str());
      continue;
    }
    // A key that is exactly the prefix yields the empty key.
    const std::string name = featureKey.substr(kStaticFeaturePrefixLength);
    setValue(name, featureValue);
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside readValuesFromFGFeaturesList. Adding param:: %s : %s",
           name.c_str(), featureValue.c_str());
  }
}

void ConfigXml::readProductSizeForPlatform(const Json::Value& root) {
  const Json::Value* architectures = zuvu::json::findMember(root, "architectures");
  if (!architectures) return;
  // The first platform in priority order with a non-empty entry decides, and no later platform is
  // tried. For example, with "osx10-64" giving "0" and "osx" giving "5000", the loop stops at
  // "osx10-64" and stores nothing.
  for (const std::string& platform : initPlatformPriorityList()) {
    const Json::Value* entry = zuvu::json::findMember(*architectures, StringUtils::toLower(platform));
    if (!entry || entry->empty()) continue;
    const std::string size = zuvu::json::getString(*entry, "productSize");
    // strtoll is base 10 and gives 0 for "0", for non-numbers, and for a text such as "0x1A", so
    // none of these is stored.
    if (std::strtoll(size.c_str(), nullptr, 10) != 0) setValue(key::kProductSize, size);
    return;
  }
}

void ConfigXml::setValue(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  configValues_[key] = value;
}

void ConfigXml::setEnvironment(const std::string& value) { setValue(key::kEnvironment, value); }

// Only "true" sets the flag. Other values never clear it once it is set.
void ConfigXml::setContextGuid(const std::string& guid, const std::string& initFlag) {
  std::lock_guard<std::mutex> lock(mutex_);
  configValues_[key::kContextGuid] = guid;
  if (initFlag == "true") contextGuidCreated_ = true;
}

void ConfigXml::setIgnoreProductInstall() { setValue(key::kIgnoreProductInstall, "true"); }

// Existing entries of the group that the object lacks are kept. Numbers outside 32-bit int,
// booleans and nested values are dropped.
void ConfigXml::setNamedParamsFromJson(const std::string& groupName, const std::string& jsonText) {
  Json::Value root;
  if (!zuvu::json::parse(jsonText, root) || !root.isObject()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ConfigMap& group = namedParamMaps_[groupName];
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (it->isString()) {
      if (!it->asString().empty()) group[it.name()] = it->asString();
    } else if (it->isInt()) {
      group[it.name()] = std::to_string(it->asInt());
    }
  }
}

// ---- Raw access ----

std::string ConfigXml::getValue(const std::string& key) const {
  // A copy is returned, so the caller holds nothing that depends on the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = configValues_.find(key);
  return it == configValues_.end() ? std::string() : it->second;
}

bool ConfigXml::hasValue(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configValues_.count(key) != 0;
}

ConfigMap ConfigXml::getNamedParams(const std::string& groupName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = namedParamMaps_.find(groupName);
  return it == namedParamMaps_.end() ? ConfigMap() : it->second;
}

// An exact match is required: "TRUE" or "1" read as false.
bool ConfigXml::isTrue(const std::string& key) const { return getValue(key) == "true"; }

// ---- Plain values ----

std::string ConfigXml::getVersion() const { return getValue(key::kVersion); }
std::string ConfigXml::getProductName() const { return getValue(key::kProductName); }
std::string ConfigXml::getLocale() const { return getValue(key::kLocale); }
std::string ConfigXml::getActionList() const { return getValue(key::kActionList); }
std::string ConfigXml::getComponent() const { return getValue(key::kComponent); }
std::string ConfigXml::getVisitorGuid() const { return getValue(key::kVisitorGuid); }
std::string ConfigXml::getContextParams() const { return getValue(key::kContextParams); }
std::string ConfigXml::getAdditionalProducts() const { return getValue(key::kAdditionalProducts); }
std::string ConfigXml::getUserGuid() const { return getValue(key::kUserGuid); }
std::string ConfigXml::getSecondarySapCode() const { return getValue(key::kSecondarySapCode); }
std::string ConfigXml::getBrowser() const { return getValue(key::kBrowser); }
std::string ConfigXml::getContextParamsString() const { return getValue(key::kContextParamsString); }
std::string ConfigXml::getContextSvcName() const { return getValue(key::kContextSvcName); }
std::string ConfigXml::getContextOrigin() const { return getValue(key::kContextOrigin); }
std::string ConfigXml::getCampaignId() const { return getValue(key::kCampaignId); }
std::string ConfigXml::getVariationId() const { return getValue(key::kVariationId); }
std::string ConfigXml::getManifestUrl() const { return getValue(key::kManifestUrl); }

// ---- Interpreted values ----

std::string ConfigXml::getSapCode() const { return upper(getValue(key::kSapCode)); }

std::string ConfigXml::getEnvironment() const { return upper(getValue(key::kEnvironment)); }

bool ConfigXml::isStageEnvironment() const {
  const std::string environment = getEnvironment();
  // The comparison runs after upper-casing, so "stg" and "Stage" also count.
  return environment == "STG" || environment == "STAGE" || environment == "TEST";
}

uint64_t ConfigXml::getProductSize() const {
  const std::string text = getValue(key::kProductSize);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  int base = 10;
  // from_chars accepts no prefix, sign or spaces by itself, so the "0x" is skipped here. "0x10"
  // gives 16 and "4096" gives 4096. An empty text, a bare "0x" or an overflow fails and gives 0,
  // while trailing junk after digits is ignored, so "12abc" gives 12.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    first += 2;
    base = 16;
  }
  uint64_t value = 0;
  auto result = std::from_chars(first, last, value, base);
  return result.ec == std::errc() ? value : 0;
}

bool ConfigXml::isContextIdType2() const { return isTrue(key::kIsContextIdType2); }

std::string ConfigXml::getContextId() const {
  // Both conditions are needed: a type-2 id outside a stage environment still reads "contextID".
  return getValue(isContextIdType2() && isStageEnvironment() ? key::kContextIdStg : key::kContextId);
}

std::string ConfigXml::getContextGuid(std::string& created) {
  // The lookup and the creation share one lock, so two threads cannot make two different GUIDs.
  std::lock_guard<std::mutex> lock(mutex_);
  // created follows the flag even when the GUID already exists, so a GUID set with "true" reports
  // "true".
  created = contextGuidCreated_ ? "true" : "false";
  auto it = configValues_.find(key::kContextGuid);
  if (it != configValues_.end()) return it->second;
  std::string guid;
  StringUtils::createGUID(guid);
  // Braces around the generated GUID are removed before it is stored.
  StringUtils::replaceAll(guid, "{", "");
  StringUtils::replaceAll(guid, "}", "");
  configValues_[key::kContextGuid] = guid;
  contextGuidCreated_ = true;
  created = "true";
  return guid;
}

std::string ConfigXml::getContextGuidValue() {
  std::string created;
  return getContextGuid(created);
}

std::string ConfigXml::getContextComName() const {
  const std::string name = getValue(key::kContextComName);
  // For example, "abc" becomes "abc:LUI".
  return name.empty() ? std::string() : name + ":LUI";
}

bool ConfigXml::isIgnoreProductInstall() const { return isTrue(key::kIgnoreProductInstall); }

bool ConfigXml::isLUDOnly() const {
  const std::string sapCode = getSapCode();
  if (sapCode == "KQRT" || sapCode == "KRVT") return true;
  return isIgnoreProductInstall();
}

bool ConfigXml::isInAppInstaller() const {
  // Silent mode wins over the key's value.
  if (ApplicationContext* ctx = context(); ctx && ctx->silentMode) return false;
  const std::string value = getValue(key::kIsInAppInstaller);
  if (value.empty() || isIgnoreProductInstall()) return false;
  return value == "true";
}

bool ConfigXml::hasUserGuidOrFlag() const { return !getUserGuid().empty() || signedOnWeb; }

bool ConfigXml::isUserPlanInDetectAndLaunchPlanList() const {
  // The flag from the disk-image name returns true without comparing lists or sending the event.
  if (detectAndLaunchAllowed) return true;
  const std::string userCodes = getValue(key::kPlanCodeList);
  const std::string detectCodes = getValue(key::kDetectAndLaunchPlanCodeList);
  std::map<std::string, std::string> fields;
  // Both lists are "|"-separated, and any shared code is a match. For example, "A|B" against "C|B"
  // matches on "B".
  if (!userCodes.empty() && !detectCodes.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr,
           "inside isUserPlanInDetectAndLaunchPlanList, userPlanCodes:%s , detectAndLaunchPlanCodes:%s",
           userCodes.c_str(), detectCodes.c_str());
    std::vector<std::string> users;
    std::vector<std::string> detects;
    StringUtils::split(users, userCodes, "|");
    StringUtils::split(detects, detectCodes, "|");
    for (const std::string& user : users)
      for (const std::string& detect : detects)
        if (user == detect) return true;
    fields["event.error_type"] = "userplancode-mismatch";
    fields["event.error_desc"] = userCodes;
  }
  // With no match, the event is sent whenever a detect list exists. An empty user list sends
  // "userplancodes-empty" with no description. An empty detect list sends nothing.
  if (!detectCodes.empty()) {
    if (userCodes.empty()) {
      qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "inside isUserPlanInDetectAndLaunchPlanList, userPlanCodes Empty");
      fields["event.error_type"] = "userplancodes-empty";
    }
    if (Ingest* ingest = Ingest::getInstance())
      ingest->sendAnalyticsEvent("", "Boot Strap", "detect", "non-lud-install", "skipped", fields);
  }
  return false;
}

std::string ConfigXml::getInstallerWaitTime() const {
  const std::string value = getValue(key::kInstallerWaitTime);
  // The value is not checked for being a number.
  return value.empty() ? "300" : value;
}

bool ConfigXml::isUpdateLUD() const { return isTrue(key::kUpdateLUD); }

bool ConfigXml::isLegacyLodrinAvailable() const { return isTrue(key::kLegacyLodrinAvailable); }

bool ConfigXml::isWebSsoEnabledMac() const {
  // Either flag turns web sign-in off, whatever the key says.
  if (ssoDebug || signinHereChosen) return false;
  return isTrue(key::kEnableWebSSOMac);
}

bool ConfigXml::isSsoPollingEnabledMac() const {
  // Polling is never on without web sign-in.
  return isWebSsoEnabledMac() && !isTrue(key::kDisableSSOPollingMac);
}

// An absent key leaves sign-in here enabled.
bool ConfigXml::isSigninHereEnabledMac() const { return !isTrue(key::kDisableSigninHereMac); }

ConfigMap ConfigXml::getContextParamsMap() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contextParamMap_;
}

ConfigMap ConfigXml::getDeepLinkParams() const {
  // The answer is written before the handler's event is set, so it is read only after the wait.
  if (ApplicationContext* ctx = context(); ctx && ctx->configGuidHandler) ctx->configGuidHandler->waitForDeeplinkResponse();
  // The read happens whether the answer came, the wait timed out or no request was sent, so the
  // group may be empty.
  return getNamedParams(kDeepLinkGroup);
}

std::vector<std::string> ConfigXml::initPlatformPriorityList() {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside initPlatformPriorityList ");
  // The application context's value is used when it exists; otherwise the operating system is
  // asked.
  int architecture = kOSArchitectureNative;
  if (ApplicationContext* ctx = context())
    architecture = ctx->machineArchitecture;
  else
    GetCurrentOSArchitecture(architecture);
  std::lock_guard<std::mutex> lock(mutex_);
  // The list is built once. Later calls return the cached list even if the architecture has
  // changed since.
  if (platformPriorityList_.empty()) {
    platformPriorityList_.push_back("MACUNIVERSAL");
    // A translated process puts "MACARM64" just after "MACUNIVERSAL". A native one gets the other
    // four names only.
    if (architecture == kOSArchitectureTranslated) platformPriorityList_.push_back("MACARM64");
    platformPriorityList_.push_back("OSX10-64");
    platformPriorityList_.push_back("OSX10");
    platformPriorityList_.push_back("OSX");
  }
  return platformPriorityList_;
}
