// The adaptive number of active download threads: samples the bytes received, keeps moving
// averages and, once the measurements are steady, compares the speed with the one at the last
// decision to add a thread, remove one or hold (DAMP, NOP, EXCITE and two probing states).
#pragma once

#include <cstdint>
#include <string>

namespace zure {

struct AdaptiveStatistics;

// AdaptiveThreadCount states.
enum AdaptiveState : int32_t {
  ADAPTIVE_DAMP = 0,
  ADAPTIVE_NOP = 1,
  ADAPTIVE_EXCITE = 2,
  ADAPTIVE_PROBE_EXCITE = 3,
  ADAPTIVE_PROBE_DAMP = 4,
};

// Segments waiting for the serializer beyond which every decision removes a thread.
inline constexpr int32_t kMaxWaitingWrites = 500;

// The name of an adaptive state in the statistics event ("NOP" for unknown values).
const char* adaptiveStateName(int32_t state);

// What the adaptive step reads and changes; the file download manager implements it.
class AdaptiveTarget {
 public:
  virtual int32_t activeThreadCount() = 0;
  // The most threads that may be active (threadCount).
  virtual int32_t allowedThreadCount() = 0;
  // Whether the input asked for an adaptive thread count.
  virtual bool adaptiveThreadCount() = 0;
  // Jobs waiting in the serialization queue.
  virtual int32_t waitingWrites() = 0;
  virtual uint64_t bytesReceived() = 0;
  virtual void activateNextThread() = 0;
  virtual void deactivateLastThread() = 0;
  // Sends event kind 11.
  virtual void reportAdaptiveStatistics(AdaptiveStatistics& statistics) = 0;

 protected:
  ~AdaptiveTarget() = default;
};

class AdaptiveThreadCount {
 public:
  explicit AdaptiveThreadCount(AdaptiveTarget& target) : target_(target) {}

  // One adaptive step: a sample, the statistics event and, when enough steps have passed since
  // the last change, a decision that may activate or deactivate one thread.
  void adjustThreadCount();

  int32_t state() const { return state_; }
  int32_t stabilityCount() const { return stabilityCount_; }
  uint64_t meanSpeed() const { return meanSpeed_; }
  uint64_t variance() const { return variance_; }
  uint64_t referenceSpeed() const { return referenceSpeed_; }
  bool decided() const { return decided_; }
  const std::string& divergence() const { return divergence_; }

 private:
  enum Result { RESULT_NONE, RESULT_MORE, RESULT_FEWER, RESULT_NO_DECISION };

  void sample();
  Result decide();

  AdaptiveTarget& target_;
  uint64_t stepCounter_ = 0;
  int32_t state_ = ADAPTIVE_EXCITE;
  int32_t ringIndex_ = 7;
  int32_t sampleCount_ = 0;
  int32_t reportedState_ = ADAPTIVE_NOP;
  int32_t reportedHold_ = ADAPTIVE_NOP;
  int32_t writeQueueState_ = ADAPTIVE_NOP;
  int64_t lastSampleTime_ = 0;
  uint64_t speedRing_[8] = {};
  uint64_t meanRing_[8] = {};
  std::string divergence_;
  bool decided_ = false;
  uint64_t lastSampleBytes_ = 0;
  uint64_t speedSum_ = 0;
  uint64_t meanSpeed_ = 0;
  uint64_t meanSum_ = 0;
  uint64_t meanSquareSum_ = 0;
  uint64_t meanOfMeans_ = 0;
  uint64_t meanOfSquares_ = 0;
  uint64_t variance_ = 0;
  uint64_t referenceSpeed_ = 0;
  int32_t stabilityCount_ = 0;
  int32_t lastProbe_ = ADAPTIVE_PROBE_EXCITE;
};

}  // namespace zure
