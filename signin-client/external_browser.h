// Opening the sign-in page in the browser the configuration names, with the system's default
// browser as fallback.
#pragma once

#include <string>

// The configured web sign-in browser, read once per process.
struct WebSSOBrowserSetting {
  std::string browserName;  // the configuration value "browser" as written
  std::string browserKey;   // browserName lower-cased byte by byte
};

// The process-wide setting, made from the configuration on the first call (later changes of
// the configuration are not seen).
const WebSSOBrowserSetting& getWebSSOBrowser();
// A setting for a browser name.
WebSSOBrowserSetting makeWebSSOBrowserSetting(const std::string& browserName);

// Opens url in the configured browser when it is known and installed, else (or when it fails)
// in the default browser, and reports which way it went. Only what
// app::ServiceHosts::mayOpenInBrowser allows is opened: false, with nothing started, for any
// other URL; true otherwise.
bool openUrlInExternalBrowser(const WebSSOBrowserSetting& setting, const std::string& url);

// The platform name sent to the web services is getPlatformName (app/config/olu_application.h).
