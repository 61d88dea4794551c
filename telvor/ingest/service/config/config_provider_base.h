// What the ingest and the session configuration providers share: the current configuration
// behind a mutex, and the chain of one-shot timers that refreshes it. Each firing fetches the
// next configuration, adopts it whole, calls the update function and arms the next timer after
// the adopted configuration's reserved.config.ttl; a firing that throws ends the chain and
// keeps the configuration it had. Nothing is armed until the owner calls scheduleNextUpdate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "telvor/core/logging/log.h"
#include "telvor/core/task/task_engine.h"
#include "telvor/core/task/timer.h"

namespace telvor {

template <class Config>
class ConfigProviderBase {
 public:
  using UpdateFunction = std::function<void()>;

  ConfigProviderBase(const ConfigProviderBase&) = delete;
  ConfigProviderBase& operator=(const ConfigProviderBase&) = delete;

  // Answers `read`(configuration) under the mutex; `read` copies values out and calls nothing.
  template <class Read>
  auto read(Read&& reader) const {
    std::lock_guard<std::mutex> lock(mutex);
    return reader(config);
  }
  // A copy of the whole configuration.
  Config get() const {
    return read([](const Config& c) { return c; });
  }

  // Fetches the next configuration and adopts it; a failing fetch throws and adopts nothing.
  void refresh() {
    updateConfig(fetch());
    adopted();
  }

  // Adopts `next` whole; the update function is not called.
  void updateConfig(Config&& next) {
    TELVOR_SLOG(trace, module, updateText);
    std::lock_guard<std::mutex> lock(mutex);
    config = std::move(next);
  }

  // Arms one refresh after the configuration's reserved.config.ttl (nothing when the timer's
  // engine is stopped).
  void scheduleNextUpdate() {
    const uint64_t ttl = read([](const Config& c) { return c.reserved.config.ttl; });
    TELVOR_SLOG(trace, module, scheduleText << " after " << ttl << " ms");
    timer.template schedule<Timer>(std::chrono::milliseconds(ttl), [this] { onTimer(); });
  }

  // The engine of the refresh timers; stopping it makes a pending refresh do nothing.
  TaskEngine& taskEngine() { return timer; }

 protected:
  // `updateText` and `scheduleText` are the trace lines of an adoption and of an arming.
  ConfigProviderBase(const char* module, std::string updateText, std::string scheduleText, Config initial,
                     UpdateFunction update)
      : module(module),
        updateText(std::move(updateText)),
        scheduleText(std::move(scheduleText)),
        config(std::move(initial)),
        update(std::move(update)) {}
  // Owners stop the timer first, in their own destructor (stopTimer), since a firing calls
  // their fetch.
  virtual ~ConfigProviderBase() = default;

  void stopTimer() { timer.stop(); }

  // The next configuration.
  virtual Config fetch() = 0;
  // Runs after each adoption by refresh.
  virtual void adopted() {}

  const char* const module;

 private:
  void onTimer() {
    refresh();
    if (update) update();
    scheduleNextUpdate();
  }

  const std::string updateText;
  const std::string scheduleText;
  mutable std::mutex mutex;
  Config config;
  UpdateFunction update;
  TaskEngine timer;
};

}  // namespace telvor
