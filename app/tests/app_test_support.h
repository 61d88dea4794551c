// Test helpers of the application core: a private system root and home, a log target that
// records what the context's logger writes, and a capture of the installer's log callback.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/collaborators/collaborator_factories.h"
#include "app/collaborators/ingest.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/config/service_hosts.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "compat/platform/settings.h"
#include "foundation/log/log_target_base.h"
#include "foundation/log/log_target_registry.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/scratch_dir.h"
#include "foundation/threads/sysv_semaphore.h"

namespace apptest {

using Line = CapturedLine;

// Registered under the application's target name, it sees every line of the context's logger
// (the entry's context is kept as the line's error tag).
class RecordingTarget : public zuvu::LogTargetBase, public LineRecorder {
 public:
  RecordingTarget() { setName("QevB_Logs"); }
  bool openLogFile(std::fstream&) override { return true; }
  bool open() override { return true; }
  bool close() override { return true; }
  bool write(int level, const char*, const char*, const char* c3, const char* c4, const char* context, const char*,
             const char* format, va_list* args, uint64_t, bool) override {
    if (args) {
      add(level, c3, c4, context, format, *args);
    } else {
      addMessage(level, c3, c4, context, format);
    }
    return true;
  }
  bool writeWithAttributes(int, const char*, const char*, const char*, const char*, const zuvu::LogAttributes&,
                           bool) override {
    return true;
  }
};

// Replaces the installer's log callback for a scope and records the lines it gets.
class CallbackCapture : public CallbackRecorder {
 public:
  CallbackCapture() : previous_(gQevLogCallback) { gQevLogCallback = &CallbackRecorder::callback; }
  ~CallbackCapture() { gQevLogCallback = previous_; }

 private:
  LogCallback previous_;
};

// Every test runs below a private system root and home, with no one at the console, the
// plain collaborators and no context left over.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.sub("root");
    home_ = scratch_.sub("home");
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(home_);
    auto& settings = compat::Settings::instance();
    settings.setSystemRoot(root_);
    settings.setHomeRoot(home_);
    settings.setConsoleUser(std::nullopt);
    settings.setRootOverride(false);
    settings.mutableFacts().translated = false;
    app::resetCollaboratorFactories();
    app::ServiceHosts::instance().reset();
  }
  void TearDown() override {
    ApplicationContext::destroyInstance();
    zuvu::LogTargetRegistry::instance().removeTarget(&recorder_);
    Ingest::destroyInstance();
    VODWrapper::destroyInstance();
    app::resetCollaboratorFactories();
    app::ServiceHosts::instance().reset();
    // The test's machine goes with its root, and so do the lock sets keyed below it and the log
    // file's set, which a process killed in a test leaves behind.
    ZUVUUtils::sysv::removeMachineKeyedSets();
    ZUVUUtils::sysv::removeSetsKeyedBy(logFilePath());
    compat::Settings::instance().reset();
  }

  // The context, with a recording target registered beside its file target.
  ApplicationContext* makeContext() {
    recorder_.clear();
    zuvu::LogTargetRegistry::instance().addTarget(&recorder_);
    return ApplicationContext::getInstance();
  }
  // Destroys the context and unregisters the recorder.
  void destroyContext() {
    ApplicationContext::destroyInstance();
    zuvu::LogTargetRegistry::instance().removeTarget(&recorder_);
  }

  std::string logFilePath() const { return home_ + "/Library/Logs/Lumora/OLU/Qev.log"; }

  ScratchDir scratch_;
  std::string root_;
  std::string home_;
  RecordingTarget recorder_;
};

}  // namespace apptest
