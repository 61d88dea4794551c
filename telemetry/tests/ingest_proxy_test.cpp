// The installer's telemetry behind a loopback proxy that asks for Basic credentials: its posts
// never carry empty credentials, the events the proxy holds back stay stored, and the next
// session sends them once it has credentials, from the proxy's address or from the dialog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "compat/platform/settings.h"
#include "foundation/strings/string_utils.h"
#include "foundation/tests/support/proxy_environment.h"
#include "foundation/tests/support/scratch_dir.h"
#include "telemetry/ingest.h"
#include "telemetry/telvor_ingest_wrapper.h"
#include "tools/test_http_server/test_http_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "wonder-pass";
// "Basic " and base64 of "alice:wonder-pass".
constexpr const char* kRightCredentials = "Basic YWxpY2U6d29uZGVyLXBhc3M=";
// Base64 of ":", an empty name and password.
constexpr const char* kEmptyCredentials = "Basic Og==";

class IngestBehindAProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::Settings::instance().setHomeRoot(home_.path());
    ASSERT_TRUE(proxy_.start());
    proxy_.requireProxyAuth(kUser, kPassword);
    proxy_.setReply("/ingest", test_http::reply(200, "{}"));
    // Nothing listens at the service's address: only the proxy can answer.
    setenv("TELVOR_SERVICE_BASE_URL", "http://127.0.0.1:1", 1);
    TelvorIngestWrapper::resetOnlineForTesting();
  }
  void TearDown() override {
    unsetenv("TELVOR_SERVICE_BASE_URL");
    compat::Settings::instance().reset();
  }

  // One installer run's telemetry: started, one event, then the exit's flush.
  void session(const std::string& value, const std::function<void(telemetry::Ingest&)>& prepare = {}) {
    telemetry::Ingest ingest;
    ASSERT_TRUE(ingest.initialize(false));
    if (prepare) prepare(ingest);
    EXPECT_TRUE(ingest.sendAnalyticsEvent("", "Boot Strap", "click", "binary", value, {}));
  }

  // The bytes the telemetry keeps stored in its data folder below the home.
  std::uintmax_t storedEventBytes() const {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().string().find("/com.orvix.telvor/") != std::string::npos && it->is_regular_file(ec))
        bytes += it->file_size(ec);
    return bytes;
  }

  // Whether a post the proxy let through carried the event value.
  bool passed(const std::string& value) const {
    for (const auto& request : proxy_.requests()) {
      if (request.path != "/ingest" || request.header("Proxy-Authorization") != kRightCredentials) continue;
      std::string body;
      if (!StringUtils::gunzipString(request.body, body)) body = request.body;
      if (body.find("\"" + value + "\"") != std::string::npos) return true;
    }
    return false;
  }

  testsupport::ProxyEnvironment environment_;
  ScratchDir home_;
  test_http::TestHttpServer proxy_;
};

TEST_F(IngestBehindAProxyTest, HeldBackEventsStayStoredAndGoOnceTheProxyLetsThemThrough) {
  struct Case {
    const char* name;
    std::string proxyAddress;  // of the second run
    std::function<void(telemetry::Ingest&)> prepare;
  } cases[] = {
      {"credentials in the proxy's address", std::string("http://") + kUser + ":" + kPassword + "@", {}},
      {"credentials given in the dialog", "http://",
       [](telemetry::Ingest& ingest) { ingest.setProxyCredentials(kUser, kPassword); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(home_.path() + "/Library", ec);
    proxy_.clearRequests();

    // No credentials anywhere: the proxy holds the run's events back.
    setenv("http_proxy", ("http://" + proxy_.hostPort()).c_str(), 1);
    session("held back");
    EXPECT_FALSE(passed("held back"));
    EXPECT_GT(storedEventBytes(), 0u);

    // The next run has credentials: the stored event goes with its own.
    setenv("http_proxy", (c.proxyAddress + proxy_.hostPort()).c_str(), 1);
    session("let through", c.prepare);
    EXPECT_TRUE(passed("held back"));
    EXPECT_TRUE(passed("let through"));

    for (const auto& request : proxy_.requests()) EXPECT_NE(request.header("Proxy-Authorization"), kEmptyCredentials);
  }
}

}  // namespace
