// Opening a URL in a browser the user named for sign-in: whether that browser is installed,
// and the argument vector that opens the URL in it.
#pragma once

#include <string>
#include <vector>

// True when key names a known browser ("chrome", "firefox", "safari", "opera", "seamonkey",
// compared exactly) that is installed; otherwise errorText is "browser-not-supported" or
// "browser-not-installed".
bool isBrowserInstalled(const std::string& key, std::string& errorText);

// Fills argv with the open tool, "-a", the browser's application name and the URL as one
// argument each (no shell), for an installed browser; false otherwise, and for a URL that
// is empty or starts with "-" (it would read as an option).
bool buildOpenUrlInBrowserCommand(const std::string& key, const std::string& url, std::vector<std::string>& argv);
