/*
 * Maps a fixed set of browser keys to a bundle identifier, used to check installation, and to the
 * application name given to the open tool. The command builder repeats that check before it fills
 * argv.
 */
#include "app/context/browser_command.h"

#include "compat/platform/paths.h"
#include "foundation/files/file_utils.h"

namespace {

struct Browser {
  const char* key;
  const char* bundleIdentifier;
  const char* applicationName;  // what the open tool's "-a" takes
};

// Keys match exactly, case included; a key missing here is reported as not supported before any
// installation check.
constexpr Browser kBrowsers[] = {
    {"chrome", "com.google.Chrome", "Google Chrome"},
    {"firefox", "org.mozilla.firefox", "Firefox"},
    {"safari", "com.apple.Safari", "Safari"},
    {"opera", "com.operasoftware.Opera", "Opera"},
    {"seamonkey", "org.mozilla.SeaMonkey", "Seamonkey"},
};

const Browser* findBrowser(const std::string& key) {
  for (const Browser& browser : kBrowsers)
    if (key == browser.key) return &browser;
  return nullptr;
}

}  // namespace

bool isBrowserInstalled(const std::string& key, std::string& errorText) {
  const Browser* browser = findBrowser(key);
  if (!browser) {
    errorText = "browser-not-supported";
    return false;
  }
  std::string path;
  // Installed means the bundle identifier resolves to a non-empty application path.
  if (!FileUtils::getAppPathForBundleIdentifier(browser->bundleIdentifier, path) || path.empty()) {
    errorText = "browser-not-installed";
    return false;
  }
  return true;
}

bool buildOpenUrlInBrowserCommand(const std::string& key, const std::string& url, std::vector<std::string>& argv) {
  std::string errorText;
  // The error text is dropped; callers see only false.
  if (!isBrowserInstalled(key, errorText)) return false;
  if (url.empty() || url.front() == '-') return false;
  // findBrowser cannot return null here, as isBrowserInstalled just found the same key.
  argv = {compat::paths::tool("open"), "-a", findBrowser(key)->applicationName, url};
  return true;
}
