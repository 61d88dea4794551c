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
#include "foundation/tests/support/scratch_dir.h"

namespace apptest {

struct Line {
  int level;
  std::string library;  // the logger's third context string
  std::string module;   // the logger's fourth context string
  std::string errorTag;
  std::string message;
};

// Registered under the application's target name, it sees every line of the context's logger.
class RecordingTarget : public zuvu::LogTargetBase {
 public:
  RecordingTarget() { setName("QevB_Logs"); }
  bool openLogFile(std::fstream&) override { return true; }
  bool open() override { return true; }
  bool close() override { return true; }
  bool write(int level, const char*, const char*, const char* c3, const char* c4, const char* context, const char*,
             const char* format, va_list* args, uint64_t, bool) override {
    char buf[8192];
    if (args) {
      va_list copy;
      va_copy(copy, *args);
      std::vsnprintf(buf, sizeof buf, format, copy);
      va_end(copy);
    } else {
      std::snprintf(buf, sizeof buf, "%s", format);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, c3, c4, context, buf});
    return true;
  }
  bool writeWithAttributes(int, const char*, const char*, const char*, const char*, const zuvu::LogAttributes&,
                           bool) override {
    return true;
  }
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // True when some line's message contains text; out receives the first such line.
  bool find(const std::string& text, Line* out = nullptr) {
    for (const Line& line : lines())
      if (line.message.find(text) != std::string::npos) {
        if (out) *out = line;
        return true;
      }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Replaces the installer's log callback for a scope and records the lines it gets.
class CallbackCapture {
 public:
  CallbackCapture() : previous_(gQevLogCallback) {
    current() = this;
    gQevLogCallback = &CallbackCapture::callback;
  }
  ~CallbackCapture() {
    gQevLogCallback = previous_;
    current() = nullptr;
  }
  bool contains(const std::string& text, int level = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Line& line : lines_)
      if ((level == 0 || line.level == level) && line.message.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  static CallbackCapture*& current() {
    static CallbackCapture* c = nullptr;
    return c;
  }
  static int callback(int level, const char* library, const char* module, const char*, const char* errorTag,
                      const char* format, ...) {
    CallbackCapture* self = current();
    if (!self) return 0;
    char buf[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, library ? library : "", module ? module : "", errorTag ? errorTag : "", buf});
    return 0;
  }
  LogCallback previous_;
  std::mutex mutex_;
  std::vector<Line> lines_;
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
