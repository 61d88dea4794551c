// The product-information XML that tells the desktop application what to do after the
// hand-over: the product, its locale and action list, the reference products and the context
// of the installation.
//
// The file usually lives in a folder every user can write, so it is never opened through a
// name someone else could have planted: it is written into a new private folder beside the
// target, given its mode and owner through its own descriptor, and renamed over the target
// (which replaces a link standing there rather than following it).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/collaborators/lud_manager.h"
#include "app/config/config_xml.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/features/features_data.h"
#include "app/products/products_data.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/no_links.h"
#include "compat/platform/settings.h"
#include "foundation/files/file_utils.h"
#include "foundation/system/unique_fd.h"
#include "foundation/xml/xml_document.h"

namespace {

constexpr const char* kModule = "ConfigXml";
constexpr const char* kComponentName = "LUI";
// Readable by every user (the desktop application runs as the console user), writable by the owner.
constexpr mode_t kProductXmlMode = 0644;

// Saves document to path with the one whole-file writer (a link at the name is replaced, never
// written through), then sets the new file's mode and gives it to the console user through a
// descriptor that follows no link. A root process writes it into a folder of its own, so the
// user gets the file, never the name it stands at.
bool writeProductFile(XmlDocument& document, const std::string& path) {
  if (!document.saveToFile(path, true)) return false;
  const zuvu::UniqueFd fd(compat::nolinks::openFile(path, O_RDONLY, 0));
  if (!fd.valid() || ::fchmod(fd.get(), kProductXmlMode) != 0)
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Could not write set default permissions to file %s", path.c_str());
  if (fd.valid()) {
    if (const auto& user = compat::Settings::instance().consoleUser()) {
      // Only root may give a file away; a failure leaves it with this process's owner.
      (void)!::fchown(fd.get(), user->uid, user->gid);
    }
  }
  return true;
}

}  // namespace

bool ConfigXml::createProductXml(const std::string& path, bool addActionList, bool addSapCode) {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside createProductXml. addActionList(%d) addSapCode(%d)",
         addActionList ? 1 : 0, addSapCode ? 1 : 0);
  XmlDocument document;
  if (!document.loadString("<product_info></product_info>")) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Could not make root node with initWithString");
    return false;
  }
  XmlNode root = nullptr;
  if (!document.getRootNode(root)) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Not able to retrieve rootnode of uriInfoXml");
    return false;
  }

  ApplicationContext* ctx = ApplicationContext::peekInstance();
  const int32_t state = ctx && ctx->workflowManager ? ctx->workflowManager->getCurrentState() : STATE_NONE;
  const bool handedOver = ctx && ctx->ludManager && ctx->ludManager->getOdsLaunchFlag();

  if (addSapCode) {
    if (isLUDOnly()) {
      const std::string secondary = getSecondarySapCode();
      if (!secondary.empty()) document.addChild("SAPCode", secondary, root);
    } else if (!(handedOver && isInAppInstaller() && state == LAUNCH_LUD)) {
      document.addChild("SAPCode", getSapCode(), root);
      if (ctx && ctx->productsData && ctx->productsData->isTranslationModeEnabled())
        document.addChild("skipTranslatedAppDialog", "true", root);
      const std::string additional = getAdditionalProducts();
      if (!additional.empty()) document.addChild("additionalProducts", additional, root);
    }
  }
  if (state != LAUNCH_ODS) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside createProductXml. Adding params for LUD UI");
    XmlNode list = nullptr;
    document.addChildAndGetNode("refProductList", "", root, list);
    if (list && ctx && ctx->featuresData)
      for (const std::string& product : ctx->featuresData->refProductList) document.addChild("refProduct", product, list);
  }
  if (addActionList) document.addChild("actionList", getActionList(), root);
  document.addChild("locale", getLocale(), root);
  document.addChild("context_guid", getContextGuidValue(), root);
  document.addChild("context_params", getContextParamsString(), root);
  const std::string userGuid = getUserGuid();
  if (!handedOver && !userGuid.empty()) document.addChild("context_user_guid", userGuid, root);
  const std::string comName = getContextComName();
  document.addChild("context_com_name", comName.empty() ? kComponentName : comName, root);
  const std::string svcName = getContextSvcName();
  if (!svcName.empty()) document.addChild("context_svc_name", svcName, root);
  const std::string origin = getContextOrigin();
  document.addChild("context_origin", origin.empty() ? kComponentName : origin + ":" + kComponentName, root);
  document.addChild("context_lud_installation_mode", ctx && ctx->updateWorkflow ? "update" : "fresh", root);
  document.addChild("showCME", "true", root);

  if (FileUtils::isSymlink(path) && !FileUtils::deleteFile(path)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Could not delete symlink xml at path=\"%s\"", path.c_str());
    return false;
  }
  if (!writeProductFile(document, path)) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Could not write xml at path=\"%s\"", path.c_str());
    return false;
  }
  std::string text;
  document.toString(text);
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside createProductXml. ProductXml data : %s", text.c_str());
  return true;
}
