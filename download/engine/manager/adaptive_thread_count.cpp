/*
 * Implements one adaptive step. sample turns the change in received bytes into a speed in
 * thousands of bytes per second and averages it over the last eight samples. It then averages
 * those means and computes their variance. decide runs only after enough steps since the last
 * change: it damps at once when the serialization queue is long. Otherwise it waits for a low
 * variance and compares the mean speed with the speed at the last decision, moving between the
 * DAMP, NOP, EXCITE and probing states. adjustThreadCount applies the result through the
 * AdaptiveTarget.
 */
#include "download/engine/manager/adaptive_thread_count.h"

#include <chrono>

#include "compat/platform/clock.h"
#include "download/engine/log/engine_log.h"
#include "download/engine/records/download_events.h"

namespace zure {
namespace {

// Matches the eight-slot rings in the header; ringIndex_ starts at 7, so the first sample lands in
// slot 0.
constexpr int32_t kRingSize = 8;
// The means must have a standard deviation within a tenth of their mean before a decision: a mean
// of means of 5000 allows a variance up to 500 * 500 = 250000.
constexpr double kSteadyShare = 0.1;
constexpr double kTolerance = 0.1;
// In the probing states, a change of 5% already counts as divergent, instead of 10%.
constexpr double kProbeTolerance = 0.05;
// Consecutive equal readings in NOP needed before a probe starts.
constexpr int32_t kProbeAfterEqualSteps = 2;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(compat::clock().wallNow().time_since_epoch()).count();
}

}  // namespace

const char* adaptiveStateName(int32_t state) {
  switch (state) {
    case ADAPTIVE_DAMP:
      return "DAMP";
    case ADAPTIVE_EXCITE:
      return "EXCITE";
    case ADAPTIVE_PROBE_EXCITE:
      return "PROBE_EXCITE";
    case ADAPTIVE_PROBE_DAMP:
      return "PROBE_DAMP";
    default:
      return "NOP";
  }
}

void AdaptiveThreadCount::sample() {
  ringIndex_ = (ringIndex_ + 1) % kRingSize;
  if (sampleCount_ < kRingSize) ++sampleCount_;
  const int64_t now = nowSeconds();
  const uint64_t bytes = target_.bytesReceived();
  uint64_t speed = 0;
  // The first sample only records time and bytes, so its speed is 0. A sample in the same second
  // as the last also adds 0 and keeps the old baseline.
  if (lastSampleTime_ == 0) {
    lastSampleTime_ = now;
    lastSampleBytes_ = bytes;
  } else if (now != lastSampleTime_) {
    // For example, 6000000 more bytes over 2 seconds gives 6000000 / 2 / 1000 = 3000.
    speed = (bytes - lastSampleBytes_) / static_cast<uint64_t>(now - lastSampleTime_) / 1000;
    lastSampleTime_ = now;
    lastSampleBytes_ = bytes;
  }
  const auto count = static_cast<uint64_t>(sampleCount_);
  // Running sum: the value leaving the ring is subtracted before the new one is added, so
  // speedSum_ stays the sum of the last sampleCount_ speeds; until eight samples exist, the unused
  // slots hold 0.
  speedSum_ = speedSum_ - speedRing_[ringIndex_] + speed;
  speedRing_[ringIndex_] = speed;
  meanSpeed_ = speedSum_ / count;

  const uint64_t old = meanRing_[ringIndex_];
  meanSum_ = meanSum_ - old + meanSpeed_;
  meanSquareSum_ = meanSquareSum_ - old * old + meanSpeed_ * meanSpeed_;
  meanRing_[ringIndex_] = meanSpeed_;
  meanOfMeans_ = meanSum_ / count;
  meanOfSquares_ = meanSquareSum_ / count;
  // Variance of the recent means as mean of squares minus square of mean, in unsigned integers
  // with truncating divisions.
  variance_ = meanOfSquares_ - meanOfMeans_ * meanOfMeans_;
}

AdaptiveThreadCount::Result AdaptiveThreadCount::decide() {
  decided_ = false;
  reportedHold_ = ADAPTIVE_NOP;
  const int32_t waiting = target_.waitingWrites();
  writeQueueState_ = waiting <= kMaxWaitingWrites ? ADAPTIVE_NOP : ADAPTIVE_DAMP;
  Result result = RESULT_NONE;
  // More than 500 waiting writes removes a thread whatever the variance or speed.
  if (waiting > kMaxWaitingWrites) {
    state_ = ADAPTIVE_DAMP;
    result = RESULT_FEWER;
  } else {
    const auto steady = static_cast<uint64_t>(static_cast<double>(meanOfMeans_) * kSteadyShare);
    // Too noisy to judge: decided_ and referenceSpeed_ stay unchanged, and adjustThreadCount keeps
    // its step counter, so the next step tries to decide again.
    if (variance_ > steady * steady) return RESULT_NO_DECISION;
    const bool probing = state_ == ADAPTIVE_PROBE_EXCITE || state_ == ADAPTIVE_PROBE_DAMP;
    const auto tolerance =
        static_cast<uint64_t>(static_cast<double>(referenceSpeed_) * (probing ? kProbeTolerance : kTolerance));
    const uint64_t speed = meanSpeed_;
    // With a reference of 4000 outside probing, the tolerance is 400: a mean above 4400 is a
    // positive divergence, below 3600 a negative one, anything between is equal.
    if (speed > referenceSpeed_ + tolerance) {
      divergence_ = "Positive Divergence";
      stabilityCount_ = 0;
      switch (state_) {
        case ADAPTIVE_NOP:
        case ADAPTIVE_EXCITE:
        case ADAPTIVE_PROBE_EXCITE:
          state_ = ADAPTIVE_EXCITE;
          result = RESULT_MORE;
          break;
        // A rise while damping keeps damping.
        default:  // DAMP and PROBE_DAMP
          state_ = ADAPTIVE_DAMP;
          result = RESULT_FEWER;
          break;
      }
    } else if (speed + tolerance < referenceSpeed_) {
      divergence_ = "negative Divergence";
      stabilityCount_ = 0;
      switch (state_) {
        case ADAPTIVE_DAMP:
          state_ = ADAPTIVE_EXCITE;
          result = RESULT_MORE;
          break;
        case ADAPTIVE_NOP:
        case ADAPTIVE_EXCITE:
          state_ = ADAPTIVE_DAMP;
          result = RESULT_FEWER;
          break;
        // A drop after a probe that added a thread removes one and returns to NOP.
        case ADAPTIVE_PROBE_EXCITE:
          state_ = ADAPTIVE_NOP;
          result = RESULT_FEWER;
          break;
        default:  // PROBE_DAMP: the removed thread was needed
          state_ = ADAPTIVE_NOP;
          result = RESULT_MORE;
          break;
      }
    } else {
      divergence_ = "Equal Divergence";
      // Only consecutive equal readings in NOP count toward a probe; any other state resets the
      // count, as does any divergence.
      if (state_ == ADAPTIVE_NOP) {
        ++stabilityCount_;
        engineLog(zuvu::LOG_LEVEL_TRACE, "the stability count is %d", stabilityCount_);
      } else {
        stabilityCount_ = 0;
      }
      switch (state_) {
        case ADAPTIVE_DAMP:
          result = RESULT_FEWER;
          break;
        case ADAPTIVE_NOP:
          if (stabilityCount_ < kProbeAfterEqualSteps) {
            result = RESULT_NONE;
          } else if (lastProbe_ == ADAPTIVE_PROBE_EXCITE) {
            state_ = ADAPTIVE_PROBE_DAMP;
            lastProbe_ = ADAPTIVE_PROBE_DAMP;
            engineLog(zuvu::LOG_LEVEL_TRACE, "probe damping the system - %d", stabilityCount_);
            stabilityCount_ = 0;
            result = RESULT_FEWER;
          } else {
            state_ = ADAPTIVE_PROBE_EXCITE;
            lastProbe_ = ADAPTIVE_PROBE_EXCITE;
            engineLog(zuvu::LOG_LEVEL_TRACE, "probe exciting the system - %d", stabilityCount_);
            stabilityCount_ = 0;
            result = RESULT_MORE;
          }
          break;
        case ADAPTIVE_EXCITE:
          state_ = ADAPTIVE_NOP;
          result = RESULT_NONE;
          break;
        // A probe that added a thread without any speed change removes one again.
        case ADAPTIVE_PROBE_EXCITE:
          state_ = ADAPTIVE_NOP;
          result = RESULT_FEWER;
          break;
        default:  // PROBE_DAMP
          state_ = ADAPTIVE_DAMP;
          result = RESULT_FEWER;
          break;
      }
    }
  }
  decided_ = true;
  // Every decision, RESULT_NONE included, moves the reference to the current mean, so the next
  // comparison is against this step's speed.
  referenceSpeed_ = meanSpeed_;
  reportedState_ = state_;
  return result;
}

void AdaptiveThreadCount::adjustThreadCount() {
  const int32_t active = target_.activeThreadCount();
  ++stepCounter_;
  sample();
  AdaptiveStatistics statistics;
  statistics.meanSpeed = static_cast<int64_t>(meanSpeed_);
  statistics.referenceSpeed = static_cast<int64_t>(referenceSpeed_);
  statistics.variance = static_cast<int64_t>(variance_);
  statistics.stateName = adaptiveStateName(reportedState_);
  statistics.constantStateName = adaptiveStateName(reportedHold_);
  statistics.writeQueueCheck = adaptiveStateName(writeQueueState_);
  statistics.divergence = divergence_;
  statistics.decisionTaken = decided_;
  target_.reportAdaptiveStatistics(statistics);

  // The gap between decisions grows with the active count: with 8 active, more than 8 / 4 + 4 = 6
  // steps must pass. Sampling and the statistics event happen on every step regardless.
  if (!target_.adaptiveThreadCount() || stepCounter_ <= static_cast<uint64_t>(active / 4 + 4)) return;
  const Result result = decide();
  if (result == RESULT_NO_DECISION) return;
  stepCounter_ = 0;
  if (result == RESULT_MORE) {
    if (active < target_.allowedThreadCount()) {
      engineLog(zuvu::LOG_LEVEL_INFO, "incrementing the thread. now the active thread count is %d", active + 1);
      target_.activateNextThread();
    } else {
      // Already at the allowed count, no thread can be added, so the state falls back to NOP.
      state_ = ADAPTIVE_NOP;
    }
  } else if (result == RESULT_FEWER) {
    if (active >= 2) {
      engineLog(zuvu::LOG_LEVEL_INFO, "decrementing the thread count. now the active thread count is %d", active - 1);
      target_.deactivateLastThread();
    } else {
      // A single active thread is never removed; the state falls back to NOP instead.
      state_ = ADAPTIVE_NOP;
    }
  }
}

}  // namespace zure
