// What the ingest instance tests share: the session over a fake host, with a stand-in in front
// of it that answers the ingest configuration, the consent decision and the network state as
// the test sets them; a capture log; the host's error-callback codes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_test_support.h"
#include "pipeline_test_support.h"
#include "telvor/ingest/main/ingest_instance_impl.h"
#include "telvor/ingest/main/pipeline.h"
#include "telvor/ingest/session/session_access.h"
#include "telvor/service/session/session.h"

namespace telvor::test {

// Forwards to the session, except for what the test decides.
class TestSession final : public SessionAccess {
 public:
  explicit TestSession(Session& session) : session(session) {}

  std::string getSessionGuid() override { return session.getSessionGuid(); }
  AttributeMap getSessionAttributes() override {
    std::lock_guard<std::mutex> lock(mutex);
    return sessionAttributes.empty() ? session.getSessionAttributes() : sessionAttributes;
  }
  void setSharedCommonAttributes(AttributeMap a) override { session.setSharedCommonAttributes(std::move(a)); }
  AttributeMap getSharedCommonAttributes() override { return session.getSharedCommonAttributes(); }
  AttributeMap makeCommonAttributes(const std::string& data) override { return session.makeCommonAttributes(data); }
  service::config::ingest::Config getIngestConfig(const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    return config;
  }
  void setIdentityEnvironment(Environment e) override { session.setIdentityEnvironment(e); }
  int authConsentState(Consent consent) override {
    const int forced = authState.load();
    return forced < 0 ? session.authConsentState(consent) : forced;
  }
  State onlinePipelineState() override { return online ? State::On : State::SaveOnly; }
  State allowedPipelineState() override { return State::On; }
  std::shared_ptr<transfer::TransferEngine> getTransferEngine() override { return session.getTransferEngine(); }
  std::vector<uint64_t> retryIntervals() override { return session.retryIntervals(); }

  void setConfig(service::config::ingest::Config next) {
    std::lock_guard<std::mutex> lock(mutex);
    config = std::move(next);
  }

  void setSessionAttributes(AttributeMap attributes) {
    std::lock_guard<std::mutex> lock(mutex);
    sessionAttributes = std::move(attributes);
  }

  std::atomic<int> authState{-1};  // -1: the session decides
  std::atomic<bool> online{false};

 private:
  Session& session;
  std::mutex mutex;
  service::config::ingest::Config config = service::config::ingest::defaultConfig();
  AttributeMap sessionAttributes;  // the session's own when empty
};

// Codes the host's error callback received.
inline std::mutex gReportedMutex;
inline std::vector<int> gReported;
inline void recordReported(int code) {
  std::lock_guard<std::mutex> lock(gReportedMutex);
  gReported.push_back(code);
}
inline std::vector<int> reported() {
  std::lock_guard<std::mutex> lock(gReportedMutex);
  return gReported;
}

class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest() {
    setLogger(std::make_unique<TraceLogger>(sink));
    {
      std::lock_guard<std::mutex> lock(gReportedMutex);
      gReported.clear();
    }
    front = std::make_unique<TestSession>(Session::instance());
    config.reserved.event.batchInterval = 3600000;  // no batch timer fires unless a test asks
    config.setup.ingest.apiKey = "test-api-key";
    front->setConfig(config);
    setSessionAccess(front.get());
  }
  ~InstanceTest() override {
    instance.reset();
    setSessionAccess(&Session::instance());
    front.reset();
    resetSession();
    resetLogger();
  }

  void applyConfig() { front->setConfig(config); }
  // The session online (so that the transfer engine posts) and anon allowed On.
  void goOnline() {
    EXPECT_EQ(telvor_online(), 0);
    front->online = true;
  }
  void start(const std::string& commonData = "{}") {
    applyConfig();
    instance = std::make_shared<IngestInstanceImpl>(kGuid, commonData, &recordReported);
  }
  Pipeline& line(PipelineKind kind) { return instance->pipeline(kind); }
  // Waits until every task queued on the instance so far has run (a flush with a callback
  // runs behind them).
  void settle() {
    std::atomic<bool> done{false};
    instance->flush([](telvor_ingest_handle, int, void* c) { static_cast<std::atomic<bool>*>(c)->store(true); },
                    &done);
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  }
  uint64_t statOf(const std::string& ns, PipelineKind kind, debug::Item item, debug::Action action,
                  debug::Reason reason) {
    auto counts = instance->statistics().copy();
    return counts[ns][static_cast<int32_t>(kind)][static_cast<int32_t>(item)][static_cast<int32_t>(action)]
                 [static_cast<int32_t>(reason)];
  }
  size_t count(const std::string& text) {
    size_t n = 0;
    for (const Record& r : sink->records()) n += r.message.find(text) != std::string::npos;
    return n;
  }
  bool logged(const std::string& text, LogLevel level) { return sink->has(text, level); }

  ScopedHome home;
  FakeHost host;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  service::config::ingest::Config config = service::config::ingest::defaultConfig();
  std::unique_ptr<TestSession> front;
  std::shared_ptr<IngestInstanceImpl> instance;
};

}  // namespace telvor::test
