/*
 * Fetches the feature-flag document over HTTP, keeps the raw body in featureResponse, then walks
 * its feature-entry elements and routes each by id to a parser that fills the public fields.
 * Entries match by exact id, except self-update entries, which match by an id substring; those are
 * checked against this machine's platform key and OS version so the highest fitting version is
 * kept. That version is sent through the message gateway once, after all entries. Fields are only
 * set or appended here, never reset, so a second checkFeatureList adds to what the first left.
 */
#include "app/features/features_data.h"

#include <json/json.h>

#include "app/collaborators/message_gateway.h"
#include "app/collaborators/user_profile.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "foundation/json/json_nocase.h"
#include "foundation/net/http_connector.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_info.h"

namespace {

constexpr const char* kModule = "FeaturesData";
constexpr const char* kEnabled = "ENABLED";
constexpr int32_t kFetchTimeoutSeconds = 60;
// The flag list of every feature of the family, with room to grow many times over.
constexpr uint64_t kFeatureListMaxBodyBytes = 4u << 20;

constexpr const char* kAppsActionsId = "com.orvix.zuvu.olu.v1.appsActions";
// Unlike the other ids, this is matched as a substring of the entry id, so several entries can be
// self-update entries; checkFeatureRules keeps the highest version among them.
constexpr const char* kSelfUpdateIdPart = "lud.fw.update";
constexpr const char* kReferenceProductsId = "com.orvix.lui.additional.reference.products";
constexpr const char* kEnableLctId = "com.orvix.lui.fg.feature.enableLct";
constexpr const char* kLctPrecheckDisableId = "com.orvix.lui.fg.feature.lctPrecheckDisable";
constexpr const char* kVcRedistDisableId = "com.orvix.lui.fg.feature.vcRedistHandlingDisable";

// Passed to StringUtils::split as the separator between the pieces of a reference product's
// parentProductList.
constexpr const char* kReferenceProductSeparator = "{|}";

// The entry's data element as text (entities expanded, CDATA as text).
std::string entryData(const XmlDocument& response, XmlNode entry) {
  std::string data;
  // A missing data element yields an empty text, which each caller treats as nothing to apply.
  if (!response.getValue("data", data, entry)) data.clear();
  return data;
}

}  // namespace

std::string FeaturesData::getBearerAuthorizationValue(const UserProfile* profile) {
  const std::string token = profile ? profile->accessToken() : std::string();
  // A null profile or an empty token gives an empty value, which fetchFeatureList reads as sending
  // no Authorization header.
  return token.empty() ? std::string() : "Bearer " + token;
}

bool FeaturesData::fetchFeatureList() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  HTTPConnectorRequest request;
  request.url = ctx ? ctx->configXml.getFeatureServiceUrl() : std::string();
  request.method = "GET";
  request.timeoutSeconds = kFetchTimeoutSeconds;
  request.maxBodyBytes = kFeatureListMaxBodyBytes;
  request.headers["x-orvix-app-id"] = "LumoraInstaller";
  request.headers["x-orvix-app-version"] = kInstallerVersion;
  request.headers["Accept"] = "application/xml";
  const std::string bearer = getBearerAuthorizationValue(ctx ? ctx->userProfile.get() : nullptr);
  if (!bearer.empty()) request.headers["Authorization"] = bearer;

  HTTPConnector connector;
  // Proxy credentials are set only when the context holds a proxy user name.
  if (ctx && !ctx->proxyUserName.empty()) connector.setProxyCredentials(ctx->proxyUserName, ctx->proxyPassword);
  HTTPHeaderMap headers;
  std::string body;
  const HTTPConnectorResponse result = connector.SendHTTPRequest(request, headers, body);
  // An error page is not a flag list: the fields keep their values.
  if (result != kHTTPOk) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Feature request failed with result %d", result);
    return false;
  }
  // Stored before the empty check, so an empty successful body still replaces any earlier response
  // text, though nothing is parsed from it.
  featureResponse = body;
  if (featureResponse.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Could not get FeaturesData data since it is empty");
    return false;
  }
  // Its result becomes this call's: false here only when the body fails to load as XML.
  return checkFeatureList();
}

bool FeaturesData::checkFeatureList() {
  XmlDocument response;
  if (!response.loadString(featureResponse)) return false;
  int count = 0;
  // Entries are handled in document order; later ones can only add to, or raise, what earlier ones
  // set.
  for (XmlNode entry : response.selectNodes("//feature-response/feature-entry", &count)) {
    if (!entry) continue;
    const XmlStringMap attributes = XmlDocument::getAttributes(entry);
    auto find = [&attributes](const char* name) {
      auto it = attributes.find(name);
      return it == attributes.end() ? std::string() : it->second;
    };
    const std::string id = find("id");
    const std::string state = find("state");
    // An entry without an id attribute is skipped, whatever its state.
    if (id.empty()) continue;
    // The apps-actions and reference-product entries apply whatever their state attribute. The
    // switches below apply only when state is exactly ENABLED, and the self-update entry checks
    // its state itself.
    if (id == kAppsActionsId) {
      parseActionLists(response, entry);
    } else if (id.find(kSelfUpdateIdPart) != std::string::npos) {
      checkFeatureRules(response, entry, attributes);
    } else if (id == kReferenceProductsId) {
      parseReferenceProductList(entryData(response, entry));
    } else if (id == kEnableLctId && state == kEnabled) {
      enableLct = true;
      parseLctErrorCodeList(entryData(response, entry));
    } else if (id == kLctPrecheckDisableId && state == kEnabled) {
      // No entry turns this back on, just as no entry clears vcRedistHandlingDisable or enableLct
      // once set.
      precheckLctConsent = false;
    } else if (id == kVcRedistDisableId && state == kEnabled) {
      vcRedistHandlingDisable = true;
    }
  }
  // Runs once after the loop, so the gateway receives only the highest version found, including
  // one kept from an earlier call, since the field is never cleared here.
  if (!selfUpdateVersion.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr,
           "Inside checkFeatureList | SelfUpdateVersion found for user: %s for feature:%s", selfUpdateVersion.c_str(),
           selfUpdateFeatureId.c_str());
    ApplicationContext* ctx = ApplicationContext::peekInstance();
    if (ctx && ctx->messageGateway) ctx->messageGateway->sendSelfUpdateVersion(selfUpdateVersion);
  }
  return true;
}

void FeaturesData::parseActionLists(const XmlDocument& response, XmlNode entry) {
  XmlDocument lists;
  // The entry's data is itself an XML document of actionList elements.
  if (!lists.loadString(entryData(response, entry))) return;
  int count = 0;
  for (XmlNode listNode : lists.selectNodes("//actionLists/actionList", &count)) {
    if (!listNode) continue;
    const XmlStringMap attributes = XmlDocument::getAttributes(listNode);
    auto idIt = attributes.find("id");
    const std::string id = idIt == attributes.end() ? std::string() : idIt->second;
    std::string text;
    XmlDocument listDocument;
    // Each actionList is serialised and reloaded as its own document so that the "//actions"
    // search below finds only that list's actions elements, not those of every list. A list that
    // fails either step is skipped and adds no map.
    if (!XmlDocument::nodeToString(listNode, text) || !listDocument.loadString(text)) continue;
    std::map<std::string, std::string> phases;
    int actionCount = 0;
    for (XmlNode actions : listDocument.selectNodes("//actions", &actionCount)) {
      const XmlStringMap actionAttributes = XmlDocument::getAttributes(actions);
      auto phase = actionAttributes.find("phase");
      std::string actionsText;
      if (!XmlDocument::nodeToString(actions, actionsText)) continue;
      // An actions element without a phase attribute is stored under the empty phase; emplace
      // keeps the first element of a repeated phase.
      phases.emplace(phase == actionAttributes.end() ? std::string() : phase->second, actionsText);
    }
    // A list without an id goes under the empty key, and a repeated id keeps the phases of its
    // first list, because emplace does not replace.
    actionLists.emplace(id, std::move(phases));
  }
}

void FeaturesData::checkFeatureRules(const XmlDocument& response, XmlNode entry, const XmlStringMap& attributes) {
  auto find = [&attributes](const char* name) {
    auto it = attributes.find(name);
    return it == attributes.end() ? std::string() : it->second;
  };
  const std::string id = find("id");
  // This string is the key looked up in the rules object: macarm64 on Apple silicon, osx10
  // otherwise.
  const std::string platform = ApplicationContext::isAppleSiliconMachine() ? "macarm64" : "osx10";
  OSVersion os;
  GetCurrentOSVersion(os);
  // Always three parts, so a patch of 0 still appears, e.g. 14.2.0.
  const std::string osVersion =
      std::to_string(os.major) + "." + std::to_string(os.minor) + "." + std::to_string(os.patch);
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Platform:%s CurrentOSVersion: %s", platform.c_str(),
         osVersion.c_str());
  // Checked only after the platform is logged; anything but exactly ENABLED stops here.
  if (find("state") != kEnabled) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Update feature flag is disabled: %s", id.c_str());
    return;
  }
  Json::Value value;
  if (!zuvu::json::parse(entryData(response, entry), value) || !value.isObject()) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Inside checkFeatureList | Unable to parse featureJsonStr");
    return;
  }
  const std::string version = zuvu::json::getString(value, "version");
  if (version.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Inside checkFeatureList | version is missing from featureValue");
    return;
  }
  const Json::Value* rules = zuvu::json::findMember(value, "rules");
  if (!rules || rules->isNull()) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Inside checkFeatureList | RulesNode is missing from featureValue");
    return;
  }
  // A rules value that is not an object, or that lacks this platform's key, gives an empty rule,
  // which the check below treats as no rule.
  const std::string rule = rules->isObject() ? zuvu::json::getString(*rules, platform) : std::string();
  const size_t dash = rule.find('-');
  // A rule without "-" names no range; it is treated as no rule.
  if (rule.empty() || dash == std::string::npos) {
    qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "Inside checkFeatureList | No rule is defined for current platform:(%s)",
           platform.c_str());
    return;
  }
  // The bounds lie between the first character and the "-", and between the "-" and the
  // last character; either may be empty.
  const std::string lower = dash >= 1 ? rule.substr(1, dash - 1) : std::string();
  // For "[10.15-13.0)" (length 12, dash at 6), lower is substr(1, 5) = "10.15" and upper is
  // substr(7, 4) = "13.0". For "[10.15-]", dash + 1 equals size - 1, so upper is empty.
  const std::string upper = dash + 1 < rule.size() - 1 ? rule.substr(dash + 1, rule.size() - dash - 2) : std::string();
  // Only "[" and "]" make a bound inclusive; any other first or last character, such as "(" or
  // ")", rejects an equal version.
  const bool lowerInclusive = rule.front() == '[';
  const bool upperInclusive = rule.back() == ']';
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr,
         "Inside checkFeatureList | LowerBound:(%s) UpperBound:(%s) lowerBoundInclusive:(%d) upperBoundInclusive:(%d)",
         lower.c_str(), upper.c_str(), lowerInclusive ? 1 : 0, upperInclusive ? 1 : 0);
  // An empty bound is given -1, the passing result, so that side of the range is open.
  const int lowerResult = lower.empty() ? -1 : StringUtils::compareVersionStrings(lower, osVersion);
  const int upperResult = upper.empty() ? -1 : StringUtils::compareVersionStrings(osVersion, upper);
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "Inside checkFeatureList | LowerBoundResult:(%d) UpperBoundResult:(%d)",
         lowerResult, upperResult);
  // A result of 0 passes only on an inclusive side. So in "[12.0-13.0)", an OS version comparing
  // equal to 12.0 fits and one comparing equal to 13.0 does not; any result other than -1 or 0
  // fails.
  const bool lowerOk = lowerResult == -1 || (lowerResult == 0 && lowerInclusive);
  const bool upperOk = upperResult == -1 || (upperResult == 0 && upperInclusive);
  if (!lowerOk || !upperOk) return;
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "Inside checkFeatureList | Feature compatible with SUVersion:(%s)",
         version.c_str());
  // The first fitting version is taken, and a later one only when compareVersionStrings returns 1
  // for it against the kept one, so equal versions keep the first entry's id.
  if (selfUpdateVersion.empty() || StringUtils::compareVersionStrings(version, selfUpdateVersion) == 1) {
    qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr,
           "Inside checkFeatureList | Updating highestCompatibleSelfUpdateVersion with:(%s)", version.c_str());
    selfUpdateVersion = version;
    selfUpdateFeatureId = id;
  }
}

bool FeaturesData::parseReferenceProductList(const std::string& data) {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside parseReferenceProductList. FeatureData: %s", data.c_str());
  if (data.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
           "Inside parseReferenceProductList. Ignoring parsing due to empty feature data");
    return false;
  }
  XmlDocument document;
  if (!document.loadString(data)) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
           "Inside parseReferenceProductList. Ignoring parsing due to invalid feature data");
    return false;
  }
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  const std::string sapCode = ctx ? ctx->configXml.getSapCode() : std::string();
  const std::string secondarySapCode = ctx ? ctx->configXml.getSecondarySapCode() : std::string();
  int count = 0;
  for (XmlNode product : document.selectNodes("//refProductList/refProduct", &count)) {
    std::string name;
    std::string parents;
    if (!document.getValue("name", name, product)) name.clear();
    if (!document.getValue("parentProductList", parents, product)) parents.clear();
    // A refProduct missing either element is logged and skipped.
    if (name.empty() || parents.empty()) {
      qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Inside parseReferenceProductList. Invalid reference product");
      continue;
    }
    std::vector<std::string> pieces;
    StringUtils::split(pieces, parents, kReferenceProductSeparator);
    for (const std::string& piece : pieces) {
      // A piece matches when it is "*" or equals the primary or secondary product code exactly.
      // break adds the name once per refProduct, though a name listed in two refProduct elements
      // is appended twice.
      if (piece == "*" || piece == sapCode || piece == secondarySapCode) {
        qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside parseReferenceProductList. Adding %s to the refProductList",
               name.c_str());
        refProductList.push_back(name);
        break;
      }
    }
  }
  // Returns true for valid XML even when nothing was added; the logged count includes products
  // appended by earlier calls.
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside parseReferenceProductList. %d reference product(s) added for %s",
         static_cast<int>(refProductList.size()), sapCode.c_str());
  return true;
}

bool FeaturesData::parseLctErrorCodeList(const std::string& data) {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside parseLctErrorCodeList. FeatureData: %s", data.c_str());
  if (data.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
           "Inside parseLctErrorCodeList. Ignoring parsing due to empty feature data");
    return false;
  }
  Json::Value value;
  if (!zuvu::json::parse(data, value) || !value.isObject()) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Inside parseLctErrorCodeList. Parsing failed");
    return false;
  }
  // Assigned before the empty check, so a missing member replaces an earlier list with an empty
  // one.
  lctErrorCodeList = zuvu::json::getString(value, "errorCodeList");
  if (lctErrorCodeList.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Inside parseLctErrorCodeList. errorCodeList not found");
    return false;
  }
  return true;
}

// Needs both enableLct from the flags and a non-empty lctManifestUrl, which nothing in
// checkFeatureList sets.
bool FeaturesData::isLctEnabled() const { return enableLct && !lctManifestUrl.empty(); }

bool FeaturesData::isErrorCodeInLctList(const std::string& code) const {
  if (!isLctEnabled()) return false;
  std::vector<std::string> pieces;
  // A piece must equal code exactly: with the list "E1|E2", "E2" is found, but "E" and "e2" are
  // not.
  StringUtils::split(pieces, lctErrorCodeList, "|");
  for (const std::string& piece : pieces)
    if (piece == code) return true;
  return false;
}
