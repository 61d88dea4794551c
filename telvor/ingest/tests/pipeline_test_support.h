// What the pipeline tests share: a session online over a fake host whose requests stay in
// flight until the test answers them, an instance folder held for the configuration, a
// configuration the test may edit before making pipelines, and the debug counts reported.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_test_support.h"
#include "telvor/core/filesystem/storage_paths.h"
#include "telvor/core/tests/http_fake_host.h"
#include "telvor/core/tests/test_support.h"
#include "telvor/core/utils/time_utils.h"
#include "telvor/ingest/main/pipeline.h"
#include "telvor/service/api/telvor.h"
#include "telvor/service/session/session.h"

namespace telvor::test {

namespace stdfs = std::filesystem;

inline constexpr const char* kGuid = "9d2c4b1e-5f7a-4c3d-8e9f-0a1b2c3d4e5f";

inline std::string gunzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

inline std::string eventAt(const std::string& time, int n) {
  return "{\"time\":\"" + time + "\",\"n\":" + std::to_string(n) + "}";
}
inline std::string freshEvent(int n) { return eventAt(utils::nowIso8601Micros(), n); }

// Stays at trace whatever level the session applies.
class TraceLogger : public test::CaptureLogger {
 public:
  explicit TraceLogger(std::shared_ptr<test::Sink> sink) : CaptureLogger(std::move(sink), LogLevel::trace) {}
  void setLevel(int) override {}
};

struct StatsCall {
  PipelineKind kind;
  debug::Action action;
  debug::Reason reason;
  uint64_t count;
  debug::Item item = debug::Item::event;
  bool operator==(const StatsCall&) const = default;
};

// A session online over a fake host (requests stay in flight until the test answers them), an
// instance folder held for the configuration, and a configuration the test may edit before
// making pipelines.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    setLogger(std::make_unique<TraceLogger>(sink));
    EXPECT_EQ(telvor_online(), 0);
    fixture.config.reserved.event.batchSize = 50;
    fixture.config.reserved.event.batchInterval = 3600000;  // no timer fires unless a test asks
    fixture.config.reserved.security.encryptionEnabled = true;
    fixture.config.reserved.security.encryptionPassphrase = "test passphrase";
    fixture.config.setup.ingest.apiKey = "test-api-key";
    instance = StoragePaths::workPath(kGuid, true);
  }
  ~PipelineTest() override {
    instance.reset();
    test::resetSession();
    resetLogger();
  }

  std::unique_ptr<Pipeline> make(PipelineKind kind) {
    if (!fixture.owned) fixture.provider();
    auto pipeline = std::make_unique<Pipeline>(fixture.owned.get(), *instance / kindFolderName(kind), nullptr, "main", kind);
    pipeline->payloadBuilder = [](const std::string& event, bool) { return "{\"data\":" + event + "}"; };
    pipeline->debugStats = [this](const std::string& name, PipelineKind k, debug::Item item, debug::Action action,
                                  debug::Reason reason, uint64_t count) {
      std::lock_guard<std::mutex> lock(statsMutex);
      EXPECT_EQ(name, "0");
      stats.push_back({k, action, reason, count, item});
    };
    return pipeline;
  }
  std::vector<StatsCall> statsCalls() {
    std::lock_guard<std::mutex> lock(statsMutex);
    return stats;
  }
  bool logged(const std::string& text, LogLevel level) { return sink->has(text, level); }
  // Number of log messages holding the text.
  size_t count(const std::string& text) {
    size_t n = 0;
    for (const Record& r : sink->records()) n += r.message.find(text) != std::string::npos;
    return n;
  }
  bool waitLogged(const std::string& text, size_t n = 1) {
    return waitUntil([&] { return count(text) >= n; });
  }

  // The n-th request the host was sent (from 1), once it has been.
  FakeHost::Sent sent(size_t n) {
    EXPECT_TRUE(waitUntil([&] { return host.sent().size() >= n; })) << "request " << n << " never sent";
    const std::vector<FakeHost::Sent> all = host.sent();
    return n <= all.size() ? all[n - 1] : FakeHost::Sent{};
  }
  // The uncompressed body of the n-th request.
  std::string bodyOf(size_t n) {
    host.pullBody(sent(n).context);
    return gunzip(host.pulledBody);
  }
  // Number of events in a batch body.
  static size_t eventsIn(const std::string& body) {
    size_t n = 0;
    for (size_t at = body.find("{\"data\":"); at != std::string::npos; at = body.find("{\"data\":", at + 1)) ++n;
    return n;
  }
  // Answers the n-th request with the status, body and headers.
  void answer(size_t n, uint32_t status, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    void* context = sent(n).context;
    ASSERT_NE(context, nullptr);
    host.status = status;
    host.responseBody = std::move(body);
    host.responseHeaders = std::move(headers);
    host.answer(context);
  }
  // Ends the n-th request with a transfer error of the host.
  void fail(size_t n, uint32_t code) {
    void* context = sent(n).context;
    ASSERT_NE(context, nullptr);
    telvor_http_onComplete(host.session(), code, "transfer failed", context);
  }

  static void setRetryIntervals(std::vector<uint64_t> intervals) {
    service::config::session::Config c = Session::instance().configProvider().get();
    c.reserved.error.retryInterval = std::move(intervals);
    Session::instance().configProvider().updateConfig(std::move(c));
  }

  test::ScopedHome home;
  test::FakeHost host;
  std::shared_ptr<test::Sink> sink = std::make_shared<test::Sink>();
  test::ConfigFixture fixture;
  std::unique_ptr<LockedPath> instance;
  std::mutex statsMutex;
  std::vector<StatsCall> stats;
};

}  // namespace telvor::test
