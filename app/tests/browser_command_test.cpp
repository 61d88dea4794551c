/*
 * Exercises the browser helpers against fake application bundles written under the test's
 * Applications folder. A key is accepted only if the helpers know it and its bundle is present.
 * The command to open a URL comes back as a separate argument vector for the platform's open tool,
 * not as one shell string.
 */
#include <gtest/gtest.h>

#include "app/context/browser_command.h"
#include "app/tests/app_test_support.h"
#include "compat/platform/paths.h"

namespace {

class BrowserCommandTest : public apptest::AppTest {
 protected:
  // Installs a browser bundle below the test's Applications folder.
  void installBrowser(const std::string& name, const std::string& identifier) {
    // Only the bundle identifier and executable keys are written. These tests rely on that being
    // enough for the installation check to find the bundle by its folder name.
    scratch_.write("root/Applications/" + name + ".app/Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
                   "<key>CFBundleExecutable</key><string>" + name + "</string></dict></plist>\n");
  }
};

TEST_F(BrowserCommandTest, KnownKeysNeedTheBrowserInstalled) {
  installBrowser("Safari", "com.apple.Safari");
  struct Case {
    const char* key;
    bool installed;
    const char* error;
  };
  // An installed lowercase key passes with an empty error. A known key with no bundle gives
  // "browser-not-installed". A capitalised key, an unknown key and the empty key all give
  // "browser-not-supported", so keys match with case and the empty key never reaches a lookup.
  for (const Case& c : {Case{"safari", true, ""}, Case{"opera", false, "browser-not-installed"},
                        Case{"Chrome", false, "browser-not-supported"}, Case{"edge", false, "browser-not-supported"},
                        Case{"", false, "browser-not-supported"}}) {
    std::string error;
    EXPECT_EQ(isBrowserInstalled(c.key, error), c.installed) << c.key;
    EXPECT_EQ(error, c.error) << c.key;
  }
}

TEST_F(BrowserCommandTest, CommandIsAnArgumentVector) {
  installBrowser("Google Chrome", "com.google.Chrome");
  installBrowser("SeaMonkey", "org.mozilla.SeaMonkey");
  // The URL is full of quotes, separators and substitutions. The expected vector holds it
  // unchanged as its last element, so no quoting is applied and no shell is involved.
  const std::string url = "https://127.0.0.1/signin?a=1&b=\"x\"; rm -rf / `id` $(id)";
  std::vector<std::string> argv;
  ASSERT_TRUE(buildOpenUrlInBrowserCommand("chrome", url, argv));
  EXPECT_EQ(argv, (std::vector<std::string>{compat::paths::tool("open"), "-a", "Google Chrome", url}));
  ASSERT_TRUE(buildOpenUrlInBrowserCommand("seamonkey", "https://127.0.0.1/", argv));
  // The bundle folder is spelled with a capital M, but the expected argument has a lowercase m.
  // The application name therefore comes from the key's own mapping and is not copied from the
  // folder.
  EXPECT_EQ(argv[2], "Seamonkey");
}

TEST_F(BrowserCommandTest, RefusesUnknownOrMissingBrowsersAndOptionLikeUrls) {
  installBrowser("Firefox", "org.mozilla.firefox");
  // Starting from a non-empty vector lets the last check prove that every refusal leaves the
  // output untouched.
  std::vector<std::string> argv = {"untouched"};
  EXPECT_FALSE(buildOpenUrlInBrowserCommand("Chrome", "https://127.0.0.1/", argv));
  // This key is known and lowercase, but only the other browser is installed in this test, so it
  // fails on installation.
  EXPECT_FALSE(buildOpenUrlInBrowserCommand("chrome", "https://127.0.0.1/", argv));
  // A URL that starts with dashes is refused, so the open tool can never read it as an option.
  EXPECT_FALSE(buildOpenUrlInBrowserCommand("firefox", "--new-window", argv));
  EXPECT_FALSE(buildOpenUrlInBrowserCommand("firefox", "", argv));
  EXPECT_EQ(argv, (std::vector<std::string>{"untouched"}));
}

}  // namespace
