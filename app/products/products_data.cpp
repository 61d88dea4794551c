/*
 * Fetches the product service's XML feed of versions and platforms, parses it, and answers queries
 * about versions, platforms, bundles and custom entries. A fetch runs either on a dedicated thread
 * or on the caller's thread. Readers go through FeedLock, which first joins any running fetch
 * thread and then holds the recursive data mutex, so queries can nest freely. Thread-local flags
 * stop the fetch thread from joining itself and stop a thread that holds the feed lock from
 * joining the fetch thread. The version list and the latest version are cached and are reset
 * whenever a new feed is parsed.
 */
#include "app/products/products_data.h"

#include <algorithm>

#include "app/collaborators/user_profile.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/features/features_data.h"
#include "foundation/net/http_connector.h"
#include "foundation/strings/string_utils.h"

namespace {

constexpr const char* kModule = "ProductsData";
// Marks latestVersion_ as not yet computed; getLatestVersion also returns it when no version is
// available, so in that case the search runs again on every call.
constexpr const char* kNotComputed = "0.0";

constexpr const char* kVersionsPath = "/channels/channel/products/product/@version";
constexpr const char* kPlatformRangePath = "/platform/systemCompatibility/operatingSystem/range";
constexpr const char* kPlatformBundleVersionPath = "/platform/languageSet/@bundleVersion";
constexpr const char* kPlatformLanguageSetPath = "/platform/languageSet";
constexpr const char* kAdditionalBundlesPath =
    "/languageSet/custom-data/custom-entry[@key='additionalBundleIDVersions']/value";

constexpr const char* kCompatibilityScriptKey = "compatibilityCheckScript";
constexpr const char* kSystemRequirementKey = "systemRequirementURL";
constexpr const char* kVersionDisabledKey = "isVersionDisabled";
constexpr const char* kTranslationModeKey = "translationModeEnabled";

constexpr int32_t kFetchTimeoutSeconds = 60;
// The feed lists every product of every channel, with room to grow many times over.
constexpr uint64_t kProductsFeedMaxBodyBytes = 32u << 20;

// The version is spliced into the XPath predicate between single quotes, e.g. "2.0" gives
// /channels/channel/products/product[@version='2.0'].
std::string productPath(const std::string& version) {
  return "/channels/channel/products/product[@version='" + version + "']";
}

std::string productCustomEntryPath(const std::string& version, const std::string& key) {
  return productPath(version) + "/custom-data/custom-entry[@key='" + key + "']/value";
}

// May be null; every caller checks it before use.
ApplicationContext* context() { return ApplicationContext::peekInstance(); }

// Set on the fetch thread, which must never wait for itself.
thread_local bool tOnFetchThread = false;
// How many feed locks this thread holds: only the outermost reader waits for the fetch, so
// no thread joins the fetch thread while holding the lock that thread needs.
thread_local int tFeedLockDepth = 0;


}  // namespace

// The feed starts empty and the status starts as not fetched, so readers return empty values until
// a fetch succeeds.
ProductsData::ProductsData() : productXml_(std::make_unique<XmlDocument>()) {}

// The fetch thread works on this object, so it is joined before the members go away.
ProductsData::~ProductsData() { waitForFetch(); }

// Every reader takes the feed through this lock; the outermost one first waits for a fetch.
class ProductsData::FeedLock {
 public:
  // The comma operator runs waitForFetch before the recursive mutex is locked, so no reader joins
  // the fetch thread while holding the mutex that thread needs at its parse step. The depth count
  // then makes nested FeedLocks, and explicit waitForFetch calls inside them, skip the join.
  explicit FeedLock(ProductsData& owner) : lock_((owner.waitForFetch(), owner.dataMutex_)) { ++tFeedLockDepth; }
  ~FeedLock() { --tFeedLockDepth; }
  FeedLock(const FeedLock&) = delete;
  FeedLock& operator=(const FeedLock&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

void ProductsData::waitForFetch() {
  // Returning here covers two cases: the fetch thread itself, which would join itself, and a
  // thread already inside a FeedLock, which would deadlock against the fetch thread's parse step.
  if (tOnFetchThread || tFeedLockDepth > 0) return;
  std::lock_guard<std::mutex> lock(threadMutex_);
  // threadMutex_ serialises joins, so two readers never join the same handle.
  if (fetchThread_.hasHandle()) fetchThread_.join();
}

void* ProductsData::fetchThreadProc(void* self) {
  ZUVUUtils::setCurrentThreadName("ProductsData");
  // Setting the flag makes the waitForFetch inside the synchronous fetch below return at once.
  tOnFetchThread = true;
  // An empty code keeps the productCode_ stored by the caller before the thread started, and false
  // runs the fetch synchronously on this thread.
  static_cast<ProductsData*>(self)->fetchProductsData(std::string(), false);
  return nullptr;
}

std::string ProductsData::buildProductsQuery() const {
  ApplicationContext* ctx = context();
  // Without a context the query has no base address and consists only of the appended parameters.
  std::string url = ctx ? ctx->configXml.getProductServiceUrl() : std::string();
  // The platform list depends on the machine. On Intel, for example, the query ends in
  // "&platform=macuniversal,osx10-64,osx10&_type=xml&productType=Desktop&payload=true", plus
  // "&sapCode=" and the code when one is stored.
  if (ApplicationContext::isAppleSiliconMachine())
    url += "&platform=macarm64,macuniversal,osx10-64,osx10&filterTranslatedApps=true";
  else if (ApplicationContext::isIntelMachine())
    url += "&platform=macuniversal,osx10-64,osx10";
  else
    url += "&platform=osx10";
  url += "&_type=xml&productType=Desktop";
  url += "&payload=true";
  if (!productCode_.empty()) url += "&sapCode=" + productCode_;
  return url;
}

bool ProductsData::fetchProductsData(const std::string& code, bool onThread) {
  // Once a feed has been fetched with the user's credentials, further calls return true without a
  // request; fail() clears the flag, so a failed fetch can be retried.
  if (fetchedSignedIn_) return true;
  if (onThread) {
    // The previous fetch thread is joined and productCode_ is written under threadMutex_ before
    // the new thread starts, so the new thread reads the updated code in buildProductsQuery.
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (fetchThread_.hasHandle()) fetchThread_.join();
    if (!code.empty()) productCode_ = code;
    // True here means only that the thread started, not that the feed arrived; readers learn the
    // outcome through status_ after joining.
    if (fetchThread_.create(&ProductsData::fetchThreadProc, this) && fetchThread_.hasHandle()) return true;
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "failed to create a new thread for getting products data.");
    return false;
  }
  // A fetch on the calling thread must not race a background one over the same feed.
  waitForFetch();
  if (!code.empty()) productCode_ = code;

  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Getting Products Data");
  HTTPConnectorRequest request;
  request.url = buildProductsQuery();
  request.method = "GET";
  request.timeoutSeconds = kFetchTimeoutSeconds;
  request.maxBodyBytes = kProductsFeedMaxBodyBytes;
  request.headers["x-orvix-app-id"] = "LumoraInstaller";
  request.headers["Accept"] = "application/xml";

  ApplicationContext* ctx = context();
  bool signedIn = false;
  // Credential headers are added only for a signed-in user, and fetchedSignedIn_ records this
  // before the request so fail() can undo it.
  if (ctx && ctx->userProfile && ctx->userProfile->checkIfUserLoggedIn()) {
    request.headers["x-api-key"] = "LumoraInstaller_v1_0";
    request.headers["Authorization"] = FeaturesData::getBearerAuthorizationValue(ctx->userProfile.get());
    request.headers["x-context-guid"] = ctx->configXml.getContextGuidValue();
    signedIn = true;
  }
  fetchedSignedIn_ = signedIn;

  HTTPConnector connector;
  if (ctx && !ctx->proxyUserName.empty()) connector.setProxyCredentials(ctx->proxyUserName, ctx->proxyPassword);
  HTTPHeaderMap responseHeaders;
  std::string body;
  const HTTPConnectorResponse result = connector.SendHTTPRequest(request, responseHeaders, body);

  // Every failure path sets the failed status and clears the signed-in flag, so the short-circuit
  // at the top does not hide a failed fetch.
  auto fail = [this] {
    status_ = kProductsFetchFailed;
    fetchedSignedIn_ = false;
    return false;
  };
  // An error page is not a feed: a failed exchange counts as a failed fetch.
  if (result != kHTTPOk) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Products request failed with result %d", result);
    return fail();
  }
  if (body.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Could not get ProductSpecific data since it is empty");
    return fail();
  }
  // The data mutex is taken only for parsing and resetting the caches, not during the network
  // exchange.
  std::lock_guard<std::recursive_mutex> lock(dataMutex_);
  if (!productXml_->loadString(body)) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "failed in to init products data with XML Parser");
    return fail();
  }
  // The caches are reset so that versions and the latest version are recomputed from the new feed.
  latestVersion_ = kNotComputed;
  productVersions_.clear();
  status_ = kProductsFetched;
  return true;
}

std::vector<std::string> ProductsData::getProductVersions() {
  FeedLock lock(*this);
  // A non-empty cache is returned as is. An empty one is re-read on every call, so a list that was
  // empty before a fetch fills in after it.
  if (!productVersions_.empty()) return productVersions_;
  if (status_ == kProductsFetched) {
    int count = 0;
    productXml_->getValues(kVersionsPath, productVersions_, &count);
  }
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Product Versions Count is: %d",
         static_cast<int>(productVersions_.size()));
  // Sorted newest first. The stable sort keeps feed order for versions that compare equal. For
  // example, 1.5, 2.1, 2.0 becomes 2.1, 2.0, 1.5.
  std::stable_sort(productVersions_.begin(), productVersions_.end(), [](const std::string& a, const std::string& b) {
    return StringUtils::compareVersionStrings(a, b) > 0;
  });
  return productVersions_;
}

std::string ProductsData::getLatestVersion() {
  FeedLock lock(*this);
  if (latestVersion_ != kNotComputed) return latestVersion_;
  // Scans every version for the greatest available one. With 2.1 disabled in 2.1, 2.0, 1.5, the
  // value 2.1 beats 0.0 but fails availability, 2.0 is taken, and 1.5 does not beat 2.0.
  const std::vector<std::string> versions = productVersions_.empty() ? getProductVersions() : productVersions_;
  // Availability looks up platforms of a given version, never of the latest, so the search
  // does not recurse.
  std::string latest = kNotComputed;
  for (const std::string& version : versions)
    if (StringUtils::compareVersionStrings(version, latest) > 0 && isVersionAvailable(version)) latest = version;
  latestVersion_ = latest;
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Latest version for the product is %s", latest.c_str());
  return latest;
}

std::string ProductsData::latestOrGiven(const std::string& version) {
  return version.empty() ? getLatestVersion() : version;
}

bool ProductsData::hasProductVersions() {
  waitForFetch();
  // A failed fetch answers true without consulting the version list.
  if (status_ == kProductsFetchFailed) return true;
  return !getProductVersions().empty();
}

bool ProductsData::isVersionAvailable(const std::string& version) {
  // The checks run cheapest and most specific first: the disabled flags, then the French build
  // (only for locale exactly "fr_FR"), then a matching platform.
  if (isVersionDisabled(version)) return false;
  if (ApplicationContext::getLocale() == "fr_FR" && !hasFrenchBuild(version)) return false;
  XmlNode node = nullptr;
  return getApplicablePlatformNode(version, node);
}

bool ProductsData::isVersionDisabled(const std::string& version) {
  // Entries are lowercased, so "True" and "TRUE" also disable. The product-level entry is checked
  // before the platform-level one, and only the platform case is logged.
  if (StringUtils::toLower(getProductCustomData(kVersionDisabledKey, version, false)) == "true") return true;
  if (StringUtils::toLower(getPlatformCustomData(kVersionDisabledKey, version)) == "true") {
    qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Product Version %s Disabled. So skipping this version.",
           version.c_str());
    return true;
  }
  return false;
}

bool ProductsData::hasFrenchBuild(const std::string& version) {
  FeedLock lock(*this);
  const std::string v = latestOrGiven(version);
  // Any platform's language set with an fr_FR or mul locale qualifies; it need not be the
  // applicable platform.
  if (productXml_->nodeExists(productPath(v) +
                              "/platforms/platform/languageSet/locales/locale[@name='fr_FR' or @name='mul']"))
    return true;
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr,
         "French build unavailable for product Version %s : . So skipping this version", v.c_str());
  return false;
}

bool ProductsData::isTranslationModeEnabled() {
  if (!ApplicationContext::isAppleSiliconMachine()) return false;
  // An empty version means the latest. The comparison is case-sensitive, unlike isVersionDisabled.
  return getPlatformCustomData(kTranslationModeKey, std::string()) == "true";
}

int ProductsData::isPlatformsKeyNodeListType(const std::string& subPath, XmlNodeList& nodes,
                                             const std::string& version) {
  FeedLock lock(*this);
  // When no feed is parsed, the function returns 0 and leaves nodes untouched.
  if (status_ != kProductsFetched) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "Inside isPlatformsKeyNodeListType, productDataXMLParser init failed ");
    return 0;
  }
  const std::string v = latestOrGiven(version);
  int count = 0;
  nodes = productXml_->selectNodes(productPath(v) + "/platforms" + subPath, &count);
  return count;
}

bool ProductsData::getApplicablePlatformNode(const std::string& version, XmlNode& node) {
  FeedLock lock(*this);
  const std::string v = latestOrGiven(version);
  XmlNodeList platforms;
  // The count is ignored; an unfetched feed leaves platforms empty and the search fails below.
  isPlatformsKeyNodeListType("/platform", platforms, v);
  ApplicationContext* ctx = context();
  // Without a context the priority list is empty, so no node is found.
  const std::vector<std::string> priority = ctx ? ctx->configXml.initPlatformPriorityList() : std::vector<std::string>();
  // The outer loop runs over the priority list, so its order wins over feed order. The feed's id
  // is upper-cased before comparison, so only upper-case priority entries can match.
  for (const std::string& wanted : priority) {
    for (XmlNode candidate : platforms) {
      const XmlStringMap attributes = XmlDocument::getAttributes(candidate);
      auto id = attributes.find("id");
      if (id != attributes.end() && StringUtils::toUpper(id->second) == wanted) {
        node = candidate;
        return true;
      }
    }
  }
  qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
         "Inside getApplicablePlatformNode, no Supported platformID present for version %s", v.c_str());
  return false;
}

std::string ProductsData::getValueForKeyFromPlatformNode(const std::string& path, XmlNode platformNode) {
  if (path.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Inside getValueForKeyFromPlatformNode, key is empty");
    return {};
  }
  std::string text;
  // The node is serialised and re-parsed as a document of its own, so path must be rooted at
  // /platform rather than at the feed root.
  if (!XmlDocument::nodeToString(platformNode, text)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "Inside getValueForKeyFromPlatformNode, Error in getting XML string of platformNode");
    return {};
  }
  XmlDocument document;
  if (!document.loadString(text)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "Inside getValueForKeyFromPlatformNode, Invalid/corrupt platformNodeXMLString : %s", text.c_str());
    return {};
  }
  std::string value;
  if (!document.getValue(path, value)) return {};
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside getValueForKeyFromPlatformNode, Value For key %s is: %s",
         path.c_str(), value.c_str());
  return value;
}

std::string ProductsData::getPlatformCustomData(const std::string& key, const std::string& version) {
  FeedLock lock(*this);
  XmlNode node = nullptr;
  if (!getApplicablePlatformNode(version, node)) return {};
  // The path is rooted at /platform because getValueForKeyFromPlatformNode re-parses the node on
  // its own.
  return getValueForKeyFromPlatformNode("/platform/custom-data/custom-entry[@key='" + key + "']/value", node);
}

std::string ProductsData::getProductCustomData(const std::string& key, const std::string& version, bool platform) {
  if (platform) return getPlatformCustomData(key, version);
  FeedLock lock(*this);
  std::string value;
  // A missing entry yields an empty string rather than whatever getValue may have left in value.
  if (!productXml_->getValue(productCustomEntryPath(latestOrGiven(version), key), value)) value.clear();
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Custom Entry Value For key %s is: %s", key.c_str(),
         value.c_str());
  return value;
}

std::string ProductsData::getCompatibilityCheckScript(const std::string& version) {
  waitForFetch();
  return getProductCustomData(kCompatibilityScriptKey, version, false);
}

std::string ProductsData::getSystemRequirementUrl() {
  waitForFetch();
  return getProductCustomData(kSystemRequirementKey, std::string(), false);
}

bool ProductsData::getOsRange(const std::string& version, std::vector<std::string>& ranges) {
  FeedLock lock(*this);
  XmlNode node = nullptr;
  if (!getApplicablePlatformNode(version, node)) return false;
  const std::string range = getValueForKeyFromPlatformNode(kPlatformRangePath, node);
  if (range.empty()) return false;
  // Appends at most one range and never clears ranges, so earlier entries are kept.
  ranges.push_back(range);
  return true;
}

std::string ProductsData::getApplicablePlatform(const std::string& version) {
  FeedLock lock(*this);
  XmlNode node = nullptr;
  if (!getApplicablePlatformNode(version, node)) return {};
  const XmlStringMap attributes = XmlDocument::getAttributes(node);
  auto id = attributes.find("id");
  if (id == attributes.end() || id->second.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Inside getApplicablePlatform, no supported platform present");
    return {};
  }
  return id->second;
}

std::string ProductsData::getApplicableBundleVersion(const std::string& version) {
  FeedLock lock(*this);
  XmlNode node = nullptr;
  if (!getApplicablePlatformNode(version, node)) return {};
  std::string text;
  if (!XmlDocument::nodeToString(node, text)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "Inside getApplicableBundleVersion, Error in getting XML string of platformNode");
    return {};
  }
  XmlDocument document;
  if (!document.loadString(text)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "Inside getApplicableBundleVersion, Invalid/corrupt platformNodeXMLString");
    return {};
  }
  std::string value;
  // getValue takes the first languageSet's bundleVersion of the applicable platform.
  if (!document.getValue(kPlatformBundleVersionPath, value)) return {};
  return value;
}

bool ProductsData::getBundleId(std::string& bundleId) {
  FeedLock lock(*this);
  std::string value;
  // Always reads the latest version and the first platform in feed order, not the applicable
  // platform. bundleId is left untouched on failure.
  if (status_ != kProductsFetched ||
      !productXml_->getValue(productPath(getLatestVersion()) + "/platforms/platform/languageSet/@bundleId", value) ||
      value.empty())
    return false;
  bundleId = value;
  return true;
}

std::string ProductsData::getBundleIDVersionString(const std::string& version) {
  FeedLock lock(*this);
  std::string list;
  std::string bundleId;
  const std::string bundleVersion = getApplicableBundleVersion(version);
  // The leading item appears only when both the bundle id and the bundle version exist. With id A
  // and version 1.0 plus an additional value "B,2.0", the result is "A_1.0,B_2.0".
  if (getBundleId(bundleId) && !bundleVersion.empty()) list = bundleId + "_" + bundleVersion;

  XmlNode node = nullptr;
  if (!getApplicablePlatformNode(version, node)) return list;
  std::string text;
  XmlDocument platform;
  // A parse failure is only logged, and the walk below still runs.
  if (!XmlDocument::nodeToString(node, text))
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "Inside getBundleIDVersionString, Error in getting XML string of platformNode");
  else if (!platform.loadString(text))
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "Inside getBundleIDVersionString, Invalid/corrupt platformNodeXMLString");

  int count = 0;
  // Each language set is re-parsed alone, which is why kAdditionalBundlesPath is rooted at
  // /languageSet.
  for (XmlNode languageSetNode : platform.selectNodes(kPlatformLanguageSetPath, &count)) {
    std::string languageSetText;
    XmlDocument languageSet;
    if (!XmlDocument::nodeToString(languageSetNode, languageSetText))
      qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
             "Inside getBundleIDVersionString, Error in getting XML string of languageSetNode");
    else if (!languageSet.loadString(languageSetText))
      qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
             "Inside getBundleIDVersionString, Invalid/corrupt languageSetXMLString");
    std::vector<std::string> values;
    int valueCount = 0;
    languageSet.getValues(kAdditionalBundlesPath, values, &valueCount);
    if (values.empty()) {
      qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
             "Inside getBundleIDVersionString, additionalPackageCodeList is empty");
      continue;
    }
    for (const std::string& value : values) {
      std::vector<std::string> pieces;
      // "id,version" becomes id_version and a lone "id" stays as is. Three or more pieces are
      // logged and skipped, as are empty items.
      StringUtils::split(pieces, value, ",");
      std::string item;
      if (pieces.size() == 2)
        item = pieces[0] + "_" + pieces[1];
      else if (pieces.size() == 1)
        item = pieces[0];
      else
        qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
               "Inside getBundleIDVersionString, additionalbundleIDVersionList is corrupted");
      if (item.empty()) continue;
      // Commas go only between items, so the result has no leading or trailing comma.
      if (!list.empty()) list += ",";
      list += item;
    }
  }
  return list;
}
