#include <gtest/gtest.h>

#include "zyn/platform/config/KeychainRouting.h"

namespace orvix::zyn {
namespace {

class ReadsOnly : public KeychainRouting {
 public:
  bool IsKeychainWriteRoutedToZynu() const override { return false; }
  bool IsKeychainReadRoutedToZynu() const override { return true; }
  bool IsKeychainDeleteRoutedToZynu() const override { return false; }
};

// Before the server's settings arrive nothing is routed; an installed answer is asked until it
// is taken away again.
TEST(KeychainRoutingTest, PlainAnswerRoutesNothingUntilAnotherIsInstalled) {
  const KeychainRouting& plain = GetKeychainRouting();
  EXPECT_FALSE(plain.IsKeychainWriteRoutedToZynu() || plain.IsKeychainReadRoutedToZynu() ||
               plain.IsKeychainDeleteRoutedToZynu());
  static const ReadsOnly readsOnly;
  SetKeychainRouting(&readsOnly);
  EXPECT_TRUE(GetKeychainRouting().IsKeychainReadRoutedToZynu());
  EXPECT_FALSE(GetKeychainRouting().IsKeychainWriteRoutedToZynu());
  SetKeychainRouting(nullptr);
  EXPECT_EQ(&GetKeychainRouting(), &plain);
}

}  // namespace
}  // namespace orvix::zyn
