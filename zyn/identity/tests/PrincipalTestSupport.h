// A fixture for the principal tests: the named items in the keychain stand-in (faults injectable),
// the helper-tool stand-in below the test's roots, a machine serial of the test's own (the
// principal's binding key comes from it) and device tokens with the claims a test needs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/platform/clock.h"
#include "compat/platform/machine_facts.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/identity/principal/PrincipalComponents.h"
#include "zyn/identity/principal/UserPrincipalManager.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/ids/DeviceIdentifier.h"
#include "zyn/storage/helper/ZynuHelper.h"
#include "zyn/storage/items/StorageManager.h"
#include "zyn/storage/tests/StorageRouterTestSupport.h"
#include "zyn/storage/tests/ZynuToolTestSupport.h"

namespace orvix::zyn::test {

// A device token shaped as the identity service's: three pieces, the middle one the claims.
inline std::string MakeDeviceToken(const std::string& userId, const std::string& deviceId = "dev-claim") {
  const std::string claims = "{\"user_id\":\"" + userId + "\",\"device_id\":\"" + deviceId + "\"}";
  std::string encoded = Base64EncodeWithAlphabet(claims.data(), static_cast<uint32_t>(claims.size()), false);
  return "eyJhbGciOiJSUzI1NiJ9." + encoded + ".c2ln";
}

// Wall time fixed at a settable instant; pauses pass at once. It outlives every test, since a
// detached task of the helper-tool client may still ask for the time after its test has ended.
class PrincipalClock : public compat::FakeClock {
 public:
  std::chrono::system_clock::time_point wallNow() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return at_;
  }
  void SetWall(std::chrono::system_clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    at_ = at;
  }
  void MoveWall(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> lock(mutex_);
    at_ += by;
  }
  static PrincipalClock& Instance() {
    static auto* clock = new PrincipalClock();
    return *clock;
  }

 private:
  std::mutex mutex_;
  std::chrono::system_clock::time_point at_;
};

inline constexpr uint64_t kPrincipalClockStartMs = 1772366400000u;  // 2026-03-01 12:00:00 UTC

class PrincipalTest : public RouterTest {
 protected:
  void SetUp() override {
    PrincipalClock::Instance().SetWall(UtcInstant(2026, 3, 1, 12, 0, 0, 0));
    compat::setClock(&PrincipalClock::Instance());
    // The router fixture routes keychain operations plainly; the routing installed before (the
    // server control profile's, once it exists) comes back at the end.
    routing_ = &GetKeychainRouting();
    RouterTest::SetUp();
    UseStores(StoreMode::kKeychainOnly);
    UseSerial("SERIAL-A");
    internal::ZynuHelper::ResetInstance();
    ZynLibFactory::GetInstance()->SetAppConfig(
        std::make_unique<SdkConfigContext>("cid", "secret", "scope", "AppA", "2.5", "1.0.0", "MAC", "14.2.1", 5));
    // Token answers for the helper tool come from the test (the services' own path has its test).
    JoinPrincipalComponents();
    realServices_ = internal::SetZynuIdentityServices(
        {[this](const std::string& deviceToken, const std::string&, std::string& answer) {
           fetchedFor_.push_back(deviceToken);
           answer = kFetchedAnswer;
           return 0;
         },
         [] { ZynCommonLib::ClearCachedUserData(); }});
  }
  void TearDown() override {
    internal::SetZynuIdentityServices(realServices_);
    internal::ZynuHelper::ResetInstance();
    compat::machine::setIdentityFolder("");
    internal::ClearDeviceIdentifierCache();
    RouterTest::TearDown();
    SetKeychainRouting(routing_);
    compat::setClock(nullptr);
  }

  // The machine's serial as the device identifier reads it; the binding key changes with it.
  void UseSerial(const std::string& serial) {
    const std::string folder = roots_.Dir() / "dmi";
    std::filesystem::create_directories(folder);
    WriteAll(folder + "/product_serial", serial + "\n");
    compat::machine::setIdentityFolder(folder);
    internal::ClearDeviceIdentifierCache();
  }

  std::unique_ptr<internal::UserPrincipalManager> Manager() {
    return ZynLibFactory::GetInstance()->CreateUserPrincipalManager();
  }
  // The principal item's text as stored, read past the SDK.
  std::string StoredPrincipal() {
    std::string text;
    KeychainRead(kUserInfoService, kUserDeviceTokenKey, text);
    return text;
  }
  bool ProfileStored() { return InKeychain(kProfileInfoService, kUserProfileKey); }
  // Storage events of one sub-category.
  std::vector<StorageEvent> EventsOf(int32_t subCategory) {
    std::vector<StorageEvent> out;
    for (const StorageEvent& event : Events())
      if (event.subCategory == subCategory) out.push_back(event);
    return out;
  }
  // Ends the "NEWDT" notifications still in their pause, as the SDK's shutdown does, and tells
  // whether `count` have ended; none writes after its test's logger has gone.
  bool NotificationsEnded(size_t count) {
    internal::ZynuHelper::FinishNotifications();
    return LinesWith("ZynuCommands", kLogInfo, "NEWDT succeeded") +
               LinesWith("ZynuCommands", kLogInfo, "NEWDT failed") >=
           count;
  }
  // The commands the helper-tool stand-in recorded, once `count` have arrived (or the wait ended).
  std::vector<Json::Value> Commands(size_t count) {
    Eventually([&] { return tool_.Recorded().size() >= count; });
    return tool_.Recorded();
  }

  static constexpr char kFetchedAnswer[] = R"({"refresh_token":"FETCHED"})";

  ZynuToolPlace tool_{roots_};
  // No identity-service request leaves loopback, even by mistake.
  ScopedEnv services_{"ZYN_SERVICE_BASE_URL", "http://127.0.0.1:1"};
  internal::ZynuIdentityServices realServices_;
  const KeychainRouting* routing_ = nullptr;
  std::vector<std::string> fetchedFor_;  // device tokens whose answer was fetched
};

}  // namespace orvix::zyn::test
