/*
 * Holds the installed keychain routing in an atomic pointer and falls back to a plain answer that
 * routes nothing.
 */
#include "zyn/platform/config/KeychainRouting.h"

#include <atomic>
#include <mutex>

#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {
namespace {

class PlainKeychainRouting : public KeychainRouting {
 public:
  bool IsKeychainWriteRoutedToZynu() const override { return Nothing(); }
  bool IsKeychainReadRoutedToZynu() const override { return Nothing(); }
  bool IsKeychainDeleteRoutedToZynu() const override { return Nothing(); }

 private:
  // The once_flag is shared by all three queries, so the debug line appears at most once per
  // process.
  static bool Nothing() {
    static std::once_flag said;
    std::call_once(said, [] {
      ZynLog("KeychainRouting", kLogDebug, nullptr, "No server control settings yet; keychain goes direct");
    });
    return false;
  }
};

const PlainKeychainRouting kPlain;
// The release store in SetKeychainRouting pairs with the acquire load below, so a reader sees a
// fully built routing object.
std::atomic<const KeychainRouting*> installed{nullptr};

}  // namespace

const KeychainRouting& GetKeychainRouting() {
  const KeychainRouting* routing = installed.load(std::memory_order_acquire);
  return routing != nullptr ? *routing : kPlain;
}

void SetKeychainRouting(const KeychainRouting* routing) { installed.store(routing, std::memory_order_release); }

}  // namespace orvix::zyn
