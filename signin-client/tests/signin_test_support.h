// Test helpers of the sign-in client: a scripted SDK controller whose notifiers fire from
// other threads, a user profile that owns the wrapper under test, recording event channels,
// and a fixture that puts them into a fresh application context.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/collaborators/view_mediator_base.h"
#include "app/tests/workflow_test_support.h"
#include "compat/platform/clock.h"
#include "signin-client/zyn_controller_api.h"
#include "signin-client/zyn_wrapper.h"
#include "zyn/platform/config/ZynStatusCode.h"

namespace sctest {

inline std::error_code zynStatus(int value) {
  return orvix::zyn::make_error_code(static_cast<orvix::zyn::ZynStatusCode>(value));
}

// Which notifier a scripted request fires, and whether before the caller starts waiting (the
// notifier has finished when the request returns), while it waits, or once the controller is
// being shut down (an answer still in flight then, which the shutdown waits for, as the SDK's
// own controller does).
enum class Notify { Profile, Workflow, AccessToken };
enum class When { Before, After, AtShutdown };
struct Fire {
  Notify notify;
  unsigned long requestId;
  When when = When::Before;
};

struct AccessTokenAnswer {
  int status = 0;
  bool hasResult = true;
  std::string profile;
};

// Answers every call from its script; each call is recorded as a line.
class ScriptedController : public ZynControllerApi {
 public:
  ~ScriptedController() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shuttingDown_ = true;
    }
    shutdown_.notify_all();
    join();
  }

  // ---- the script, set before the wrapper starts ----
  std::map<std::string, std::vector<Fire>> fires;  // by operation name
  std::map<unsigned long, int> profileStatus;
  std::map<unsigned long, std::string> workflows;
  std::map<unsigned long, AccessTokenAnswer> accessTokens;
  int processAuthStatus = 0;
  std::pair<int, std::string> deviceId{0, "device-1"};
  int setProxyStatus = 0;
  std::shared_ptr<ZynProxyCredentials> proxyCredentials;
  std::string userGuid;
  bool deviceTokenPresent = false;

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Waits for the notifier threads still running.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  void InitializeProfile(ZynNotifier profileNotifier, ZynNotifier workflowNotifier, unsigned value) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      profileNotifier_ = std::move(profileNotifier);
      workflowNotifier_ = std::move(workflowNotifier);
    }
    request("InitializeProfile:" + std::to_string(value));
  }
  void ApplyWorkflowParams(const orvix::zyn::ZynWorkflowParams& p, bool start) override {
    request("ApplyWorkflowParams:" + p.locale + "|" + p.appDisplayName + "|" + p.appVersion + "|" +
            (start ? "true" : "false"));
  }
  void StartSignInWorkflow() override { request("StartSignInWorkflow"); }
  void GetKeyrixAccessToken(ZynNotifier notifier, ZynNotifier, bool f1, bool f2) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      accessNotifier_ = std::move(notifier);
    }
    request(std::string("GetKeyrixAccessToken:") + (f1 ? "true" : "false") + "|" + (f2 ? "true" : "false"));
  }
  std::pair<std::error_code, std::shared_ptr<orvix::zyn::GetKeyrixAccessTokenApiResult>> GetKeyrixAccessTokenResult(
      unsigned long id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const AccessTokenAnswer answer = accessTokens[id];
    std::shared_ptr<orvix::zyn::GetKeyrixAccessTokenApiResult> result;
    if (answer.hasResult) {
      result = std::make_shared<orvix::zyn::GetKeyrixAccessTokenApiResult>();
      result->tokenResponse = answer.profile;
    }
    return {zynStatus(answer.status), result};
  }
  std::error_code GetProfileResultStatus(unsigned long id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return zynStatus(profileStatus.count(id) ? profileStatus[id] : 0);
  }
  std::string GetWorkflowResult(unsigned long id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return workflows.count(id) ? workflows[id] : std::string();
  }
  std::error_code ProcessAuthorizationResult(const orvix::zyn::WorkflowResult& r) override {
    record("ProcessAuthorizationResult:" + describe(r));
    return zynStatus(processAuthStatus);
  }
  void ContinueRequestAfterWorkflow(const orvix::zyn::WorkflowResult& r) override {
    request("ContinueRequestAfterWorkflow", describe(r));
  }
  std::pair<std::error_code, std::string> GetDeviceId() override {
    return {zynStatus(deviceId.first), deviceId.second};
  }
  std::string GetUserGuid() override { return userGuid; }
  bool IsDeviceTokenPresent() override { return deviceTokenPresent; }
  std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool save) override {
    record("SetProxyCredentials:" + user + "|" + password + "|" + (save ? "true" : "false"));
    return zynStatus(setProxyStatus);
  }
  std::shared_ptr<ZynProxyCredentials> GetProxyCredentials() override { return proxyCredentials; }

  // Fires one notifier now, from another thread, and waits for it.
  void fireNow(Notify notify, unsigned long id) {
    std::thread t([this, notify, id] { notifierFor(notify)(id); });
    t.join();
  }

 private:
  static std::string describe(const orvix::zyn::WorkflowResult& r) {
    return r.GetId() + "|" + r.GetInstanceId() + "|" + r.GetVersion() + "|" + r.GetType() + "|" + r.GetResultUrl();
  }
  void record(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(line);
  }
  ZynNotifier notifierFor(Notify notify) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (notify) {
      case Notify::Profile:
        return profileNotifier_;
      case Notify::Workflow:
        return workflowNotifier_;
      case Notify::AccessToken:
        return accessNotifier_;
    }
    return {};
  }
  // Records the call and runs the fires scripted for the operation.
  void request(const std::string& line, const std::string& detail = "") {
    record(detail.empty() ? line : line + ":" + detail);
    const std::string op = line.substr(0, line.find(':'));
    std::vector<Fire> script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      script = fires[op];
    }
    for (const Fire& fire : script) {
      if (fire.when == When::Before) {
        fireNow(fire.notify, fire.requestId);
        continue;
      }
      ZynNotifier notifier = notifierFor(fire.notify);
      std::lock_guard<std::mutex> lock(mutex_);
      if (fire.when == When::AtShutdown) {
        threads_.emplace_back([this, notifier, id = fire.requestId] {
          {
            std::unique_lock<std::mutex> wait(mutex_);
            shutdown_.wait(wait, [this] { return shuttingDown_; });
          }
          notifier(id);
        });
        continue;
      }
      threads_.emplace_back([notifier, id = fire.requestId] {
        // Late enough that the caller is normally waiting already; either order must work.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        notifier(id);
      });
    }
  }

  std::mutex mutex_;
  std::condition_variable shutdown_;
  bool shuttingDown_ = false;
  std::vector<std::string> calls_;
  std::vector<std::thread> threads_;
  ZynNotifier profileNotifier_;
  ZynNotifier workflowNotifier_;
  ZynNotifier accessNotifier_;
};

// The user profile of the context: owns the wrapper under test, as the real one does.
class WrapperProfile : public UserProfile {
 public:
  ZynWrapper* getZynWrapper() override { return &wrapper; }
  void stopSignInSdk() override { wrapper.stopController(); }
  void initSignInConfig(const std::string&) override {}
  bool checkIfUserLoggedIn() override { return false; }
  ZynWrapper wrapper;
};

struct AnalyticsEvent {
  std::string contextGuid, subcategory, type, subtype, value;
  std::map<std::string, std::string> fields;
};

// The workflow's fake event channels, also keeping what the sign-in client sends.
struct Events {
  std::mutex mutex;
  std::vector<AnalyticsEvent> analytics;
  std::vector<int32_t> subErrorCodes;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> serviceEvents;
};

class RecordingIngest : public wftest::FakeIngest {
 public:
  RecordingIngest(wftest::Record* r, Events* e) : FakeIngest(r), e_(e) {}
  bool sendAnalyticsEvent(const std::string& contextGuid, const std::string& subcategory, const std::string& type,
                          const std::string& subtype, const std::string& value,
                          const std::map<std::string, std::string>& fields) override {
    std::lock_guard<std::mutex> lock(e_->mutex);
    e_->analytics.push_back({contextGuid, subcategory, type, subtype, value, fields});
    return true;
  }
  bool sendErrorEvent(const std::string& contextGuid, const std::string& subcategory, const std::string& subtype,
                      int32_t errorCode, const std::string& errorType, const std::string& description,
                      int32_t subErrorCode, const std::map<std::string, std::string>& fields) override {
    {
      std::lock_guard<std::mutex> lock(e_->mutex);
      e_->subErrorCodes.push_back(subErrorCode);
    }
    return FakeIngest::sendErrorEvent(contextGuid, subcategory, subtype, errorCode, errorType, description,
                                      subErrorCode, fields);
  }

 private:
  Events* e_;
};

class RecordingVOD : public wftest::FakeVOD {
 public:
  RecordingVOD(wftest::Record* r, Events* e) : FakeVOD(r), e_(e) {}
  void sendServiceEventWithParams(const std::string&, const std::string& name,
                                  const std::map<std::string, std::string>& params) override {
    std::lock_guard<std::mutex> lock(e_->mutex);
    e_->serviceEvents.emplace_back(name, params);
  }

 private:
  Events* e_;
};

// Moves an injected clock on by a second every real millisecond while it lives, so that the
// wrapper's minute-long waits end at once.
class RunningClock {
 public:
  RunningClock() : scoped_(&clock_), thread_([this] {
    while (!stop_.load()) {
      clock_.advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  ~RunningClock() {
    stop_.store(true);
    thread_.join();
  }

 private:
  compat::FakeClock clock_;
  compat::ScopedClock scoped_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A context with recording event channels, a plain view mediator and a user profile that owns
// a wrapper; the wrapper's controller is the scripted one.
class SignInTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    apptest::AppTest::SetUp();
    wftest::Record* r = &record_;
    Events* e = &events_;
    auto& factories = app::collaboratorFactories();
    factories.ingest = [r, e] { return std::unique_ptr<Ingest>(new RecordingIngest(r, e)); };
    factories.vodWrapper = [r, e] { return std::unique_ptr<VODWrapper>(new RecordingVOD(r, e)); };
    ctx_ = makeContext();
    ASSERT_NE(ctx_, nullptr);
    ctx_->locale = "fr_FR";
    ctx_->viewMediator = std::make_unique<ViewMediatorBase>();
    setZynControllerFactory([this](const orvix::zyn::ZynAppLibConfig& config) -> std::unique_ptr<ZynControllerApi> {
      config_ = config;
      return std::move(pending_);
    });
    renew();
  }
  // A new wrapper with a new scripted controller, for the next case of a table.
  void renew() {
    if (controller_) controller_->join();
    pending_ = std::make_unique<ScriptedController>();
    controller_ = pending_.get();
    auto profile = std::make_unique<WrapperProfile>();
    wrapper_ = &profile->wrapper;
    ctx_->userProfile = std::move(profile);
    clearEvents();
  }
  void TearDown() override {
    if (controller_) controller_->join();
    setZynControllerFactory({});
    apptest::AppTest::TearDown();
  }

  // Starts the wrapper with the scripted controller.
  void start() { ASSERT_TRUE(wrapper_->initializeZynWrapper("client-1", "secret-guid", "openid,profile")); }

  std::vector<wftest::RetryEvent> errorEvents() {
    std::lock_guard<std::mutex> lock(record_.mutex);
    return record_.errorEvents;
  }
  // The one error event sent so far, checked whole.
  void expectOnlyErrorEvent(const std::string& description, const std::string& value) {
    const auto sent = errorEvents();
    ASSERT_EQ(sent.size(), 1u) << description;
    const wftest::RetryEvent& e = sent[0];
    EXPECT_EQ(e.contextGuid, "");
    EXPECT_EQ(e.subcategory, "Boot Strap");
    EXPECT_EQ(e.subtype, "error");
    EXPECT_EQ(e.errorCode, 705);
    EXPECT_EQ(e.errorType, "qev");
    EXPECT_EQ(e.description, description);
    EXPECT_EQ(e.fields, (std::map<std::string, std::string>{{"event.value", value}}));
    std::lock_guard<std::mutex> lock(events_.mutex);
    EXPECT_EQ(events_.subErrorCodes, std::vector<int32_t>{0});
  }
  void clearEvents() {
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.errorEvents.clear();
    std::lock_guard<std::mutex> lock2(events_.mutex);
    events_.subErrorCodes.clear();
  }

  wftest::Record record_;
  Events events_;
  ApplicationContext* ctx_ = nullptr;
  std::unique_ptr<ScriptedController> pending_;
  ScriptedController* controller_ = nullptr;
  orvix::zyn::ZynAppLibConfig config_;
  ZynWrapper* wrapper_ = nullptr;
};

}  // namespace sctest
