// The page's "initialize" data, the translation lookups and the page's toast analytics.
#include <map>

#include "app/collaborators/ingest.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "foundation/strings/string_utils.h"
#include "ui/view_mediator/mediator_services.h"
#include "ui/view_mediator/page_json.h"
#include "ui/view_mediator/view_mediator_ui.h"

namespace ui {
namespace {

const char* const kModule = "ViewMediatorUI";

// The window's title: the translated one with the product's name, else a name of its own.
std::string titleFrom(const Json::Value& translations) {
  ApplicationContext* ctx = context();
  const bool inApp = ctx && ctx->configXml.isInAppInstaller();
  const std::string productName = ctx ? ctx->configXml.getProductName() : std::string();
  const std::string title = memberText(translations, inApp ? "lui.window.title.inAppInstaller" : "lui.window.title");
  if (!title.empty()) return withProductName(title, productName);
  return inApp ? "Orvix " + productName : "Dazuz Udurod";
}

}  // namespace

void ViewMediatorUI::setTranslationText(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    translationText_ = text;
  }
  // The title is set after the lock is released, because windowTitle takes the same non-recursive
  // mutex; calling it under the lock would deadlock.
  host_->setWindowTitle(windowTitle());
}

std::string ViewMediatorUI::windowTitle() {
  Json::Value translations;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Parses the raw text on each call and leaves translations_ alone; text that does not parse
    // gives the fallback title.
    if (!parsePageJson(translationText_, translations)) translations = Json::Value();
  }
  return titleFrom(translations);
}

std::string ViewMediatorUI::getLocalizedString(const std::string& key) {
  // Reads translations_, which only getInitializeData fills from the text, so a lookup made before
  // that call sees whatever translations_ already held.
  std::lock_guard<std::mutex> lock(mutex_);
  return memberText(translations_, key.c_str());
}

std::string ViewMediatorUI::getLocalizedUrl(const std::string& key) {
  ApplicationContext* ctx = context();
  const bool stage = ctx && ctx->configXml.isStageEnvironment();
  // Key "help" becomes "lui.url.help", or "lui.url.help.stage" in the stage environment. Every
  // {productName} is then replaced by the SAP code, not by the product name.
  std::string url = getLocalizedString("lui.url." + key + (stage ? ".stage" : ""));
  StringUtils::replaceAll(url, "{productName}", ctx ? ctx->configXml.getSapCode() : std::string());
  return url;
}

// Reparses the stored text into translations_ under the lock and then works on a copy, so the page
// data and the title come from one parse. title is an output.
std::string ViewMediatorUI::getInitializeData(std::string& title) {
  Json::Value translations;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A file that does not parse leaves no translations: every lookup is then empty.
    if (!parsePageJson(translationText_, translations_)) translations_ = Json::Value();
    translations = translations_;
  }

  ApplicationContext* ctx = context();
  const bool inApp = ctx && ctx->configXml.isInAppInstaller();
  const std::string productName = ctx ? ctx->configXml.getProductName() : std::string();
  title = titleFrom(translations);

  // Some flags go as the strings "true" and "false", the later ones as JSON booleans, so the page
  // receives both kinds.
  const char* const kTrue = "true";
  const char* const kFalse = "false";
  Json::Value data(Json::objectValue);
  data["applicationName"] = productName;
  data["sapCode"] = ctx ? ctx->configXml.getSapCode() : std::string();
  data["platform"] = "mac";
  data["isHighDpi"] = host_->getMainScreenDpiRatio() > 1.0 ? kTrue : kFalse;
  data["locale"] = ApplicationContext::getLocale();
  data["isTestWorkflow"] = ctx && ctx->testWorkflow ? kTrue : kFalse;
  data["environment"] = ctx ? ctx->configXml.getEnvironment() : std::string();
  // True only in the normal installer mode.
  data["autoDeleteAfterInstall"] = ctx && ctx->installerMode == kInstallerModeNormal ? kTrue : kFalse;
  data["localizationStringMap"] = translations;
  data["isLUDOnly"] = ctx && ctx->configXml.isLUDOnly();
  data["inAppInstaller"] = inApp;
  data["surveyTestFlag"] = ctx && ctx->isSurveyTestFlagSet();
  data["isWebview2"] = kFalse;
  return compactJson(data);
}

void ViewMediatorUI::sendToastAnalytics(const std::string& data) {
  Json::Value toast;
  // Data that does not parse is logged and dropped.
  if (!parsePageJson(data, toast)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Inside sendToastAnalytics, json data parsing FAILURE");
    return;
  }
  const std::string value = memberText(toast, "event.value");
  const std::string type = memberText(toast, "event.type");
  const std::string subType = memberText(toast, "event.subType");
  const std::string action = memberText(toast, "content.action");
  std::map<std::string, std::string> extra;
  if (!action.empty()) extra["content.action"] = action;
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr,
         "Inside sendToastAnalytics, json data parsing SUCCESS | eventValue: %s | eventType: %s | eventSubType: %s",
         value.c_str(), type.c_str(), subType.c_str());
  Ingest* ingest = Ingest::getInstance();
  // A missing Ingest instance is logged as a posting failure, the same as a failed send.
  if (ingest && ingest->sendAnalyticsEvent("", "Boot Strap", type, subType, value, extra))
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside sendToastAnalytics, Analytics posting SUCCESS");
  else
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Inside sendToastAnalytics, Analytics posting FAILURE");
}

}  // namespace ui
