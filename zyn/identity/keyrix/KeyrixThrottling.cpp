/*
 * Throttles identity-service requests locally, counting identical requests per key in a
 * process-wide table. ApplyThrottleGate hashes a request's inputs into a key. CheckThrottleState
 * then either creates a state for an unseen key, letting that request through, or asks the key's
 * ThrottledRequestState whether the request may go. A refusal is reported once per sub-category
 * until ClearReportedThrottles, and the caller's answer becomes a Retry-After JSON object. Limits
 * come from the ThrottlingConfig singleton, which FromJson replaces, and are copied into each
 * state when it is created.
 */
#include "zyn/identity/keyrix/KeyrixThrottling.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "compat/platform/clock.h"
#include "zyn/identity/keyrix/KeyrixTables.h"
#include "zyn/identity/keyrix/NetworkEvents.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/env/OrvixEndpointConfig.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {
namespace {

constexpr char kComponent[] = "KeyrixConnector";
// Converts the limits' seconds to nanoseconds, and the time left back to whole seconds.
constexpr int64_t kNanosPerSecond = 1000000000;

// The sub-categories whose throttling has already been reported, so each is reported only once.
struct ReportedSet {
  std::mutex mutex;
  std::set<int32_t> subCategories;
};

internal::KeyrixTable<std::shared_ptr<ThrottledRequestState>>& States() {
  return internal::ProcessTable<std::shared_ptr<ThrottledRequestState>>();
}

// Created once and never destroyed, like the tables ProcessTable returns.
ReportedSet& Reported() {
  static auto* reported = new ReportedSet();
  return *reported;
}

// The JSON library's 32-bit conversion; throws for texts, arrays, objects and numbers out of range.
int32_t ReadLimit(const Json::Value& config, const char* key, int32_t fallback) {
  // An absent key gives the fallback. A present key is converted, so a member set to null reads as
  // 0.
  if (!config.isMember(key)) return fallback;
  return config[key].asInt();
}

ThrottleLimits ReadKind(const Json::Value& config, const char* window, const char* threshold, const char* block) {
  ThrottleLimits limits;
  // Missing members give a 120-second window, 10 requests and a 30-second block. maxBlockDuration
  // is not read here and keeps the ThrottleLimits default.
  limits.windowDuration = ReadLimit(config, window, 120);
  limits.thresholdCount = ReadLimit(config, threshold, 10);
  limits.blockDuration = ReadLimit(config, block, 30);
  return limits;
}

}  // namespace

// --- ThrottlingConfig -----------------------------------------------------------------------------

ThrottlingConfig* ThrottlingConfig::GetInstance() {
  // The mutex makes concurrent first calls share one instance, which is never deleted.
  static std::mutex creationMutex;
  static ThrottlingConfig* instance = nullptr;
  std::lock_guard<std::mutex> lock(creationMutex);
  if (!instance) instance = new ThrottlingConfig();
  return instance;
}

void ThrottlingConfig::FromJson(const Json::Value& config) {
  std::lock_guard<std::mutex> lock(updateMutex_);
  // If any conversion throws, SetDefaultsLocked also resets the kinds already replaced. The three
  // kinds therefore either all come from the object or all get defaults.
  try {
    profileLimits_ = std::make_shared<ThrottleLimits>(ReadKind(
        config, "keyrixProfileWindowDuration", "keyrixProfileThresholdCount", "keyrixProfileBlockDuration"));
    accessTokenLimits_ = std::make_shared<ThrottleLimits>(ReadKind(config, "keyrixAccessTokenWindowDuration",
                                                                   "keyrixAccessTokenThresholdCount",
                                                                   "keyrixAccessTokenBlockDuration"));
    continueTokenLimits_ = std::make_shared<ThrottleLimits>(ReadKind(config, "keyrixContinueTokenWindowDuration",
                                                                     "keyrixContinueTokenThresholdCount",
                                                                     "keyrixContinueTokenBlockDuration"));
  } catch (const std::exception& error) {
    SetDefaultsLocked();
    ZynLog(kComponent, kLogError, nullptr, "Unusable throttling settings (%s); defaults apply", error.what());
  }
}

void ThrottlingConfig::SetDefaults() {
  std::lock_guard<std::mutex> lock(updateMutex_);
  SetDefaultsLocked();
}

// The caller must already hold updateMutex_. defaultLimits_ is left untouched.
void ThrottlingConfig::SetDefaultsLocked() {
  profileLimits_ = std::make_shared<ThrottleLimits>();
  accessTokenLimits_ = std::make_shared<ThrottleLimits>();
  continueTokenLimits_ = std::make_shared<ThrottleLimits>();
}

ThrottleLimits ThrottlingConfig::GetDefaultLimits() {
  std::lock_guard<std::mutex> lock(updateMutex_);
  // The copy is made under the lock, so a caller never sees a FromJson half done.
  return *defaultLimits_;
}

ThrottleLimits ThrottlingConfig::GetProfileLimits() {
  std::lock_guard<std::mutex> lock(updateMutex_);
  return *profileLimits_;
}

ThrottleLimits ThrottlingConfig::GetAccessTokenLimits() {
  std::lock_guard<std::mutex> lock(updateMutex_);
  return *accessTokenLimits_;
}

ThrottleLimits ThrottlingConfig::GetContinueTokenLimits() {
  std::lock_guard<std::mutex> lock(updateMutex_);
  return *continueTokenLimits_;
}

// --- ThrottledRequestState ------------------------------------------------------------------------

ThrottledRequestState::ThrottledRequestState(const std::string& key, int32_t kind, const ThrottleLimits& limits)
    : name_(key), kind_(kind), limits_(limits) {
  // Initialize sets the count to 1, so the request that created the state counts as the first in
  // its window.
  Initialize();
}

void ThrottledRequestState::Initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  count_ = 1;
  windowStart_ = compat::steadyNow();
  // The configured blockDuration is both the starting block and the floor for halving;
  // maxBlockDuration caps the doubling.
  minBlock_ = limits_.blockDuration;
  maxBlock_ = limits_.maxBlockDuration;
  currentBlock_ = limits_.blockDuration;
  ZynLog(kComponent, kLogDebug, nullptr, "New throttle state for %s (kind %d)", name_.c_str(), kind_);
}

int32_t ThrottledRequestState::GetCurrentBlock() {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentBlock_;
}

bool ThrottledRequestState::IsRequestAllowed(uint64_t& waitSeconds) {
  const auto now = compat::steadyNow();
  std::lock_guard<std::mutex> lock(mutex_);
  // Requests are refused from the moment the count reaches the threshold until windowEnd plus the
  // current block.
  const auto windowEnd = windowStart_ + std::chrono::nanoseconds(int64_t{limits_.windowDuration} * kNanosPerSecond);
  const auto blockEnd = windowEnd + std::chrono::nanoseconds(int64_t{currentBlock_} * kNanosPerSecond);

  if (count_ < limits_.thresholdCount) {
    waitSeconds = 0;
    // When a window runs out before the threshold, the next request opens a new window and halves
    // the block, never below minBlock. A 120-second block becomes 60, while a block already at the
    // minimum stays there.
    if ((windowEnd - now).count() <= 0) {
      count_ = 1;
      windowStart_ = now;
      currentBlock_ = std::max(currentBlock_ / 2, minBlock_);
      ZynLog(kComponent, kLogDebug, nullptr, "%s: new window, next block %d s", name_.c_str(), currentBlock_);
      return true;
    }
    // The call that reaches the threshold is still allowed. Refused calls are not counted, so
    // count never exceeds the threshold.
    ++count_;
    if (count_ == limits_.thresholdCount) {
      ZynLog(kComponent, kLogDebug, nullptr, "%s: threshold %d reached", name_.c_str(), count_);
    } else {
      ZynLog(kComponent, kLogDebug, nullptr, "%s: request %d in window", name_.c_str(), count_);
    }
    return true;
  }

  const int64_t left = (blockEnd - now).count();
  // Once the block is over, the request opens a new window and the next block doubles, capped at
  // maxBlock: 30 → 60 → 120. The 64-bit product keeps a large block from wrapping before the cap.
  if (left <= 0) {
    waitSeconds = 0;
    count_ = 1;
    windowStart_ = now;
    currentBlock_ = static_cast<int32_t>(std::min<int64_t>(2 * int64_t{currentBlock_}, maxBlock_));
    ZynLog(kComponent, kLogDebug, nullptr, "%s: block over, next block %d s", name_.c_str(), currentBlock_);
    return true;
  }
  // Rounds up so a caller never waits too little: with 50.3 s left, 50 + 1 = 51.
  waitSeconds = static_cast<uint64_t>(left / kNanosPerSecond) + 1;
  ZynLog(kComponent, kLogDebug, nullptr, "%s: blocked for %llu s more", name_.c_str(),
         static_cast<unsigned long long>(waitSeconds));
  return false;
}

// --- The connector's throttle ---------------------------------------------------------------------

ThrottleLimits KeyrixConnector::GetThrottleLimits(int32_t kind) {
  // Any kind other than the three named ones gets the default limits.
  ThrottlingConfig* config = ThrottlingConfig::GetInstance();
  switch (kind) {
    case kThrottleProfile:
      return config->GetProfileLimits();
    case kThrottleAccessToken:
      return config->GetAccessTokenLimits();
    case kThrottleContinueToken:
      return config->GetContinueTokenLimits();
    default:
      return config->GetDefaultLimits();
  }
}

std::string KeyrixConnector::BuildRequestKey(const std::vector<std::string>& inputs) {
  // A leading '|' comes first and each input is followed by '|', so {"t"} becomes "|t|". The
  // decimal std::hash of that text is the key, so no raw token is stored in the table.
  std::string joined = "|";
  for (const std::string& input : inputs) joined += input + "|";
  return std::to_string(std::hash<std::string>{}(joined));
}

bool KeyrixConnector::CheckThrottleState(const std::string& key, int32_t kind, uint64_t& waitSeconds) {
  // The table mutex stays held while IsRequestAllowed takes the state's own mutex: the table lock
  // always comes first.
  std::lock_guard<std::mutex> lock(States().mutex);
  auto found = States().entries.find(key);
  if (found == States().entries.end() || !found->second) {
    // A missing or null entry is created with the kind's current limits and the request is
    // allowed. The state keeps those limits until the table is cleared, so a later FromJson does
    // not change it.
    States().entries[key] = std::make_shared<ThrottledRequestState>(key, kind, GetThrottleLimits(kind));
    return true;
  }
  return found->second->IsRequestAllowed(waitSeconds);
}

int32_t KeyrixConnector::CheckThrottling(const std::string& key, int32_t kind, uint64_t& waitSeconds) {
  if (CheckThrottleState(key, kind, waitSeconds)) return kKeyrixSuccess;
  ZynLog(kComponent, kLogError, nullptr, "Request refused by the throttle (%d): key %s, kind %d", kKeyrixThrottled,
         key.c_str(), kind);
  return kKeyrixThrottled;
}

void KeyrixConnector::ReportThrottledRequest(int32_t subCategory, int32_t status, const std::string& path) {
  std::lock_guard<std::mutex> lock(Reported().mutex);
  // Only the first throttled request of a sub-category is reported, until ClearReportedThrottles
  // empties the set.
  if (Reported().subCategories.count(subCategory)) return;
  ZynLog(kComponent, kLogError, nullptr, "Reporting throttled %s requests", GetIngestApiName(subCategory).c_str());
  // Reported with HTTP status -1, since no request was sent.
  ReportKeyrixResponse(subCategory, status, -1, "Request Throttled", 14, path, "");
  Reported().subCategories.insert(subCategory);
}

int32_t KeyrixConnector::ApplyThrottleGate(const std::vector<std::string>& inputs, int32_t kind, int32_t subCategory,
                                           const std::string& path, std::string& answer) {
  const std::string key = BuildRequestKey(inputs);
  ZynLog(kComponent, kLogDebug, nullptr, "Throttle key %s", key.c_str());
  uint64_t waitSeconds = 0;
  const int32_t status = CheckThrottling(key, kind, waitSeconds);
  if (status == kKeyrixSuccess) return status;
  ReportThrottledRequest(subCategory, status, path);
  ZynLog(kComponent, kLogError, nullptr, "Request throttled; retry after %llu s",
         static_cast<unsigned long long>(waitSeconds));
  // answer is written only on refusal, and callers return it in place of a service answer.
  answer = BuildRetryAfterJson(waitSeconds);
  return status;
}

std::string KeyrixConnector::BuildRetryAfterJson(uint64_t waitSeconds) {
  Json::Value root(Json::objectValue);
  // A wait of 51 s gives a single member, "Retry-After": 51, in WriteJsonText's format.
  root["Retry-After"] = Json::UInt64(waitSeconds);
  std::string text = WriteJsonText(root);
  ZynLog(kComponent, kLogDebug, nullptr, "Retry-After answer: %s", text.c_str());
  return text;
}

bool KeyrixConnector::ReadRetryAfterHeader(const NameValueList& headers, std::string& answer) {
  const NameValuePair* header = nullptr;
  // Only these two exact spellings match; "RETRY-AFTER", for instance, is not found and the call
  // returns false.
  for (const char* name : {"Retry-After", "retry-after"}) {
    for (const auto& each : headers) {
      if (each.first == name) {
        header = &each;
        break;
      }
    }
    if (header) break;
  }
  if (!header) return false;

  const char* text = header->second.c_str();
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v') ++text;
  // After whitespace the value must start with a digit, so a date form returns false. Digits are
  // read up to the first non-digit ("120abc" gives 120), and an overflowing number returns false.
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long seconds = std::strtoull(text, &end, 10);
  if (errno == ERANGE) return false;

  Json::Value root(Json::objectValue);
  root["Retry-After"] = Json::UInt64(seconds);
  answer = WriteJsonText(root);
  // A logging exception is swallowed so the parsed answer still counts as read.
  try {
    ZynLog(kComponent, kLogError, nullptr, "Service asks to retry later: %s", answer.c_str());
  } catch (...) {
  }
  return true;
}

void KeyrixConnector::ClearThrottleStates() {
  std::lock_guard<std::mutex> lock(States().mutex);
  // Every key starts over on its next request, with the limits in force at that moment.
  States().entries.clear();
}

void KeyrixConnector::ClearReportedThrottles() {
  std::lock_guard<std::mutex> lock(Reported().mutex);
  Reported().subCategories.clear();
}

}  // namespace orvix::zyn
