// Test helpers of the workflow: fakes of the collaborators the workflow talks to, all writing
// into one record, and a fixture that puts them into a fresh application context.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/collaborators/ingest.h"
#include "app/collaborators/message_gateway.h"
#include "app/collaborators/product_install_manager.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/tests/app_test_support.h"
#include "app/workflow/workflow_manager.h"

namespace wftest {

// One message as passed to FakeGateway::sendPacket.
struct Packet {
  int32_t type;
  std::string payload;
};

// The arguments of one showErrorAlert call. buttonsKind stays -1 only if it was never set from a
// call.
struct ErrorAlert {
  std::string dialogKey;
  int buttonsKind = -1;
  std::string codeText;
  std::string errorParam;
  std::string titleKey;
  std::vector<std::string> fixes;
  // The workflow's state while the alert was raised.
  int32_t state = -1;
};

// The arguments of one Ingest::sendErrorEvent call, without its unnamed int32_t.
struct RetryEvent {
  std::string contextGuid, subcategory, subtype;
  int32_t errorCode = 0;
  std::string errorType, description;
  std::map<std::string, std::string> fields;
};

// What the fakes saw, and what they answer.
struct Record {
  // Guards the vectors. call(), called(), packetCount() and the fakes that push entries all lock
  // it. The three scalar answers below are read without it.
  std::mutex mutex;
  std::vector<std::string> calls;  // one entry per call, e.g. "showSpinnerScreen:2"
  std::vector<Packet> packets;
  std::vector<ErrorAlert> alerts;
  std::vector<int> progressShown;
  std::vector<int> productActions;
  std::vector<RetryEvent> errorEvents;
  int32_t gatewayState = 0;
  std::string gatewayError;
  // The default answer of FakeUserProfile::getCDNNetworkState until a test sets another one.
  int32_t cdnState = 1;

  void call(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(name);
  }
  // Matches the whole string only. A test therefore spells out the arguments, as in
  // "vod.setProxyCredentials:pu:pp", and a bare name would not match.
  bool called(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& c : calls)
      if (c == name) return true;
    return false;
  }
};

// Its start always succeeds. Connection state and error text are whatever the record holds,
// packets are stored, and the proxy and log-collector starts are logged as calls.
class FakeGateway : public MessageGateway {
 public:
  explicit FakeGateway(Record* r) : r_(r) {}
  bool InitMessageGateway(const CommandLineParser&) override { return true; }
  void blessHelperTool() override {}
  int32_t connectionState() const override { return r_->gatewayState; }
  std::string lastErrorText() const override { return r_->gatewayError; }
  int32_t sendPacket(int32_t type, const std::string& payload) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->packets.push_back({type, payload});
    return 0;
  }
  void sendProxyData() override { r_->call("sendProxyData"); }
  void sendStartLct() override { r_->call("sendStartLct"); }

 private:
  Record* r_;
};

// Logs each screen and dialog request as a call. Progress percentages and error alerts are stored
// in their own vectors. showProxyAlert always reports success.
class FakeMediator : public ViewMediatorBase {
 public:
  explicit FakeMediator(Record* r) : r_(r) {}
  void showSpinnerScreen(int kind) override { r_->call("showSpinnerScreen:" + std::to_string(kind)); }
  bool showProxyAlert() override {
    r_->call("showProxyAlert");
    return true;
  }
  void startSignIn() override { r_->call("startSignIn"); }
  void setProxyCredentials(const std::string& user, const std::string& password) override {
    r_->call("mediator.setProxyCredentials:" + user + ":" + password);
  }
  void updateOLUProgress(int percentage) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->progressShown.push_back(percentage);
  }
  void showErrorAlert(const std::string& dialogKey, int buttonsKind, const std::string& codeText,
                      const std::string& errorParam, const std::string& titleKey, const std::string&, bool,
                      const std::vector<std::string>& fixes, const std::string&) override {
    // Reads the current state through the context singleton when the alert is raised, or uses -1
    // when there is no context or no manager. This lets a test check which state raised an alert.
    ApplicationContext* ctx = ApplicationContext::peekInstance();
    const int32_t state = ctx && ctx->workflowManager ? ctx->workflowManager->getCurrentState() : -1;
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->alerts.push_back({dialogKey, buttonsKind, codeText, errorParam, titleKey, fixes, state});
  }
  void showConfirmationAlert(const std::string& dialogKey, const std::string&, const std::string&, int) override {
    r_->call("showConfirmationAlert:" + dialogKey);
  }
  void showQuitConfirmation() override { r_->call("showQuitConfirmation"); }
  void showLCTQuitConfirm() override { r_->call("showLCTQuitConfirm"); }

 private:
  Record* r_;
};

// Never reports a logged-in user. Its CDN answer comes from the record, so a test can script it.
class FakeUserProfile : public UserProfile {
 public:
  explicit FakeUserProfile(Record* r) : r_(r) {}
  void initSignInConfig(const std::string&) override {}
  bool checkIfUserLoggedIn() override { return false; }
  void setProxyCredentials() override { r_->call("userProfile.setProxyCredentials"); }
  int32_t getCDNNetworkState(bool) override { return r_->cdnState; }

 private:
  Record* r_;
};

// Stores each requested product action, so tests can compare the whole sequence, such as {0, 0,
// 0}.
class FakeProductInstallManager : public ProductInstallManager {
 public:
  explicit FakeProductInstallManager(Record* r) : r_(r) {}
  void productPerformAction(int action) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->productActions.push_back(action);
  }

 private:
  Record* r_;
};

// Analytics events are accepted and dropped. Error events are stored in full, so retries can be
// checked field by field.
class FakeIngest : public Ingest {
 public:
  explicit FakeIngest(Record* r) : r_(r) {}
  bool sendAnalyticsEvent(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::map<std::string, std::string>&) override {
    return true;
  }
  bool sendErrorEvent(const std::string& contextGuid, const std::string& subcategory, const std::string& subtype,
                      int32_t errorCode, const std::string& errorType, const std::string& description, int32_t,
                      const std::map<std::string, std::string>& fields) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->errorEvents.push_back({contextGuid, subcategory, subtype, errorCode, errorType, description, fields});
    return true;
  }
  void sendQuitEvent() override { r_->call("ingest.sendQuitEvent"); }
  void setProxyCredentials(const std::string& user, const std::string& password) override {
    r_->call("ingest.setProxyCredentials:" + user + ":" + password);
  }

 private:
  Record* r_;
};

// Logs quit and retry events and the proxy credentials it receives, with their arguments, as
// calls.
class FakeVOD : public VODWrapper {
 public:
  explicit FakeVOD(Record* r) : r_(r) {}
  void sendQuitEvent() override { r_->call("vod.sendQuitEvent"); }
  void sendDownloadRetryEvent(const std::string& name) override { r_->call("vod.sendDownloadRetryEvent:" + name); }
  void setProxyCredentials(const std::string& user, const std::string& password) override {
    r_->call("vod.setProxyCredentials:" + user + ":" + password);
  }

 private:
  Record* r_;
};

// A context with the fakes in place and its workflow manager, below a private root and home;
// not root, parent process, UI mode.
class WorkflowTest : public apptest::AppTest {
 protected:
  // What a test prepares on the machine before the installer process starts (its context is
  // made): below the roots, which are set by then.
  virtual void prepareMachine() {}

  // Ingest and VOD are installed as factories before makeContext, so the context made there gets
  // the fakes. The other four fakes replace the context's members afterwards. Each fake keeps a
  // pointer to record_, which lives as long as the fixture.
  void SetUp() override {
    apptest::AppTest::SetUp();
    Record* r = &record_;
    auto& factories = app::collaboratorFactories();
    factories.ingest = [r] { return std::unique_ptr<Ingest>(new FakeIngest(r)); };
    factories.vodWrapper = [r] { return std::unique_ptr<VODWrapper>(new FakeVOD(r)); };
    prepareMachine();
    ctx_ = makeContext();
    // A failed ASSERT only leaves SetUp, which leaves wm_ null for the test body.
    ASSERT_NE(ctx_, nullptr);
    ctx_->messageGateway = std::make_unique<FakeGateway>(r);
    ctx_->viewMediator = std::make_unique<FakeMediator>(r);
    ctx_->userProfile = std::make_unique<FakeUserProfile>(r);
    ctx_->productInstallManager = std::make_unique<FakeProductInstallManager>(r);
    wm_ = ctx_->workflowManager.get();
    // The temporary folder counts as usable unless a test says otherwise.
    wm_->tmpFolderChecks.isAccessible = [] { return true; };
  }

  // Returns a copy, so each call is a fresh snapshot of the workflow data, and changes to it do
  // not reach the manager.
  WorkflowData data() const { return wm_->getWorkflowData(); }
  std::string codeText() const { return workflowText(data().errorCodeText); }
  std::string description() const { return workflowText(data().errorDescription); }
  size_t packetCount() {
    std::lock_guard<std::mutex> lock(record_.mutex);
    return record_.packets.size();
  }

  Record record_;
  ApplicationContext* ctx_ = nullptr;
  WorkflowManager* wm_ = nullptr;
};

}  // namespace wftest
