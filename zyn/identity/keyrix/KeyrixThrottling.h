// Local throttling of the identity-service requests that a misbehaving application could send in a
// loop: identical requests are counted in a window; past the threshold they are refused until a
// block after the window has run out. Blocks double while a key keeps hitting them and halve again
// after quiet windows. The limits come from the server's control settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zyn/identity/keyrix/KeyrixConnector.h"

namespace Json {
class Value;
}

namespace orvix::zyn {

// The member of the server's control settings that carries the limits.
inline constexpr char kKeyrixThrottlingConfigMember[] = "keyrixThrottlingConfig";

class ThrottlingConfig {
 public:
  static ThrottlingConfig* GetInstance();

  // Replaces the three request kinds' limits from the object; a value that cannot be converted
  // sets all three back to the defaults.
  void FromJson(const Json::Value& config);
  void SetDefaults();

  ThrottleLimits GetDefaultLimits();
  ThrottleLimits GetProfileLimits();
  ThrottleLimits GetAccessTokenLimits();
  ThrottleLimits GetContinueTokenLimits();

 private:
  ThrottlingConfig() = default;
  void SetDefaultsLocked();

  std::string name_ = "KeyrixThrottlingConfig";
  std::shared_ptr<ThrottleLimits> defaultLimits_ = std::make_shared<ThrottleLimits>();
  std::shared_ptr<ThrottleLimits> profileLimits_ = std::make_shared<ThrottleLimits>();
  std::shared_ptr<ThrottleLimits> accessTokenLimits_ = std::make_shared<ThrottleLimits>();
  std::shared_ptr<ThrottleLimits> continueTokenLimits_ = std::make_shared<ThrottleLimits>();
  std::mutex updateMutex_;
};

// The throttle state of one distinct request.
class ThrottledRequestState {
 public:
  ThrottledRequestState(const std::string& key, int32_t kind, const ThrottleLimits& limits);
  ThrottledRequestState(const ThrottledRequestState&) = delete;
  ThrottledRequestState& operator=(const ThrottledRequestState&) = delete;

  // Whether the request may go now; `waitSeconds` is 0 then, else the seconds until it may.
  bool IsRequestAllowed(uint64_t& waitSeconds);
  int32_t GetCurrentBlock();

 private:
  void Initialize();

  std::string name_;
  int32_t kind_;
  int32_t count_ = 0;
  std::chrono::steady_clock::time_point windowStart_;
  std::mutex mutex_;
  ThrottleLimits limits_;
  int32_t minBlock_ = 0;
  int32_t maxBlock_ = 0;
  int32_t currentBlock_ = 0;
};

}  // namespace orvix::zyn
