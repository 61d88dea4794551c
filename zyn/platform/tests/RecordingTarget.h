// A log target for tests that keeps every record in a journal the test holds on to (the core
// deletes the target itself), and a fixture that makes it the factory's target.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogTargetBase.h"

namespace orvix::zyn::test {

struct LogRecord {
  int32_t level = 0;
  std::string sessionId;
  std::string productTag;
  std::string libraryTag;
  std::string subComponent;
  std::string errorId;
  std::string message;
};

struct Journal {
  std::vector<LogRecord> records;
  int initializeCalls = 0;
  int closeCalls = 0;
  bool initializeResult = true;
  std::string appId;     // what the factory passed when it made the target
  std::string fileName;
};

class RecordingTarget : public LogTargetBase {
 public:
  RecordingTarget(const char* name, std::shared_ptr<Journal> journal)
      : LogTargetBase(name), journal_(std::move(journal)) {}

  bool OpenLogFile(UniqueFd&) override { return true; }
  bool Initialize() override {
    ++journal_->initializeCalls;
    return journal_->initializeResult;
  }
  bool Close() override {
    ++journal_->closeCalls;
    return true;
  }
  bool WriteHeader(const std::string&, const char*, const char*, const char*, const char*) override { return true; }
  bool Write(int32_t level, const std::string& sessionId, const std::string& productTag,
             const std::string& libraryTag, const std::string& subComponent, const char* errorId, const char*,
             const char* format, va_list args, int64_t) override {
    char message[512];
    std::vsnprintf(message, sizeof(message), format, args);
    journal_->records.push_back({level, sessionId, productTag, libraryTag, subComponent, errorId, message});
    return true;
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// Installs a recording target as the factory's log target for the length of a test.
class FactoryLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZynLibFactory::ResetSdk();
    ZynLibFactory::SetLogTargetMaker([journal = journal_](const std::string& appId, const std::string& fileName) {
      journal->appId = appId;
      journal->fileName = fileName;
      return new RecordingTarget("ZYN", journal);
    });
  }
  void TearDown() override {
    ZynLibFactory::ResetSdk();
    ZynLibFactory::SetLogTargetMaker(nullptr);
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

}  // namespace orvix::zyn::test
