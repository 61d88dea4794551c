#include "signin-client/external_browser.h"

#include <map>
#include <vector>

#include "app/collaborators/ingest.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/config/service_hosts.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/context/browser_command.h"
#include "compat/address/address_for_log.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/open_url.h"
#include "foundation/strings/string_utils.h"

namespace {

const char* const kModule = "openUrlInExternalBrowser";

void reportBrowserEvent(const WebSSOBrowserSetting& setting, const std::string& eventName, const std::string& value) {
  VODWrapper::getInstance()->sendServiceEventWithParams("", eventName, {{"webSSOBrowser", setting.browserName}});
  // With no browser configured the event keeps the installer's own consumer name.
  std::map<std::string, std::string> fields;
  if (!setting.browserName.empty()) fields["consumer.name"] = setting.browserName;
  Ingest::getInstance()->sendAnalyticsEvent(eventName, "SSO", "render", "system-browser", value, fields);
}

// The command as its log lines show it: the URL it opens carries the sign-in's secrets.
std::string commandForLog(const std::vector<std::string>& argv, const std::string& url) {
  std::vector<std::string> shown = argv;
  for (std::string& arg : shown)
    if (arg == url) arg = compat::addressForLog(url);
  return StringUtils::join(shown, " ");
}

}  // namespace

WebSSOBrowserSetting makeWebSSOBrowserSetting(const std::string& browserName) {
  return {browserName, StringUtils::toLower(browserName)};
}

const WebSSOBrowserSetting& getWebSSOBrowser() {
  static const WebSSOBrowserSetting setting = [] {
    ApplicationContext* context = ApplicationContext::peekInstance();
    return makeWebSSOBrowserSetting(context ? context->configXml.getBrowser() : std::string());
  }();
  return setting;
}

bool openUrlInExternalBrowser(const WebSSOBrowserSetting& setting, const std::string& url) {
  // The URL comes from a web service.
  if (!app::ServiceHosts::instance().passesBrowserRule(url, kModule)) return false;
  std::vector<std::string> argv;
  if (buildOpenUrlInBrowserCommand(setting.browserKey, url, argv)) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Browser identified. Command is %s",
           commandForLog(argv, url).c_str());
    // The browser is the person's at the console: it runs as that user, never as root. Its
    // opener is not waited for (a desktop may keep it until the browser closes, or the user
    // stop it): the sign-in goes on once it started, and falls back when it could not start.
    const int status = zuvu::proc::startUnwaited(zuvu::proc::RunAs::kConsoleUser, argv) ? 0 : -1;
    if (status == 0) {
      reportBrowserEvent(setting, "bosk-webSSO-openBrowser-success", "browser");
      return true;
    }
    reportBrowserEvent(setting, "bosk-webSSO-openBrowser-fallback", "system-browser");
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "Command %s failed with return code %d. Opening URL in default browser",
           commandForLog(argv, url).c_str(), status);
  } else {
    reportBrowserEvent(setting, "bosk-webSSO-openBrowser-unidentified", "default-system-browser");
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Browser %s unidentified. Opening URL in default browser",
           setting.browserName.c_str());
  }
  ZUVUUtils::openURLInDefaultBrowser(url, false);
  return true;
}
