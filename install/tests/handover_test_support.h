// Test helpers of the hand-over to the desktop application: a mediator and a messaging
// wrapper that record what the managers show and send, a workflow manager whose install-helper
// channel a test can open, and a fixture with an in-app configuration.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/collaborators/collaborator_factories.h"
#include "app/collaborators/lud_manager.h"
#include "app/collaborators/vivuzo_ziduzez_helper.h"
#include "app/tests/workflow_test_support.h"
#include "app/workflow/workflow_state.h"
#include "compat/platform/clock.h"

namespace handovertest {

// What the hand-over showed and sent.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<int> asyncProgress;
  std::vector<int> productProgress;
  std::vector<std::pair<std::string, std::string>> sent;  // name, data
  std::string dims = "--dims=10,20,800,600";
  std::string localized = "Uninstall {errorParam} before {appName} {version}.";

  void call(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(text);
  }
  template <typename T>
  std::vector<T> copy(const std::vector<T>& v) {
    std::lock_guard<std::mutex> lock(mutex);
    return v;
  }
  std::vector<std::string> sentNames() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> names;
    for (const auto& s : sent) names.push_back(s.first);
    return names;
  }
  size_t sentCount(const std::string& name) {
    size_t n = 0;
    for (const std::string& s : sentNames()) n += s == name;
    return n;
  }
};

class HandOverMediator : public wftest::FakeMediator {
 public:
  HandOverMediator(wftest::Record* r, Seen* s) : FakeMediator(r), s_(s) {}
  void updateAsyncProgress(int percentage) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->asyncProgress.push_back(percentage);
  }
  void updateProductProgress(int percentage) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->productProgress.push_back(percentage);
  }
  void updateProductExtractProgress() override { s_->call("updateProductExtractProgress"); }
  void setCloseButtonEnabled(bool enabled) override { s_->call(enabled ? "close:on" : "close:off"); }
  std::string getWindowDimsArgument() override { return s_->dims; }
  std::string getLocalizedString(const std::string&) override { return s_->localized; }

 private:
  Seen* s_;
};

class RecordingFerrow : public VivuzoZiduzezHelper {
 public:
  explicit RecordingFerrow(Seen* s) : s_(s) {}
  bool initializeFerrow() override { return true; }
  void sendMessageToAppBL(const std::string& name, const std::string& data) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->sent.emplace_back(name, data);
  }

 private:
  Seen* s_;
};

// A workflow manager whose install-helper channel the test opens.
class ChannelManager : public WorkflowManager {
 public:
  using WorkflowManager::installHelperChannel;
};

// Writes text as the whole file.
inline void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Polls until done() holds, for up to timeoutMs of real time.
inline bool eventually(const std::function<bool()>& done, int timeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A parent in UI mode with an in-app configuration for product "ZVRA" 2.0, the recording
// mediator and messaging wrapper, and the injected clock.
class HandOverTest : public wftest::WorkflowTest {
 protected:
  void SetUp() override {
    wftest::WorkflowTest::SetUp();
    ctx_->viewMediator = std::make_unique<HandOverMediator>(&record_, &seen_);
    ctx_->vivuzoZiduzezHelper = std::make_unique<RecordingFerrow>(&seen_);
    ctx_->configXml.setValue("sapCode", "ZVRA");
    ctx_->configXml.setValue("version", "2.0");
    ctx_->configXml.setValue("productName", "Zovra");
    ctx_->configXml.setValue("isInAppInstaller", "true");
    app::collaboratorFactories().boskWorkflowId = [](int kind, bool) {
      return std::string(kind == 0 ? "{STORED-0}" : "{STORED-1}");
    };
  }
  void TearDown() override {
    // Managers with threads go while the clock they wait on is still installed.
    ctx_->productInstallManager.reset();
    ctx_->ludManager.reset();
    compat::setClock(nullptr);
    wftest::WorkflowTest::TearDown();
  }
  void useFakeClock() { compat::setClock(&clock_); }
  void advance(int seconds) { clock_.advance(std::chrono::seconds(seconds)); }

  Seen seen_;
  compat::FakeClock clock_;
};

}  // namespace handovertest
