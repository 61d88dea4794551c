#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>
#include <unistd.h>

#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/logging/LoggingCore.h"
#include "zyn/platform/logging/Logger.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/tests/RecordingTarget.h"

namespace orvix::zyn {
namespace {

using test::FactoryLogTest;
using test::Journal;
using test::RecordingTarget;

// A format held in a variable, so the compiler's format check leaves the null case to run time.
const char* NoFormat() {
  static const char* format = nullptr;
  return format;
}

TEST(LoggingCoreTest, RegistersATargetOnceAndOnlyWhenItComesUp) {
  auto core = LoggingCore::GetInstance();
  auto journal = std::make_shared<Journal>();
  auto* target = new RecordingTarget("CoreOnce", journal);
  ASSERT_TRUE(core->AddTarget(target));
  ASSERT_TRUE(core->AddTarget(target));
  EXPECT_EQ(journal->initializeCalls, 2);
  EXPECT_EQ(target->GetRegistrationCount(), 1);

  // Not in the list of an existing entry: refused; a name without entry: nothing to do.
  RecordingTarget stranger("CoreOnce", journal);
  EXPECT_FALSE(core->RemoveTarget(&stranger));
  RecordingTarget unknown("CoreNoEntry", journal);
  EXPECT_TRUE(core->RemoveTarget(&unknown));
  EXPECT_FALSE(core->RemoveTarget(nullptr));

  EXPECT_TRUE(core->RemoveTarget(target));  // closed and deleted
  EXPECT_EQ(journal->closeCalls, 1);

  auto failing = std::make_shared<Journal>();
  failing->initializeResult = false;
  RecordingTarget broken("CoreFailing", failing);
  EXPECT_FALSE(core->AddTarget(&broken));
  EXPECT_EQ(broken.GetRegistrationCount(), 0);
  EXPECT_FALSE(core->AddTarget(nullptr));
  Logger logger("CoreFailing");
  logger.Info("dropped %d", 1);
  EXPECT_TRUE(failing->records.empty());
}

TEST(LoggerTest, EveryTargetFormatsFromItsOwnArgumentsAndNullFormatsWriteNothing) {
  auto first = std::make_shared<Journal>();
  auto second = std::make_shared<Journal>();
  auto core = LoggingCore::GetInstance();
  ASSERT_TRUE(core->AddTarget(new RecordingTarget("Pair", first)));
  ASSERT_TRUE(core->AddTarget(new RecordingTarget("Pair", second)));
  {
    Logger logger("Pair");
    logger.Info("%s=%d %s", "answer", 42, "done");
    logger.Warn(nullptr, "no id");
    logger.Error("42", "with id");
    logger.Log(kLogDebug, "7", "extra", "at %d", 20);

    logger.Trace(NoFormat());
    logger.Info(NoFormat());
    logger.Warn("1", NoFormat());
    logger.Fatal("1", NoFormat());
    logger.Log(kLogInfo, "1", "x", NoFormat());

    Logger nobody("NoTargets");  // a component without entry drops its records
    nobody.Info("lost");
  }
  for (const auto& journal : {first, second}) {
    ASSERT_EQ(journal->records.size(), 4u);
    EXPECT_EQ(journal->records[0].message, "answer=42 done");
    EXPECT_EQ(journal->records[0].level, kLogInfo);
    EXPECT_EQ(journal->records[1].errorId, "");
    EXPECT_EQ(journal->records[1].level, kLogWarn);
    EXPECT_EQ(journal->records[2].errorId, "42");
    EXPECT_EQ(journal->records[3].level, kLogDebug);
    EXPECT_EQ(journal->records[3].message, "at 20");
    // The logger's end removed and closed every target.
    EXPECT_EQ(journal->closeCalls, 1);
  }
}

TEST_F(FactoryLogTest, FirstFetchNamesTheFileAndSetsTheTagsOnceModulesAtEveryFetch) {
  std::shared_ptr<ZynLibFactory> factory = ZynLibFactory::GetInstance();
  {
    std::lock_guard<std::mutex> lock(ZynLoggingLock());
    auto logger = factory->GetLogger("First", "MyApp", "1.2.3");
    ASSERT_TRUE(logger);
    EXPECT_EQ(journal_->appId, "MyApp");
    EXPECT_EQ(journal_->fileName, "ZYNClient_MyApp1.2.3.log");
    EXPECT_EQ(journal_->initializeCalls, 1);
    // Tags are only set when the logger is made; a later fetch changes the module alone.
    logger->SetProductTag("changed");
  }
  ZynLog("DataStorage", kLogError, "E9", "stored %d", 3);
  {
    std::lock_guard<std::mutex> lock(ZynLoggingLock());
    auto again = factory->GetLogger("Third", "Other", "9");
    EXPECT_EQ(again->GetSubComponent(), "Third");
  }
  EXPECT_EQ(journal_->fileName, "ZYNClient_MyApp1.2.3.log");
  EXPECT_EQ(journal_->initializeCalls, 1);

  ASSERT_EQ(journal_->records.size(), 1u);
  const test::LogRecord& record = journal_->records[0];
  EXPECT_EQ(record.subComponent, "DataStorage");
  EXPECT_EQ(record.libraryTag, "zyn-lib");
  EXPECT_EQ(record.productTag, "changed");
  EXPECT_EQ(record.errorId, "E9");
  EXPECT_EQ(record.message, "stored 3");
  EXPECT_EQ(record.sessionId, GetSessionId());

  // A reset drops the logger (closing its targets) and makes the next session id afresh.
  const std::string oldSession = record.sessionId;
  factory.reset();
  EXPECT_TRUE(ZynLibFactory::ResetSdk());
  EXPECT_FALSE(ZynLibFactory::ResetSdk());
  EXPECT_EQ(journal_->closeCalls, 1);
  EXPECT_NE(ZynLibFactory::GetInstance()->GetSessionId(), oldSession);
}

TEST_F(FactoryLogTest, DefaultNameWithoutNamePartsAndTagsFromTheConstants) {
  ZynLog("OSUtils", kLogInfo, nullptr, "hello");
  EXPECT_EQ(journal_->fileName, "ZYNClient_default.log");
  EXPECT_EQ(journal_->appId, "");
  ASSERT_EQ(journal_->records.size(), 1u);
  EXPECT_EQ(journal_->records[0].productTag, "ZYN");
  EXPECT_EQ(journal_->records[0].subComponent, "OSUtils");
  EXPECT_EQ(journal_->records[0].errorId, "");
}

// The logging lock spans fetch and record, so each record carries its own caller's module even
// when threads log at once (and the target needs no lock of its own).
TEST_F(FactoryLogTest, RecordsOfManyThreadsKeepTheirModules) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string module = "Module" + std::to_string(t);
      for (int i = 0; i < kLines; ++i) ZynLog(module.c_str(), kLogInfo, nullptr, "Module%d", t);
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(journal_->records.size(), static_cast<size_t>(kThreads * kLines));
  for (const test::LogRecord& record : journal_->records) EXPECT_EQ(record.subComponent, record.message);
}

// A target that does not come up is not registered and does not leak (the sanitizer would say).
TEST_F(FactoryLogTest, TargetThatFailsToComeUpDropsRecords) {
  journal_->initializeResult = false;
  ZynLog("Module", kLogError, "", "lost");
  EXPECT_EQ(journal_->initializeCalls, 1);
  EXPECT_TRUE(journal_->records.empty());
}

// What runs after the SDK's own exit hook: the logging core is gone, so the SDK is shut down,
// no logger is handed out and a log call is dropped without harm.
std::shared_ptr<Journal>* gExitJournal = nullptr;

void LogAfterShutdown() {
  if (ZynLibFactory::GetSdkState() != kShutdownState) _exit(3);
  {
    std::lock_guard<std::mutex> lock(ZynLoggingLock());
    if (ZynLibFactory::GetInstance()->GetLogger("Late")) _exit(4);
  }
  if ((*gExitJournal)->closeCalls != 1) _exit(5);
  ZynLog("Late", kLogFatal, "1", "during exit %d", 1);
  if ((*gExitJournal)->records.size() != 1) _exit(6);
}

TEST(ShutdownTest, LogCallsAfterTheCoreIsGoneAreDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered before the SDK's hook, so it runs after it.
        std::atexit(&LogAfterShutdown);
        gExitJournal = new std::shared_ptr<Journal>(std::make_shared<Journal>());
        ZynLibFactory::SetLogTargetMaker([journal = *gExitJournal](const std::string&, const std::string&) {
          return new RecordingTarget("ZYN", journal);
        });
        ZynLog("Main", kLogInfo, nullptr, "before exit");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvix::zyn
