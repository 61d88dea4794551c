// A fixture for the telemetry tests: the SDK's roots and log journal (StorageTest), a wall clock
// fixed in a known time zone with a steady clock the test moves, the telemetry's entry points
// installed, a fixed machine identity, and the local services program as the ingest service.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/services/services_launcher.h"
#include "zyn/identity/keyrix/NetworkEvents.h"
#include "zyn/ingest/IngestHooks.h"
#include "zyn/ingest/ZynIngestEvent.h"
#include "zyn/ingest/ZynIngestManager.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/services/IngestService.h"
#include "zyn/platform/tests/SdkTestSupport.h"
#include "zyn/storage/tests/StorageRouterTestSupport.h"
#include "zyn/storage/tests/StorageTestSupport.h"

namespace orvix::zyn::test {

inline internal::IngestDeviceFacts TestMachine() {
  internal::IngestDeviceFacts facts;
  facts.primaryId = "device-1";
  facts.umiVersion = "u01";
  facts.umiIdList = "device-1,device-2";
  return facts;
}

inline Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  Json::parseFromStream(builder, in, &root, &errors);
  return root;
}

class IngestTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // The hooks keep a recorder that is in place: the storage fixture's give way to them.
    SetStorageEventSink(nullptr);
    SetStorageItemEventSink(nullptr);
    internal::InstallIngestHooks();
    internal::ZynIngestEventCountMonitor::GetInstance().Clear();
    internal::SetIngestDeviceFactsReader([] { return TestMachine(); });
  }
  void TearDown() override {
    internal::ShutdownIngestService();
    internal::SetIngestDeviceFactsReader(nullptr);
    SetIngestServiceHooks({});
    SetNetworkSuccessCounter(nullptr);
    SetNetworkEventSink(nullptr);
    SetKeychainEventSink(nullptr);
    base_.reset();
    services_.stop();
    StorageTest::TearDown();
  }

  // The SDK configuration (development), its services at `url`.
  void Configure(const std::string& url) {
    base_.emplace("ZYN_SERVICE_BASE_URL", url);
    ZynLibFactory::GetInstance()->SetAppConfig(std::make_unique<SdkConfigContext>(
        "cid", "secret", "openid,profile", "AppA", "2.5", "1.0.0", "MAC", "14.2.1", 1));
  }
  // The services program as the ingest service, and the telemetry service running against it.
  void StartService() {
    ASSERT_TRUE(services_.start());
    Configure(services_.url());
    StartIngestOnly();
  }
  void StartIngestOnly() {
    internal::InitIngestService();
    ASSERT_TRUE(Eventually([] { return internal::IsIngestServiceRunning(); }));
    AwaitSenderWaits(1);  // the sender idles
    AwaitMonitorWaits(1);
  }
  internal::ZynIngestManager* Manager() { return internal::ZynIngestManager::GetInstance(); }
  // Waits until the sender has begun its `count`-th wait: everything before it has been handled.
  void AwaitSenderWaits(uint64_t count) {
    ASSERT_TRUE(Eventually([&] { return Manager()->SenderWaitCount() >= count; })) << count;
  }
  void AwaitMonitorWaits(uint64_t count) {
    ASSERT_TRUE(Eventually([&] { return Manager()->MonitorWaitCount() >= count; })) << count;
  }
  void MoveClock(std::chrono::seconds by) { clock_.advance(by); }

  // The batches posted so far, each as its list of events.
  std::vector<Json::Value> Batches() const {
    std::vector<Json::Value> out;
    for (const auto& request : services_.requestsTo(services_launch::kIngestPath))
      out.push_back(ParseJson(request.body)["events"]);
    return out;
  }
  std::vector<Json::Value> AwaitBatches(size_t count) const {
    std::vector<Json::Value> batches;
    Eventually([&] {
      batches = Batches();
      return batches.size() >= count;
    });
    return batches;
  }
  // The log journal, read and emptied under the SDK logging lock: the tasks write meanwhile.
  std::vector<LogRecord> Records() const {
    std::lock_guard<std::mutex> lock(ZynLoggingLock());
    return journal_->records;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(ZynLoggingLock());
    journal_->records.clear();
  }
  // Moves the clock a partial-batch wait at a time until `count` batches were posted (a few tries:
  // a move may come before the sender has noted the start of its wait).
  std::vector<Json::Value> MoveUntilBatches(size_t count) {
    std::vector<Json::Value> batches = Batches();
    for (int i = 0; i < 5 && batches.size() < count; ++i) {
      MoveClock(std::chrono::seconds(300));
      for (int j = 0; j < 100 && (batches = Batches()).size() < count; ++j)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return batches;
  }
  size_t ErrorLines(const std::string& module) const {
    size_t count = 0;
    for (const LogRecord& record : Records()) count += record.subComponent == module && record.level == kLogError;
    return count;
  }

  FixedWallClock clock_{UtcInstant(2021, 3, 4, 4, 6, 7, 89)};
  compat::ScopedClock scopedClock_{&clock_};
  ScopedTimeZone zone_{"CET-1"};
  std::optional<ScopedEnv> base_;
  services_launch::ServicesLauncher services_;
};

}  // namespace orvix::zyn::test
