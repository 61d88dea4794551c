// A fixture for identity-service operations against a loopback service: the server, recorded
// network events and helper-tool updates, and a wall clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "tools/test_http_server/test_http_server.h"
#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/keyrix/KeyrixRequestSupport.h"
#include "zyn/identity/keyrix/NetworkEvents.h"
#include "zyn/platform/services/ErrorDetails.h"
#include "zyn/platform/tests/SdkTestSupport.h"
#include "zyn/storage/tests/StorageTestSupport.h"

namespace orvix::zyn::test {

// Gives each test a started loopback server and a connector for it. It also records network
// events, counts helper-status updates and pins the wall clock to a fake that only MoveClock
// changes.
class KeyrixLoopbackTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_TRUE(server_.start());
    // The sink appends under mutex_, the same lock Events takes while it reads network_.
    SetNetworkEventSink([this](const NetworkEvent& event) {
      std::lock_guard<std::mutex> lock(mutex_);
      network_.push_back(event);
    });
    internal::SetHelperStatusUpdater([this] { ++helperUpdates_; });
    // Stored error details are cleared before the first request so a test sees only the details
    // its own calls leave.
    ClearStoredErrorDetails();
    connector_ = Make("client-1", "openid");
    // ClearCaches also resets state that outlives one connector (the throttling test shows it
    // restarts throttle states and the reported-refusal set), so no test inherits another's
    // counts.
    connector_->ClearCaches();
  }
  void TearDown() override {
    connector_->ClearCaches();
    // Both hooks capture `this`, so they are unset here; later calls then cannot reach a fixture
    // that is being destroyed.
    internal::SetHelperStatusUpdater(nullptr);
    SetNetworkEventSink(nullptr);
    ClearStoredErrorDetails();
    server_.stop();
    StorageTest::TearDown();
  }

  // A connector of the loopback service (or of `host`).
  std::unique_ptr<KeyrixConnector> Make(const std::string& clientId, const std::string& scope,
                                        const std::string& host = "") {
    // An empty `host` selects the loopback server's URL.
    return std::make_unique<KeyrixConnector>(
        std::make_unique<KeyrixClientInfo>(clientId, "se+cret&x", scope, host.empty() ? server_.url() : host));
  }
  // Copies the matching events out under the lock, so the caller can iterate them without holding
  // mutex_.
  std::vector<NetworkEvent> Events(int32_t subCategory) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<NetworkEvent> out;
    for (const auto& event : network_) {
      if (event.subCategory == subCategory) out.push_back(event);
    }
    return out;
  }
  // Only wallNow reads `at`, so this moves the wall time alone.
  void MoveClock(std::chrono::milliseconds by) { clock_.at += by; }

  // Wall time stays at `at` until MoveClock shifts it. Every cached-profile expiry in these tests
  // is judged against it.
  struct MovableWallClock : compat::FakeClock {
    std::chrono::system_clock::time_point at = UtcInstant(2026, 3, 1, 12, 0, 0, 0);
    std::chrono::system_clock::time_point wallNow() override { return at; }
  } clock_;
  // Declared after clock_, so it is built after the clock it points at and destroyed before it.
  compat::ScopedClock scoped_{&clock_};
  test_http::TestHttpServer server_;
  std::unique_ptr<KeyrixConnector> connector_;
  std::mutex mutex_;
  std::vector<NetworkEvent> network_;
  std::atomic<int> helperUpdates_{0};
};

}  // namespace orvix::zyn::test
