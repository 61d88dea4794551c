/*
 * Runs the per-instance heartbeat. start arms a timer task that calls onHealthCheckTimeout, which
 * sends one heartbeat and re-arms itself through scheduleCheck, so the checks form a chain with no
 * fixed repeat. Each heartbeat drains the shared DebugStatistics, takes the sampler's snapshot and
 * hands the resulting meta event to the sink. The enabled flag and the interval are read from the
 * configuration at each use.
 */
#include "telvor/ingest/event/health_check.h"

#include <chrono>
#include <utility>

#include "telvor/core/logging/log.h"
#include "telvor/core/logging/log_scope.h"
#include "telvor/core/task/timer.h"
#include "telvor/core/transfer/scope_exit.h"
#include "telvor/ingest/event/debug_statistics.h"
#include "telvor/ingest/main/ingest_config_provider.h"

namespace telvor {
namespace {

constexpr const char* kModule = "healthcheck";

using Profiler = IngestConfigProvider::Config::Reserved::Profiler;

uint64_t profilerSetting(IngestConfigProvider& config, uint64_t Profiler::*field) {
  // The pointer to member selects which profiler field is read, so one helper serves all four
  // sampler settings.
  return config.read([field](const IngestConfigProvider::Config& c) { return c.reserved.profiler.*field; });
}

}  // namespace

HealthCheck::HealthCheck(IngestConfigProvider& config, DebugStatistics& statistics, Sampler::Probes probes)
    : config(config),
      statistics(statistics),
      sampler(static_cast<int64_t>(profilerSetting(config, &Profiler::cpuSampleInterval)),
              profilerSetting(config, &Profiler::cpuSampleCount),
              static_cast<int64_t>(profilerSetting(config, &Profiler::memorySampleInterval)),
              profilerSetting(config, &Profiler::memorySampleCount), std::move(probes)) {
  TELVOR_LOG(always, kModule, "Initializing healthcheck");
}

HealthCheck::~HealthCheck() { timer.stop(); }

bool HealthCheck::enabled() const {
  return config.read([](const IngestConfigProvider::Config& c) { return c.reserved.heartbeat.enabled; });
}

void HealthCheck::start() {
  // The flag is read anew on each call, for start as well as for stop.
  if (!enabled()) return;
  sampler.start();
  timer.start();
  scheduleCheck();
}

void HealthCheck::stop() {
  if (!enabled()) return;
  sampler.stop();
  timer.stop();
  // The counts gathered since the last heartbeat are reported once more.
  sendHeartbeat();
}

void HealthCheck::scheduleCheck() {
  // Read at each arming, so a configuration update changes the next period.
  const uint64_t interval =
      config.read([](const IngestConfigProvider::Config& c) { return c.reserved.heartbeat.interval; });
  timer.schedule<Timer>(std::chrono::milliseconds(interval), [this] {
    TELVOR_LOG_SCOPE(scope, trace, kModule);
    scope << "timer fire";
    scope.begin();
    onHealthCheckTimeout();
  });
}

void HealthCheck::onHealthCheckTimeout() {
  LogScope scope(kModule, static_cast<int>(LogLevel::trace), "onHealthCheckTimeout", __FILE__, __LINE__);
  scope << "health check timeout";
  scope.begin();
  // The next check is armed however this one ends, so one failing heartbeat stops none after it.
  transfer::ScopeExit next([this] {
    try {
      scheduleCheck();
    } catch (...) {
    }
  });
  sendHeartbeat();
}

void HealthCheck::sendHeartbeat() {
  // takeAndReset empties the shared counts, so each count goes into one heartbeat only; the
  // snapshot keeps the original name, so its own namespace is still written as "primary".
  const DebugStatistics snapshot(statistics.name(), statistics.takeAndReset());
  const Sampler::Snapshot samples = sampler.snapshot();
  // With no sink set, the counts taken above are dropped rather than returned to the statistics.
  if (sink) sink(makeHeartbeatEvent(snapshot, samples));
}

}  // namespace telvor
