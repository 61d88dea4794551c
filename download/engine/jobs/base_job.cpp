/*
 * Provides lock-free state changes. Each method retries a compare-exchange, which reloads the
 * current value on failure, until the state chosen from the latest value is stored, so a
 * concurrent change by the worker is not lost.
 */
#include "download/engine/jobs/base_job.h"

#include "download/engine/log/engine_log.h"

namespace zure {
namespace {

bool isStoppedOrStopping(int32_t state) {
  return state == STOPPING_STATE || state == STOPPED_STATE || state == COMPLETED_STATE;
}

}  // namespace

bool BaseJob::pauseJob() {
  int32_t state = jobState_.load();
  for (;;) {
    if (isStoppedOrStopping(state)) {
      engineLog(zuvu::LOG_LEVEL_INFO, "BaseJob::pauseJob: job is either stopped or getting stopped");
      return false;
    }
    // Only a running job is asked to pause; any other state outside the stopped ones becomes IDLE.
    const int32_t next = state == RUNNING_STATE ? PAUSING_STATE : IDLE_STATE;
    if (jobState_.compare_exchange_weak(state, next)) return true;
  }
}

bool BaseJob::resumeJob() {
  int32_t state = jobState_.load();
  for (;;) {
    if (isStoppedOrStopping(state)) {
      engineLog(zuvu::LOG_LEVEL_INFO, "BaseJob::resumeJob : job is either stopped or getting stopped");
      return false;
    }
    if (jobState_.compare_exchange_weak(state, RUNNING_STATE)) return true;
  }
}

bool BaseJob::stopJob() {
  int32_t state = jobState_.load();
  for (;;) {
    // A finished job settles on STOPPED; any other state becomes STOPPING.
    const int32_t next = (state == STOPPED_STATE || state == COMPLETED_STATE) ? STOPPED_STATE : STOPPING_STATE;
    if (jobState_.compare_exchange_weak(state, next)) return true;
  }
}

}  // namespace zure
