/*
 * Checks code signatures by running the platform code-signing tool and reading its text.
 * runCodesign collects the remainder of each output line with a given prefix. verifyCodeSignature
 * verifies against a trusted anchor and reads the signer chain only when the verdict says the
 * requirement is satisfied. The chain check then normalises a chain and looks for the accepted
 * company names as whole words.
 */
#include "foundation/crypto/crypt_utils.h"

#include <sys/stat.h>

#include "compat/platform/paths.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/string_utils.h"

namespace {

constexpr const char* kModule = "CryptUtils";
constexpr const char* kTool = "codesign";
constexpr const char* kSeparator = "{|}";
constexpr const char* kAuthorityPrefix = "Authority=";
constexpr const char* kSatisfied = "explicit requirement satisfied";
constexpr const char* kMsgVerifyFailed = "Certificate validation failed. CodeSign verify output: %s";

// The maker's company in the three accepted forms (lower case, no commas or full stops).
constexpr const char* kCompanyNames[] = {"orvix systems incorporated", "orvix systems inc", "orvix inc"};

// ASCII letters and digits only; any other byte, including those of multibyte characters, counts
// as a boundary.
bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when needle occurs in text with no letter or digit right before or after it.
bool containsWords(const std::string& text, const std::string& needle) {
  // Each search resumes one byte past the last hit, so later occurrences are still tried: needle
  // "inc" in "zinc inc" is rejected at 1 (preceded by 'z') and accepted at 5.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    const bool startOk = pos == 0 || !isWordByte(text[pos - 1]);
    const size_t end = pos + needle.size();
    const bool endOk = end == text.size() || !isWordByte(text[end]);
    if (startOk && endOk) return true;
  }
  return false;
}

}  // namespace

void CryptUtils::runCodesign(const std::vector<std::string>& arguments, const std::string& linePrefix,
                             std::string& output) {
  const std::string tool = compat::paths::tool(kTool);
  struct stat st {};
  // A missing tool leaves output unchanged rather than failing.
  if (::stat(tool.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string text;
  int exitStatus = 0;
  // Only the text counts; the tool's exit status is not consulted.
  if (!zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, argv, text, exitStatus)) return;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // A line shorter than the prefix simply mismatches. E.g. prefix "Authority=" over
    // "Authority=A\nAuthority=B\n" appends "A{|}B"; the separator also precedes the first entry
    // when output already held text.
    if (line.compare(0, linePrefix.size(), linePrefix) == 0) {
      if (!output.empty()) output += kSeparator;
      output += line.substr(linePrefix.size());
    }
    start = end + 1;
  }
}

void CryptUtils::verifyCodeSignature(const std::string& path, std::string& chain) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  std::string verdicts;
  // The verify lines begin with the item's path, so that path is the prefix; their remainders are
  // the verdicts searched below.
  runCodesign({"--verbose", "--verify", "-R=anchor trusted", path}, path, verdicts);
  // Lowered so the verdict phrase matches in any case; the error log also shows this lowered text.
  verdicts = StringUtils::toLower(verdicts);
  if (verdicts.find(kSatisfied) != std::string::npos) {
    runCodesign({"-dvv", path}, kAuthorityPrefix, chain);
    return;
  }
  zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, kMsgVerifyFailed, verdicts.c_str());
}

bool CryptUtils::getCANameChain(const std::string& path, std::string& chain) {
  chain.clear();
  verifyCodeSignature(path, chain);
  return chain.empty();
}

bool CryptUtils::isOrvixCertificateChain(const std::string& chain) {
  std::string text = StringUtils::toLower(chain);
  // Commas and full stops go first, so "Systems, Inc." and "Systems Inc" both reduce to the
  // table's forms.
  replaceAll(text, ",", "");
  replaceAll(text, ".", "");
  for (const char* name : kCompanyNames)
    if (containsWords(text, name)) return true;
  return false;
}

void CryptUtils::replaceAll(std::string& text, const std::string& search, const std::string& replacement) {
  StringUtils::replaceAll(text, search, replacement);
}
