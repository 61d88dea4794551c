#include "foundation/strings/open_url.h"

#include <cctype>

#include "compat/platform/paths.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/string_utils.h"

namespace {

const char* const kOpenTool = "xdg-open";

// An absolute URL: a scheme (a letter, then letters, digits, "+", "-" or "."), ":" and a
// non-empty rest without blanks or control bytes, as the platform's URL parser demands.
bool isAbsoluteUrl(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= url.size()) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

namespace ZUVUUtils {

bool openURLInDefaultBrowser(const std::string& url, bool addTrackingParameters) {
  if (url.empty()) return false;
  std::string target = url;
  if (addTrackingParameters) target = StringUtils::appendQueryParameters(target, {{"mv", "product"}, {"mv2", "oluc"}});
  if (!isAbsoluteUrl(target)) return false;
  // The browser is the person's at the console: it runs as that user, never as root. The
  // opener is not waited for: a desktop may keep it until the browser closes, or the user stop it.
  return zuvu::proc::startUnwaited(zuvu::proc::RunAs::kConsoleUser, {compat::paths::tool(kOpenTool), target});
}

}  // namespace ZUVUUtils
