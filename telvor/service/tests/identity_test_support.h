// What the identity tests share: the test-only way into the identity manager (the SDK itself
// offers no way to give it an access token), and a session fixture with a host that keeps each
// request for the test to answer, one recording instance, and identity endpoints of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session_test_support.h"
#include "telvor/core/tests/http_fake_host.h"
#include "telvor/service/api/telvor.h"
#include "telvor/service/identity/identity_manager.h"

namespace telvor::test {

struct IdentityManagerPeer {
  using Type = IdentityManager::RequestType;
  static void setAccessToken(IdentityManager& m, std::string token) {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.accessToken = std::move(token);
  }
  static void setRecords(IdentityManager& m, std::shared_ptr<service::keyrix::Profile> profile,
                         std::shared_ptr<service::quor::TrackingFlag> flag) {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.profile = std::move(profile);
    m.trackingFlag = std::move(flag);
  }
  static std::shared_ptr<service::keyrix::Profile> profile(IdentityManager& m) {
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.profile;
  }
  static std::shared_ptr<service::quor::TrackingFlag> trackingFlag(IdentityManager& m) {
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.trackingFlag;
  }
  static bool hasRetryHandler(IdentityManager& m, Type type) {
    std::lock_guard<std::mutex> lock(m.mutex);
    return static_cast<bool>(type == Type::Profile ? m.profileRetryHandler : m.trackingFlagRetryHandler);
  }
  static bool hasRequest(IdentityManager& m, Type type) {
    std::lock_guard<std::mutex> lock(m.mutex);
    return static_cast<bool>(type == Type::Profile ? m.profileRequest : m.trackingFlagRequest);
  }
};

class IdentityTest : public SessionTest {
 protected:
  // Environment stage: a bare identity host and a permission base URL with a scheme and a
  // trailing "/".
  static constexpr const char* kProfileUrl = "https://id.test:8443/keyrix/profile";
  static constexpr const char* kFlagUrl = "http://perm.test/base/fetch_user_tracking_flag";

  // The session and its engine go before the host that made the engine's host session.
  ~IdentityTest() override { resetSession(); }

  // A fresh session, online, with one instance and the test endpoints; a token unless told.
  void start(const std::string& token = "tok-1") {
    base = host.sent().size();
    telvor_ingest_handle handle = nullptr;
    ASSERT_EQ(telvor_ingest_start("first", nullptr, nullptr, &handle), 0);
    instance = fake(handle);
    ASSERT_EQ(telvor_online(), 0);
    editConfig([](service::config::session::Config& c) {
      c.reserved.identity.endpoint[Environment::stage] = {"id.test:8443", 1};
      c.reserved.permission.endpoint[Environment::stage] = {"http://perm.test/base/", 1};
    });
    session().setIdentityEnvironment(Environment::stage);
    if (!token.empty()) IdentityManagerPeer::setAccessToken(manager(), token);
    // Broadcasts run in order: once the mark arrives, the start-up's state updates are behind.
    session().logMetaEvent(MetaEvent{"mark"});
    ASSERT_TRUE(waitUntil([&] { return instance->count("logMetaEvent mark") == 1; }));
  }
  void restart(const std::string& token = "tok-1") {
    resetSession();  // takes the process-wide logger with it
    setLogger(std::make_unique<KeepAllLogger>(sink_, appliedLevel));
    start(token);
  }

  template <class Edit>
  void editConfig(Edit edit) {
    service::config::session::Config c = session().configProvider().get();
    edit(c);
    session().configProvider().updateConfig(std::move(c));
  }

  Session& session() { return Session::instance(); }
  IdentityManager& manager() { return session().identityManager(); }

  // Requests the host has been sent since the last start.
  size_t sentCount() { return host.sent().size() - base; }
  bool waitForSent(size_t n) {
    return waitUntil([&] { return sentCount() >= n; });
  }
  // The n-th of them, counting from 1.
  FakeHost::Sent sent(size_t n) { return host.sent().at(base + n - 1); }

  // Waits for the n-th request since the last start and answers it.
  void answer(size_t n, uint32_t status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    ASSERT_TRUE(waitForSent(n)) << "request " << n << " never sent";
    host.status = status;
    host.responseBody = std::move(body);
    host.responseHeaders = std::move(headers);
    host.answer(sent(n).context);
  }

  // The instance's calls after the start-up mark.
  std::vector<std::string> calls() {
    std::vector<std::string> all = instance->calls();
    const auto mark = std::find(all.begin(), all.end(), "logMetaEvent mark");
    return std::vector<std::string>(mark == all.end() ? all.begin() : mark + 1, all.end());
  }
  // The meta events after the mark, in order.
  std::vector<std::string> metaEvents() {
    std::vector<std::string> out;
    for (const std::string& call : calls())
      if (call.rfind("logMetaEvent ", 0) == 0) out.push_back(call.substr(13));
    return out;
  }
  size_t countCalls(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& call : calls()) n += call.rfind(prefix, 0) == 0;
    return n;
  }
  bool waitForMetaEvents(size_t n) {
    return waitUntil([&] { return metaEvents().size() >= n; });
  }

  FakeHost host;
  FakeInstance* instance = nullptr;
  size_t base = 0;  // requests sent before the last start
};

}  // namespace telvor::test
