// Test helpers of the sign-in client object: a fresh application context whose user profile is
// the real one, its SDK wrapper driven by the scripted controller, and the identity, delegation
// and CDN services played by the local services program on loopback.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/config/service_hosts.h"
#include "signin-client/signin_user_profile.h"
#include "signin-client/tests/signin_test_support.h"
#include "tools/services/services_launcher.h"

namespace uptest {

using services_launch::Recorded;
using services_launch::Reply;

class ProfileTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    apptest::AppTest::SetUp();
    ASSERT_TRUE(services_.start()) << "the local services program did not start";
    auto& hosts = app::ServiceHosts::instance();
    for (bool stage : {true, false}) {
      hosts.setIdentityBaseUrl(stage, services_.url());
      hosts.setDelegationBaseUrl(stage, services_.url());
    }
    for (app::ServiceClass serviceClass : {app::ServiceClass::Stage, app::ServiceClass::QE,
                                           app::ServiceClass::Production})
      hosts.setBaseUrl(serviceClass, true, services_.url());
    hosts.setInterceptBaseUrl(services_.url() + "/intercept");

    wftest::Record* r = &record_;
    sctest::Events* e = &events_;
    auto& factories = app::collaboratorFactories();
    factories.ingest = [r, e] { return std::unique_ptr<Ingest>(new sctest::RecordingIngest(r, e)); };
    factories.vodWrapper = [r, e] { return std::unique_ptr<VODWrapper>(new sctest::RecordingVOD(r, e)); };
    factories.userProfile = [] { return std::unique_ptr<UserProfile>(new signin_client::SignInUserProfile); };
    pending_ = std::make_unique<sctest::ScriptedController>();
    controller_ = pending_.get();
    setZynControllerFactory([this](const orvix::zyn::ZynAppLibConfig& config) -> std::unique_ptr<ZynControllerApi> {
      config_ = config;
      return std::move(pending_);
    });
    ctx_ = makeContext();
    ASSERT_NE(ctx_, nullptr);
    ctx_->locale = "de_DE";
    ctx_->viewMediator = std::make_unique<ViewMediatorBase>();
    profile_ = static_cast<signin_client::SignInUserProfile*>(ctx_->userProfile.get());
    profile_->initSignInConfig("PROD");
  }
  void TearDown() override {
    if (controller_) controller_->join();
    // The profile goes with the context, and the SDK's controller with it.
    ApplicationContext::destroyInstance();
    setZynControllerFactory({});
    apptest::AppTest::TearDown();
  }

  // Starts the wrapper on the scripted controller, as the proxy-check state does.
  void startSdk() { profile_->initializeZynWrapper(); }

  void reply(const std::string& path, int status, const std::string& body, services_launch::HeaderList headers = {}) {
    ASSERT_TRUE(services_.setReply(path, Reply{status, std::move(headers), body})) << path;
  }
  std::vector<Recorded> requestsTo(const std::string& path) const { return services_.requestsTo(path); }

  // The scripted controller's calls whose line starts with name.
  std::vector<std::string> callsNamed(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& call : controller_->calls())
      if (call.rfind(name, 0) == 0) out.push_back(call);
    return out;
  }

  std::vector<sctest::AnalyticsEvent> analytics() {
    std::lock_guard<std::mutex> lock(events_.mutex);
    return events_.analytics;
  }

  services_launch::ServicesLauncher services_;
  wftest::Record record_;
  sctest::Events events_;
  std::unique_ptr<sctest::ScriptedController> pending_;
  sctest::ScriptedController* controller_ = nullptr;
  orvix::zyn::ZynAppLibConfig config_;
  ApplicationContext* ctx_ = nullptr;
  signin_client::SignInUserProfile* profile_ = nullptr;
};

}  // namespace uptest
