/*
 * Checks the signer of an item by the leaf of its CA name chain, and deletes any private copy
 * whose check fails.
 */
#include "install/signature/signed_library_copy.h"

#include "foundation/crypto/crypt_utils.h"
#include "foundation/files/private_copy.h"

namespace install {
namespace {

constexpr const char* kChainSeparator = "{|}";
// The code-signature stand-in keeps an item's signature in a file beside it.
constexpr const char* kSignatureSuffix = ".p7s";

}  // namespace

bool isSignedBy(const std::string& path, const std::string& identity) {
  std::string chain;
  // A nonzero result from getCANameChain means failure, and any such result rejects the item.
  if (CryptUtils::getCANameChain(path, chain)) return false;
  const size_t end = chain.find(kChainSeparator);
  // The leaf is the text before the first "{|}": "A{|}B" gives "A", and a chain without the
  // separator is all leaf.
  const std::string leaf = end == std::string::npos ? chain : chain.substr(0, end);
  return leaf == identity && CryptUtils::isOrvixCertificateChain(chain);
}

std::string makeSignedPrivateCopy(const std::string& item, const std::string& base, const std::string& identity) {
  const std::string copy = zuvu::files::makePrivateCopy(item, base, kSignatureSuffix);
  if (copy.empty() || isSignedBy(copy, identity)) return copy;
  // A copy that fails the check is removed with the same suffix it was made with, and the caller
  // gets an empty path.
  zuvu::files::removePrivateCopy(copy, kSignatureSuffix);
  return {};
}

}  // namespace install
