#include "foundation/log/log_masking.h"

#include <cctype>

#include "compat/address/address_for_log.h"

namespace zuvu {

const char* const kTokenSkippedMessage = "Found access/device token. Log skipped.";
const char* const kMaskedText = compat::kMaskedValue;  // the same mask as in logged addresses

const std::vector<std::string>& defaultCredentialKeys() {
  static const std::vector<std::string> keys = {"proxyusername", "proxy-user",    "proxyuser",
                                                "user",          "username",      "proxy-password",
                                                "proxypassword", "password",      "proxypass"};
  return keys;
}

bool containsToken(const std::string& message) {
  const size_t start = message.find("eyJ");
  return start != std::string::npos && message.find(".eyJ", start) != std::string::npos;
}

void maskCredentials(std::string& message, const std::vector<std::string>& keys) {
  // Cheap exit for the common line that holds no markup at all.
  if (message.find('<') == std::string::npos) return;
  std::string lower = message;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string masked = kMaskedText;
  for (const std::string& key : keys) {
    const std::string open = "<" + key + ">";
    const std::string close = "</" + key + ">";
    size_t from = 0;
    // Every element of the key, not only the first: a second one would leak otherwise.
    for (;;) {
      const size_t openAt = lower.find(open, from);
      if (openAt == std::string::npos) break;
      const size_t closeAt = lower.find(close, openAt);
      if (closeAt == std::string::npos) break;
      const size_t textAt = openAt + open.size();
      if (closeAt == textAt) {
        from = closeAt + close.size();
        continue;
      }
      message.replace(textAt, closeAt - textAt, masked);
      lower.replace(textAt, closeAt - textAt, masked);
      from = textAt + masked.size() + close.size();
    }
  }
}

}  // namespace zuvu
