// The per-instance heartbeat: every reserved.heartbeat.interval milliseconds it sends a meta
// event with the debug statistics gathered since the last one (resetting them) and the CPU and
// memory samples of its sampler, and a last one when stopped.
#pragma once

#include <functional>

#include "telvor/core/profiler/sampler.h"
#include "telvor/core/task/task_engine.h"
#include "telvor/ingest/event/meta_event.h"

namespace telvor {

class DebugStatistics;
class IngestConfigProvider;

class HealthCheck {
 public:
  using Sink = std::function<void(MetaEvent)>;

  // Starts nothing. `probes` are the sampler's readings (the platform's unless a test gives
  // others).
  HealthCheck(IngestConfigProvider& config, DebugStatistics& statistics,
              Sampler::Probes probes = Sampler::platformProbes());
  // Stops the timer before anything its task uses goes.
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // Where heartbeats go; set before start.
  void setSink(Sink next) { sink = std::move(next); }

  // When the heartbeat is enabled: starts the sampler and arms the first check.
  void start();
  // When the heartbeat is enabled: stops sampler and timer, then sends one last heartbeat.
  void stop();

  // One check: sends the heartbeat and arms the next check, also when sending throws.
  void onHealthCheckTimeout();

 private:
  bool enabled() const;
  void scheduleCheck();
  void sendHeartbeat();

  IngestConfigProvider& config;
  DebugStatistics& statistics;
  Sink sink;
  Sampler sampler;
  TaskEngine timer;  // last: stopped first, before anything its task uses goes
};

}  // namespace telvor
