// What the session and interface tests share: a capture logger that keeps every line whatever
// level the session applies, a recording fake ingest instance made by the session's factory,
// and a fixture that resets the process-wide session around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvor/core/tests/test_support.h"
#include "telvor/service/session/session.h"

namespace telvor::test {

// Keeps trace level so that every line stays visible, and records the level it was told.
class KeepAllLogger : public CaptureLogger {
 public:
  // The base logger is fixed at trace, so no level the session picks can hide a line from the
  // sink.
  KeepAllLogger(std::shared_ptr<Sink> sink, std::shared_ptr<int> applied)
      : CaptureLogger(std::move(sink), LogLevel::trace), applied_(std::move(applied)) {}
  // Records the requested level instead of applying it; the fixture's shared int stays -1 until
  // the session calls this.
  void setLevel(int level) override { *applied_ = level; }

 private:
  std::shared_ptr<int> applied_;
};

class FakeInstance : public IngestInstance {
 public:
  FakeInstance(std::string guid, std::string commonData, telvor_ingest_ErrorCallback callback)
      : guid(std::move(guid)), commonData(std::move(commonData)), errorCallback(callback) {}

  void addCommonAttribute(const char* key, const char* value) override {
    record(std::string("addCommonAttribute ") + key + "=" + value);
  }
  // batch and auth print as 1 or 0 with validate right after, so true, false, 2 gives "102". The
  // hook runs first, so a throwing hook leaves the call unrecorded.
  void submitEvent(const char* json, bool batch, bool auth, int validate, const char* extra) override {
    if (throwOnSubmit) throwOnSubmit();
    record(std::string("submitEvent ") + json + " " + std::to_string(batch) + std::to_string(auth) +
           std::to_string(validate) + " " + extra);
  }
  void flush(telvor_ingest_FlushCallback, void*) override { record("flush"); }
  void updateKeyrixData(std::shared_ptr<service::keyrix::Profile> profile) override {
    record(profile ? "updateKeyrixData profile" : "updateKeyrixData empty");
  }
  void updateState() override { record("updateState"); }
  void logMetaEvent(const std::string& json) override { record("logMetaEvent " + json); }
  void reportError(telvor_error code) override { record("reportError " + std::to_string(static_cast<int>(code))); }

  // Returns a copy taken under the lock, so callers can iterate while other threads still record.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls_;
  }
  size_t count(const std::string& prefix) {
    size_t n = 0;
    // rfind with position 0 is a starts-with test: "submitEvent {} 100 x" counts for the prefix
    // "submitEvent".
    for (const std::string& call : calls()) n += call.rfind(prefix, 0) == 0;
    return n;
  }

  const std::string guid;
  const std::string commonData;
  const telvor_ingest_ErrorCallback errorCallback;
  std::function<void()> throwOnSubmit;

 private:
  // Every recording goes through this lock, so calls from other threads do not race on calls_.
  void record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex;
  std::vector<std::string> calls_;
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    // Cleared before the logger is installed, so a level set in the outer environment cannot reach
    // the session under test.
    unsetenv("TELVOR_CONFIG_RESERVED_LOG_LEVEL");
    setLogger(std::make_unique<KeepAllLogger>(sink_, appliedLevel));
    // Every instance the session creates is kept in made_, so tests can inspect the fakes after
    // the session has dropped them.
    Session::setInstanceFactory([this](const std::string& guid, const std::string& data,
                                       telvor_ingest_ErrorCallback callback) {
      auto instance = std::make_shared<FakeInstance>(guid, data, callback);
      std::lock_guard<std::mutex> lock(madeMutex_);
      made_.push_back(instance);
      return instance;
    });
  }
  ~SessionTest() override {
    // The session is reset while the fake factory and capture logger are still installed; only
    // then are they removed.
    test::resetSession();
    Session::setInstanceFactory(nullptr);
    resetLogger();
    unsetenv("TELVOR_CONFIG_RESERVED_LOG_LEVEL");
  }

  Sink& log() { return *sink_; }
  std::vector<std::shared_ptr<FakeInstance>> made() {
    std::lock_guard<std::mutex> lock(madeMutex_);
    return made_;
  }
  // Valid only for handles made by this fixture's factory, since it assumes the handle points at a
  // FakeInstance.
  static FakeInstance* fake(telvor_ingest_handle handle) {
    return static_cast<FakeInstance*>(reinterpret_cast<IngestInstance*>(handle));
  }

  // Messages of one module, in order.
  std::vector<std::string> lines(const std::string& module) {
    std::vector<std::string> out;
    for (const Record& r : sink_->records())
      if (r.module == module) out.push_back(r.message);
    return out;
  }

  ScopedHome home_;
  // Members initialize before the constructor body, so sink_ and appliedLevel already exist when
  // they are handed to the logger.
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<int> appliedLevel = std::make_shared<int>(-1);

 private:
  std::mutex madeMutex_;
  std::vector<std::shared_ptr<FakeInstance>> made_;
};

}  // namespace telvor::test
