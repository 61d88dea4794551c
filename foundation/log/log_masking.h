// Keeps secrets out of log lines: messages that carry an access or device token are replaced
// as a whole, and the text of credential elements in XML is masked.
#pragma once

#include <string>
#include <vector>

namespace zuvu {

// The text that replaces a message holding a token.
extern const char* const kTokenSkippedMessage;
// The text that replaces the content of a credential element.
extern const char* const kMaskedText;

// XML element names whose text is masked, in the order they are applied.
const std::vector<std::string>& defaultCredentialKeys();

// True when the message holds "eyJ" and, from there on, ".eyJ" (the start of a signed token's
// header and payload).
bool containsToken(const std::string& message);

// Replaces the text of every <key>...</key> element (tags in any letter case, no attributes)
// by "****"; empty elements and elements without a closing tag stay as they are.
void maskCredentials(std::string& message, const std::vector<std::string>& keys);

}  // namespace zuvu
