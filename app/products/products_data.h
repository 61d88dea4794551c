// The products feed of the product service: the versions of the product this run installs
// and, per version, its platforms with bundle ids and versions, OS ranges, language sets and
// custom entries. Fetched in the background before sign-in and again, with the user's
// credentials, after it; every reader waits for a running fetch first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/threads/thread.h"
#include "foundation/xml/xml_document.h"

// Values of ProductsData::status.
enum ProductsDataStatus : int32_t {
  kProductsNotFetched = -1,  // no fetch finished yet
  kProductsFetched = 0,      // fetched and parsed
  kProductsFetchFailed = 1,  // the last fetch failed
};

class ProductsData {
 public:
  ProductsData();
  // Joins a running fetch.
  virtual ~ProductsData();
  ProductsData(const ProductsData&) = delete;
  ProductsData& operator=(const ProductsData&) = delete;

  // Fetches the feed for code (empty keeps the stored one): on the feed's own thread when
  // onThread (true when the thread started), else at once (true when the feed parsed). True
  // without a request once a feed was fetched with the user's credentials.
  bool fetchProductsData(const std::string& code, bool onThread);
  // The request URL of the feed.
  std::string buildProductsQuery() const;

  // The newest available version; "0.0" when none is available.
  std::string getLatestVersion();
  // Every version of the feed, newest first.
  std::vector<std::string> getProductVersions();
  // True when the last fetch failed, else whether the feed holds a version.
  bool hasProductVersions();
  // Enabled, with a French build when the UI locale is exactly "fr_FR", and with a platform
  // this machine runs (empty version: the latest, for this and the readers below).
  bool isVersionAvailable(const std::string& version);
  // The version or its platform carries "isVersionDisabled" = "true" (any case).
  bool isVersionDisabled(const std::string& version);
  // The version has a fr_FR or mul locale.
  bool hasFrenchBuild(const std::string& version);
  // On Apple silicon, the latest version's platform says it runs translated.
  bool isTranslationModeEnabled();
  // The version's platform node that comes first in the platform priority list.
  bool getApplicablePlatformNode(const std::string& version, XmlNode& node);
  // The applicable platform's id as the feed writes it; empty when none.
  std::string getApplicablePlatform(const std::string& version);
  // The first bundle version of the applicable platform; empty when none.
  std::string getApplicableBundleVersion(const std::string& version);
  // The latest version's first bundle id; false when there is none.
  bool getBundleId(std::string& bundleId);
  // "bundleId_bundleVersion" followed by the additional bundle ids and versions, comma-separated.
  std::string getBundleIDVersionString(const std::string& version);
  // Appends the applicable platform's OS range; false when it has none.
  bool getOsRange(const std::string& version, std::vector<std::string>& ranges);
  // A custom entry of the version (platform: of its applicable platform).
  std::string getProductCustomData(const std::string& key, const std::string& version, bool platform);
  std::string getPlatformCustomData(const std::string& key, const std::string& version);
  // The first value path selects in the platform node parsed as a document of its own.
  std::string getValueForKeyFromPlatformNode(const std::string& path, XmlNode platformNode);
  std::string getCompatibilityCheckScript(const std::string& version);
  // The latest version's system-requirements address.
  std::string getSystemRequirementUrl();
  // Selects the version's platforms node followed by subPath into nodes; the count.
  int isPlatformsKeyNodeListType(const std::string& subPath, XmlNodeList& nodes, const std::string& version);

  // ProductsDataStatus of the last fetch.
  int32_t status() const { return status_; }
  const std::string& productCode() const { return productCode_; }
  // The current feed was requested with the user's credentials.
  bool fetchedSignedIn() const { return fetchedSignedIn_; }

 private:
  class FeedLock;
  static void* fetchThreadProc(void* self);
  // Joins a running fetch thread; safe from several threads.
  void waitForFetch();
  std::string latestOrGiven(const std::string& version);

  std::atomic<int32_t> status_{kProductsNotFetched};
  std::string productCode_;
  std::vector<std::string> productVersions_;
  std::string latestVersion_ = "0.0";
  std::unique_ptr<XmlDocument> productXml_;
  ZUVUUtils::Thread fetchThread_{false};
  std::atomic<bool> fetchedSignedIn_{false};

  // Guards the feed and the derived lists; readers nest, so it is recursive.
  std::recursive_mutex dataMutex_;
  // Guards the fetch thread's handle, which may be joined once.
  std::mutex threadMutex_;
};
