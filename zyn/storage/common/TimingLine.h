// The Debug line of how long a storage operation took, written when the scope ends whatever the
// path: `wording` is a format taking the key (%s) and the elapsed whole microseconds (%lld).
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "compat/platform/clock.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {

class TimingLine {
 public:
  TimingLine(const std::string& module, std::string wording, const std::string& key)
      : module_(module), wording_(std::move(wording)), key_(key), start_(compat::steadyNow()) {}
  ~TimingLine() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(compat::steadyNow() - start_).count();
    ZynLog(module_.c_str(), kLogDebug, nullptr, wording_.c_str(), key_.c_str(), static_cast<long long>(micros));
  }
  TimingLine(const TimingLine&) = delete;
  TimingLine& operator=(const TimingLine&) = delete;

 private:
  const std::string& module_;
  std::string wording_;
  const std::string& key_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace orvix::zyn
