#include "install/signature/signed_library_copy.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "foundation/crypto/crypt_utils.h"
#include "foundation/files/file_utils.h"

namespace install {
namespace {

constexpr const char* kChainSeparator = "{|}";
// The code-signature stand-in keeps an item's signature in a file beside it.
constexpr const char* kSignatureSuffix = ".p7s";

bool isPlainFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool isSignedBy(const std::string& path, const std::string& identity) {
  std::string chain;
  if (CryptUtils::getCANameChain(path, chain)) return false;
  const size_t end = chain.find(kChainSeparator);
  const std::string leaf = end == std::string::npos ? chain : chain.substr(0, end);
  return leaf == identity && CryptUtils::isOrvixCertificateChain(chain);
}

std::string makeSignedPrivateCopy(const std::string& library, const std::string& base, const std::string& identity) {
  if (base.empty() || !isPlainFile(library)) return {};
  std::string folder = base + "/signed.XXXXXX";
  if (!::mkdtemp(folder.data())) return {};
  std::string name = library;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const std::string copy = folder + "/" + name;
  if (!FileUtils::copyFile(library, copy, true) || !isPlainFile(copy)) return {};
  const std::string signature = library + kSignatureSuffix;
  if (FileUtils::fileExists(signature) && !FileUtils::copyFile(signature, copy + kSignatureSuffix, true)) return {};
  return isSignedBy(copy, identity) ? copy : std::string();
}

}  // namespace install
