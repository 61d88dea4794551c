/*
 * Tests the ZynLibFactory lifecycle: SDK state strings, a shutdown that holds until ResetSdk, the
 * shared logger, and the hostname. It also tests the switch file, VDI mode and sync-auth
 * preference, each read once per factory, and the ingest-service hooks. The fixture builds on
 * FactoryLogTest, whose journal_ collects log records. Files the factory reads are placed under
 * the paths of roots_. Every case that needs fresh inputs calls ResetSdk first, so that the next
 * GetInstance builds a new factory which reads them again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/services/FeatureFlagValues.h"
#include "zyn/platform/services/IngestService.h"
#include "zyn/platform/tests/MachineTestSupport.h"
#include "zyn/platform/tests/RecordingTarget.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

class FactoryLifecycleTest : public test::FactoryLogTest {
 protected:
  // Passing true forces the state even after a shutdown (see the test below), so this clears any
  // shutdown a previous test left behind.
  void SetUp() override {
    FactoryLogTest::SetUp();
    ZynLibFactory::SetSdkState("", true);
  }
  void TearDown() override {
    // The reader installed by UseStartupFlags captures this, so it must be removed before the
    // fixture is destroyed.
    SetFeatureFlagValueReader(nullptr);
    FactoryLogTest::TearDown();
  }

  // GetLogger is called under ZynLoggingLock, as at every call site here; it answers null once the
  // SDK has been shut down.
  static bool HasLogger() {
    std::lock_guard<std::mutex> lock(ZynLoggingLock());
    return ZynLibFactory::GetLogger("Probe") != nullptr;
  }

  // The file is always removed first; nullopt leaves it absent. create_directories is needed
  // because a fresh root has none of the folders.
  void PlaceSwitchFile(const std::optional<std::string>& text) {
    const std::filesystem::path path =
        roots_.Root() + "/Library/Application Support/Orvix/OperatingConfigs/ZynKcOpsSyncroEnable.config";
    std::filesystem::remove(path);
    if (!text) return;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << *text;
  }

  // Start-up flags the VDI computation sees; counts every query.
  void UseStartupFlags(std::set<std::string> enabled) {
    // The reader answers "true" only for names in enabled, and only for the kStartupFlags
    // snapshot; any other query returns false, which means the flag is not set. enabled is
    // captured by copy, so a later call that installs a new reader leaves this one's set alone.
    SetFeatureFlagValueReader([this, enabled](const std::string& name, const std::string&, std::string& value,
                                              int snapshot) {
      ++flagQueries_;
      if (snapshot != kStartupFlags || enabled.count(name) == 0) return false;
      value = "true";
      return true;
    });
  }

  test::ScopedSdkRoots roots_;
  std::atomic<int> flagQueries_{0};
};

// Without shutdown, non-forced state changes are taken in any order. After EnterShutdownState,
// non-forced changes are ignored, the logger and the LUD helper turn null, and ZynLog records
// nothing.
TEST_F(FactoryLifecycleTest, ShutdownSticksUntilResetAndIsEnteredOncePerReset) {
  ZynLibFactory::SetSdkState(kInitState, false);
  EXPECT_EQ(ZynLibFactory::GetSdkState(), kInitState);
  ZynLibFactory::SetSdkState(kWorkflowState, false);
  ZynLibFactory::SetSdkState(kInitState, false);  // any order is accepted
  EXPECT_EQ(ZynLibFactory::GetSdkState(), kInitState);
  EXPECT_TRUE(HasLogger());
  auto factory = ZynLibFactory::GetInstance();
  EXPECT_NE(factory->GetLUDDataHelper(), nullptr);

  ZynLibFactory::EnterShutdownState();
  EXPECT_EQ(ZynLibFactory::GetSdkState(), kShutdownState);
  ZynLibFactory::SetSdkState(kInitState, false);
  ZynLibFactory::SetSdkState(kWorkflowState, false);
  EXPECT_EQ(ZynLibFactory::GetSdkState(), kShutdownState);
  EXPECT_FALSE(HasLogger());
  EXPECT_EQ(factory->GetLUDDataHelper(), nullptr);
  ZynLog("Quiet", kLogError, "1", "dropped");
  EXPECT_TRUE(journal_->records.empty());

  // A second shutdown call before any reset changes nothing that a later state could notice.
  ZynLibFactory::SetSdkState("", true);
  // The forced "" from the line above is kept: this second call does not enter the shutdown again.
  ZynLibFactory::EnterShutdownState();
  EXPECT_EQ(ZynLibFactory::GetSdkState(), "");

  // Drops the test's own reference so that no factory is held past the reset. The ResetSdk here
  // answers true because a factory existed.
  factory.reset();
  EXPECT_TRUE(ZynLibFactory::ResetSdk());
  EXPECT_EQ(ZynLibFactory::GetSdkState(), "");  // a reset does not shut the SDK down
  EXPECT_TRUE(HasLogger());
  ZynLibFactory::SetSdkState(kInitState, false);
  EXPECT_EQ(ZynLibFactory::GetSdkState(), kInitState);
  ZynLibFactory::EnterShutdownState();  // acts again after the reset
  EXPECT_EQ(ZynLibFactory::GetSdkState(), kShutdownState);
  EXPECT_TRUE(ZynLibFactory::ResetSdk());
  EXPECT_FALSE(ZynLibFactory::ResetSdk());  // no factory: nothing else changes
  EXPECT_EQ(ZynLibFactory::GetSdkState(), "");
}

// Both fetches return the same logger. Per the expectations, the file name comes from the first
// fetch's module and version (A, 1.0), while the record carries the sub-component of the latest
// fetch, "Y".
TEST_F(FactoryLifecycleTest, RecordsCarryTheModuleOfTheLatestFetch) {
  {
    std::lock_guard<std::mutex> lock(ZynLoggingLock());
    auto first = ZynLibFactory::GetLogger("X", "A", "1.0");
    auto second = ZynLibFactory::GetLogger("Y", "B", "2.0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    first->Log(kLogInfo, nullptr, nullptr, "after both");
  }
  EXPECT_EQ(journal_->fileName, "ZYNClient_A1.0.log");
  ASSERT_EQ(journal_->records.size(), 1u);
  EXPECT_EQ(journal_->records[0].subComponent, "Y");
}

// Parsing per the cases: a missing file means disabled with value 0, and any file means enabled.
// Leading whitespace is skipped and digits are read up to the first non-digit, so " 15x" gives 15.
// A non-digit start gives 0, as in "x15" and "-3". An overflow saturates, so the 23-digit text
// gives UINT64_MAX.
TEST_F(FactoryLifecycleTest, KeychainSyncSwitchFileIsReadOncePerFactory) {
  const struct {
    std::optional<std::string> text;
    bool enabled;
    uint64_t value;
  } cases[] = {
      {std::nullopt, false, 0}, {"", true, 0},    {"15", true, 15},
      {" 15x", true, 15},       {"x15", true, 0}, {"\n\t 7\n", true, 7},
      {"-3", true, 0},          {"99999999999999999999999", true, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<missing>"));
    // Drops the previous case's factory so that GetInstance below reads the file just placed.
    ZynLibFactory::ResetSdk();
    PlaceSwitchFile(c.text);
    auto factory = ZynLibFactory::GetInstance();
    EXPECT_EQ(factory->IsKeychainOpsSyncEnabled(), c.enabled);
    EXPECT_EQ(factory->GetKeychainOpsSyncValue(), c.value);
    // Read once: a change of the file shows only in the next factory.
    PlaceSwitchFile(c.text ? std::nullopt : std::optional<std::string>("9"));
    EXPECT_EQ(factory->IsKeychainOpsSyncEnabled(), c.enabled);
    EXPECT_EQ(factory->GetKeychainOpsSyncValue(), c.value);
  }
}

// The cases show that the flag DiVUVIDorazoro turns VDI on even alongside DisableUMILC, and that
// DisableUMILC stops the preference from doing so. The preference alone turns VDI on, and that is
// reported as by local config. With neither, VDI stays off.
TEST_F(FactoryLifecycleTest, VdiModeIsComputedOncePerFactoryInItsOrder) {
  const std::string preferences = roots_.Root() + "/Library/Preferences/com.orvix.ZYN.Config.plist";
  const struct {
    std::set<std::string> flags;
    bool preference;
    bool vdi;
    bool byLocalConfig;
  } cases[] = {
      {{"DiVUVIDorazoro", "DisableUMILC"}, true, true, false},
      {{"DisableUMILC"}, true, false, false},
      {{}, true, true, true},
      {{}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags.size()) + (c.preference ? " with preference" : ""));
    ZynLibFactory::ResetSdk();
    std::filesystem::remove(preferences);
    if (c.preference) test::WritePlist(preferences, "<key>DisableUMIDLC</key><string>1</string>");
    UseStartupFlags(c.flags);
    // The counter is zeroed after the reader is installed. By the time IsVdiMode answers, it
    // counts only this factory's queries, which shows the flags were consulted.
    flagQueries_ = 0;
    auto factory = ZynLibFactory::GetInstance();
    EXPECT_EQ(factory->IsVdiMode(), c.vdi);
    EXPECT_GT(flagQueries_.load(), 0);
    // Kept: flags that would now switch the mode on change nothing in this factory.
    UseStartupFlags({"DiVUVIDorazoro"});
    EXPECT_EQ(factory->IsVdiMode(), c.vdi);
    EXPECT_EQ(factory->DiVuviDorazoroByLocalConfig(), c.byLocalConfig);
  }
}

TEST_F(FactoryLifecycleTest, MachineNameIsTheHostsName) {
  char host[256] = {};
  // The buffer is zero-filled and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(ZynLibFactory::GetInstance()->GetMachineName(), host);
}

// Threads that log hold the logging lock, then the state lock, then the factory lock; a reset
// among them must neither block them nor wait on them for good, and every record stays whole.
TEST_F(FactoryLifecycleTest, ResetWhileThreadsLogNeitherDeadlocksNorLosesTheLogger) {
  constexpr int kThreads = 8;
  // A journal per target: an old logger may end on a logging thread while a reset ends another.
  std::vector<std::shared_ptr<test::Journal>> journals;  // the maker runs under the state lock
  ZynLibFactory::SetLogTargetMaker([&journals](const std::string&, const std::string&) {
    journals.push_back(std::make_shared<test::Journal>());
    return new test::RecordingTarget("ZYN", journals.back());
  });
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each message is formatted from t and so equals the module name; the check further down that
    // every record's subComponent equals its message shows that no record mixed two threads.
    threads.emplace_back([&, t] {
      const std::string module = "Module" + std::to_string(t);
      while (!stop.load()) {
        ZynLog(module.c_str(), kLogInfo, nullptr, "Module%d", t);
        ++written;
      }
    });
  }
  // Fifty resets, each ending one logger while the threads keep logging through it or through its
  // successor.
  for (int reset = 0; reset < 50; ++reset) {
    ZynLibFactory::ResetSdk();
    std::this_thread::yield();
  }
  // The loggers made after the resets still take records.
  const int before = written.load();
  while (written.load() < before + kThreads) std::this_thread::yield();
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(HasLogger());
  // The final reset ends the last logger, so closeCalls can be checked on every journal, the
  // newest included.
  ZynLibFactory::ResetSdk();
  std::lock_guard<std::mutex> lock(ZynLoggingLock());
  size_t records = 0;
  for (const auto& journal : journals) {
    EXPECT_EQ(journal->closeCalls, 1);  // every logger ended, none twice
    records += journal->records.size();
    for (const test::LogRecord& record : journal->records) EXPECT_EQ(record.subComponent, record.message);
  }
  EXPECT_GT(records, 0u);
}

// A missing file, false, or an unrelated key all give false, and only SyncAuth true gives true.
TEST_F(FactoryLifecycleTest, SyncAuthPreferenceIsReadOncePerFactory) {
  const std::string preferences = roots_.Home() + "/Library/Preferences/com.orvix.ZYNPrefs.plist";
  struct Case {
    const char* body;  // null: no preference file
    bool enabled;
  } cases[] = {
      {nullptr, false},
      {"<key>SyncAuth</key><true/>", true},
      {"<key>SyncAuth</key><false/>", false},
      {"<key>Other</key><true/>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body == nullptr ? "no file" : c.body);
    ZynLibFactory::ResetSdk();
    std::filesystem::remove(preferences);
    if (c.body != nullptr) test::WritePlist(preferences, c.body);
    auto factory = ZynLibFactory::GetInstance();
    EXPECT_EQ(factory->IsSyncAuthEnabled(), c.enabled);
    // Changing the preference later does not change this factory's answer; the next factory's.
    test::WritePlist(preferences, c.enabled ? "<key>SyncAuth</key><false/>" : "<key>SyncAuth</key><true/>");
    EXPECT_EQ(factory->IsSyncAuthEnabled(), c.enabled);
    // Dropping the reference and resetting makes the next factory read the flipped preference, so
    // it must give the opposite answer.
    factory.reset();
    ZynLibFactory::ResetSdk();
    EXPECT_EQ(ZynLibFactory::GetInstance()->IsSyncAuthEnabled(), !c.enabled);
  }
}

// The hooks stand in for the ingest service's init, shutdown and profile calls, and note records
// each call in order.
TEST_F(FactoryLifecycleTest, TelemetryServiceStartsStopsAndEndsWithAStartedFactory) {
  std::vector<std::string> calls;
  std::mutex callsMutex;
  auto note = [&](std::string call) {
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.push_back(std::move(call));
  };
  const IngestServiceHooks previous = SetIngestServiceHooks(
      {[&] { note("init"); }, [&] { note("shutdown"); }, [&](const std::string& profile) { note("profile " + profile); }});

  ZynLibFactory::GetInstance()->StartIngestService();
  ZynLibFactory::GetInstance()->SetIngestUserProfile(R"({"authId":"A1"})");
  ZynLibFactory::GetInstance()->StopIngestService();
  // Stop already called shutdown once, so ending a stopped factory adds no further call.
  EXPECT_TRUE(ZynLibFactory::ResetSdk());  // stopped: the factory's end shuts nothing down
  EXPECT_EQ(calls, (std::vector<std::string>{"init", R"(profile {"authId":"A1"})", "shutdown"}));

  calls.clear();
  ZynLibFactory::GetInstance()->StartIngestService();
  EXPECT_TRUE(ZynLibFactory::ResetSdk());  // still started: the factory's end shuts it down, once
  // A factory that never started the service adds no shutdown when it ends.
  ZynLibFactory::GetInstance();
  EXPECT_TRUE(ZynLibFactory::ResetSdk());
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "shutdown"}));
  // Restores the hooks that were in place before, so later tests get the earlier behaviour.
  SetIngestServiceHooks(previous);
}

}  // namespace
}  // namespace orvix::zyn
