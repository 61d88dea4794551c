// The common part of the engine's jobs: an id (the segment index) and a state that the control
// thread writes while a worker thread runs the job.
#pragma once

#include <atomic>
#include <cstdint>

namespace zure {

// BaseJob::jobState values.
enum JobState : int32_t {
  PAUSING_STATE = 0,    // pause requested while running; the job stops at its next check
  IDLE_STATE = 1,       // created, or paused while not running
  STOPPING_STATE = 2,   // stop or terminate requested
  STOPPED_STATE = 3,    // a run ended without completing its data
  RUNNING_STATE = 4,    // running, or resumed
  COMPLETED_STATE = 5,  // the run completed its data
  ERROR_STATE = 7,      // failed with an error that a retry cannot mend
  PAUSED_STATE = 8,     // the server asked to wait
};

// Results of BaseJob::execute.
enum JobOutcome : int32_t {
  JOB_DONE = 0,       // the worker deletes the job
  JOB_FAILED = 1,     // reset and queued again, unless in ERROR_STATE
  JOB_PAUSED = 2,     // queued again at the front
  JOB_CANCELLED = 3,  // queued again at the front
};

class BaseJob {
 public:
  explicit BaseJob(int32_t jobId) : jobId_(jobId) {}
  virtual ~BaseJob() = default;
  BaseJob(const BaseJob&) = delete;
  BaseJob& operator=(const BaseJob&) = delete;

  // Runs the job on worker thread `threadIndex`; returns a JobOutcome.
  virtual int32_t execute(int32_t threadIndex) = 0;
  // Asks a running job to pause; false (after a log line) for a stopped or completed job.
  virtual bool pauseJob();
  // Marks the job running again; false (after a log line) for a stopped or completed job.
  virtual bool resumeJob();
  // Asks the job to stop; a stopped or completed job stays stopped. Always true.
  virtual bool stopJob();
  // Interrupts a run at once. Always true.
  virtual bool terminateJob() = 0;
  // Makes the next run start from the beginning. Always true.
  virtual bool resetJob() = 0;

  int32_t jobId() const { return jobId_; }
  int32_t jobState() const { return jobState_.load(); }
  void setJobState(int32_t state) { jobState_.store(state); }

 protected:
  int32_t jobId_;
  std::atomic<int32_t> jobState_{IDLE_STATE};
};

}  // namespace zure
