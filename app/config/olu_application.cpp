/*
 * Turns the package service's application-information XML into the fields of OluApplication.
 * parseApplicationInfoXML loads the whole document, then reloads each application, each of its
 * package sets and each package as a standalone document, so that absolute paths rooted at that
 * element work. It sums asset sizes and then picks values by application name, grafting the CDN
 * node and the configured manifest address into the desktop application's element before
 * serialising it. Success needs the received platform to match getPlatformName, plus a
 * bootstrapper version, bootstrapper manifest and application XML. Failures return early and leave
 * any fields already written.
 */
#include "app/config/olu_application.h"

#include "app/collaborators/message_gateway.h"
#include "app/config/config_xml.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/features/features_data.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_info.h"
#include "foundation/xml/xml_document.h"

namespace {

constexpr const char* kModule = "OluApplication";
constexpr const char* kBootstrapperName = "LUBOSK";
constexpr const char* kApplicationName = "Lumora";
constexpr const char* kLogCollectorName = "DAVAZ";
constexpr const char* kFirstPackageVersion = "/application/packageSets/packageSet/packages/package/version";
constexpr const char* kFirstPackageManifest = "/application/packageSets/packageSet/packages/package/manifestUrl";

int fail(const char* message) {
  qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "%s", message);
  return kOluParseFailed;
}

std::string absoluteUrl(const std::string& url, const std::string& cdnBase) {
  return !url.empty() && url[0] == '/' ? cdnBase + url : url;
}

// Loads node's markup into document, as a document of its own.
enum class Copy { kOk, kNoText, kBadText };
// Serialises node and parses that text into document, so absolute queries on the copy treat the
// node's element as the root. kNoText and kBadText separate a serialising failure from a parsing
// failure.
Copy loadNode(XmlNode node, XmlDocument& document) {
  std::string text;
  if (!XmlDocument::nodeToString(node, text)) return Copy::kNoText;
  return document.loadString(text) ? Copy::kOk : Copy::kBadText;
}

}  // namespace

std::string getPlatformName() {
  // Starts as native, so unless the query reports a translated process the result is osx10.
  int architecture = kOSArchitectureNative;
  GetCurrentOSArchitecture(architecture);
  return architecture == kOSArchitectureTranslated ? "macarm64" : "osx10";
}

int OluApplication::parseApplicationInfoXML(const std::string& path) {
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr,
         "Inside parseApplicationInfoXML, Parsing applications xml recieved from server");
  XmlDocument document;
  if (!document.loadFile(path))
    return fail("Inside parseApplicationInfoXML, Invalid/corrupt application info xml recieved from server");

  // Either may be absent. A missing cdn node is simply not copied, and a missing secure value
  // leaves cdnBase empty, so relative manifest addresses stay relative.
  const XmlNode cdn = document.selectNode("/applications/cdn");
  std::string cdnBase;
  document.getValue("/applications/cdn/secure", cdnBase);

  int count = 0;
  const XmlNodeList applications = document.selectNodes("/applications/application", &count);
  // Checked before any application is read, so a wrong count changes no field.
  if (count != 2 && count != 3) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
        "Inside parseApplicationInfoXML, Invalid number of application nodes in application info xml: %d", count);
    return kOluParseBadApplicationCount;
  }

  // May be null. Each use below checks it first, and without it the log-collector branch is
  // skipped entirely.
  ApplicationContext* context = ApplicationContext::peekInstance();
  for (XmlNode applicationNode : applications) {
    XmlDocument application;
    switch (loadNode(applicationNode, application)) {
      case Copy::kNoText:
        return fail("Inside parseApplicationInfoXML, Error in getting XML string of application node");
      case Copy::kBadText:
        return fail("Inside parseApplicationInfoXML, Invalid/corrupt application xml");
      case Copy::kOk:
        break;
    }

    int setCount = 0;
    for (XmlNode setNode : application.selectNodes("/application/packageSets/packageSet", &setCount)) {
      XmlDocument packageSet;
      switch (loadNode(setNode, packageSet)) {
        case Copy::kNoText:
          return fail("Inside parseApplicationInfoXML, Error in getting XML string of packageSet");
        case Copy::kBadText:
          return fail("Inside parseApplicationInfoXML, Invalid/corrupt application xml");
        case Copy::kOk:
          break;
      }
      int packageCount = 0;
      // Every package of every application adds to totalAssetSize, including applications whose
      // name matches no branch below. A package without assetSize aborts the parse after earlier
      // sizes were already added.
      for (XmlNode packageNode : packageSet.selectNodes("/packageSet/packages/package", &packageCount)) {
        XmlDocument package;
        switch (loadNode(packageNode, package)) {
          case Copy::kNoText:
            return fail("Inside parseApplicationInfoXML, Error in getting XML string of package");
          case Copy::kBadText:
            return fail("Inside parseApplicationInfoXML, Invalid/corrupt application xml");
          case Copy::kOk:
            break;
        }
        std::string size;
        if (!package.getValue("/package/assetSize", size))
          return fail("Inside parseApplicationInfoXML, package size tag not found in application xml");
        totalAssetSize += StringUtils::parseNumber(size);
      }
    }

    std::string name;
    if (!application.getValue("/application/name", name))
      return fail("Inside parseApplicationInfoXML, Application name tag not found in application xml");

    if (name == kBootstrapperName) {
      // The results of these reads are not checked here. Only the emptiness test at the end guards
      // them.
      application.getValue(kFirstPackageVersion, bootstrapperVersion);
      std::string manifest;
      application.getValue(kFirstPackageManifest, manifest);
      bootstrapperManifestUrl = absoluteUrl(manifest, cdnBase);
    } else if (name == kApplicationName) {
      XmlNode root = nullptr;
      application.getRootNode(root);
      // The CDN element is copied into this application's document before toString, so the saved
      // applicationXml carries the CDN addresses along with the configured manifest address.
      if (cdn) {
        XmlNode copy = cdn;
        application.appendCopy(copy, root);
      }
      // Without a context the manifestUrl child is still added, but empty.
      application.addChild("manifestUrl", context ? context->configXml.getManifestUrl() : std::string(), root);
      application.toString(applicationXml);
      application.getValue("/application/version", applicationVersion);
      application.getValue("/application/platform", platform);
    } else if (name == kLogCollectorName && context && context->featuresData && context->featuresData->enableLct) {
      std::string manifest;
      if (application.getValue(kFirstPackageManifest, manifest)) {
        manifest = absoluteUrl(manifest, cdnBase);
        // The address is sent only when a message gateway exists, but it is logged either way.
        if (context->messageGateway) context->messageGateway->sendLctManifestUrl(manifest);
        qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr,
               "Inside parseApplicationInfoXML, Lct ManifestUrl: %s", manifest.c_str());
      } else {
        qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Inside parseApplicationInfoXML, Lct ManifestUrl not present");
        context->featuresData->enableLct = false;
      }
    }
  }

  const std::string requested = getPlatformName();
  // platform is set only by the Lumora branch. A document without that application therefore fails
  // here, unless an earlier call already left a matching value.
  if (platform != requested) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
        "The requestedOLUPlatform(%s) is different from the receivedOLUPlatform(%s), showing error.",
        requested.c_str(), platform.c_str());
    return kOluParseFailed;
  }
  // Reached only after the platform matched. The log collector is not required for success.
  if (!bootstrapperVersion.empty() && !bootstrapperManifestUrl.empty() && !applicationXml.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "Parsing of applications xml recieved from server successful");
    return kOluParseOk;
  }
  return fail("LUBOSK or Lumora application info not present");
}

// No count, structure or platform check is done here. The file's root must be the application
// element itself, version and platform are read without checking that they exist, and any file
// that loads gives true.
bool OluApplication::parseApplicationInfoXMLFromPath(const std::string& path) {
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "Parsing applications xml recieved from path:%s", path.c_str());
  XmlDocument document;
  if (!document.loadFile(path)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Invalid/corrupt application info xml recieved");
    return false;
  }
  document.getValue("/application/version", applicationVersion);
  document.getValue("/application/platform", platform);
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr,
         "Parsing of applications xml recieved with %s on %s platform", applicationVersion.c_str(),
      platform.c_str());
  return true;
}
