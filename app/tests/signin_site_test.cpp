// The local services' sign-in site and the browser stand-in: the demo user signs in through
// the sign-in page and through a browser delegation with nobody at the machine, the tokens
// carry the claims the sign-in SDK reads, and neither leaves the loopback interface.
#include <gtest/gtest.h>
#include <json/json.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tests/loopback_listener.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/base64.h"
#include "foundation/system/unique_fd.h"
#include "foundation/tests/support/scratch_dir.h"
#include "tools/services/services_launcher.h"

namespace {

// The code of the first return to the intercept address in the stand-in's log of fetched pages.
std::string interceptCode(const std::string& log) {
  const std::string marker = "/intercept/?code=";
  const size_t at = log.find(marker);
  if (at == std::string::npos) return {};
  const size_t from = at + marker.size();
  return log.substr(from, log.find_first_of("& \t\r\n", from) - from);
}

class SignInSiteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(services_.start(true)); }

  int get(const std::string& target, std::string& body) { return services_.exchange("GET", target, "", body); }
  int post(const std::string& target, std::string& body) { return services_.exchange("POST", target, "", body); }

  // Runs the stand-in in the foreground; its exit status, and the pages it fetched in log.
  int browse(const std::string& address, std::string& log) {
    const std::string file = logs_.sub("browser-" + std::to_string(++runs_) + ".log");
    std::string output;
    int status = -1;
    zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, {std::string(std::getenv("TEST_BINARY_DIR")) + "/tools/bin/xdg-open", address}, output,
                           status, {"BROWSER_STANDIN_WAIT=1", "BROWSER_STANDIN_LOG=" + file, "BROWSER_STANDIN_REAL="});
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    log = text.str();
    return status;
  }

  static Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    Json::parseFromStream(builder, in, &value, &errors);
    return value;
  }

  // The claims of a JWT-shaped token, as the sign-in SDK decodes them.
  static Json::Value claims(const std::string& token) {
    const size_t first = token.find('.');
    const size_t second = token.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos || token.find('.', second + 1) != std::string::npos)
      return Json::Value();
    const std::string part = token.substr(first + 1, second - first - 1);
    std::string payload;
    bool ok = false;
    Base64Decode(part.data(), part.data() + part.size(), payload, ok);
    return ok ? parse(payload) : Json::Value();
  }

  // A token as a query value: base64's "+", "/" and "=" escaped.
  static std::string queryValue(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '+') out += "%2B";
      else if (c == '/') out += "%2F";
      else if (c == '=') out += "%3D";
      else out += c;
    }
    return out;
  }

  services_launch::ServicesLauncher services_;
  int runs_ = 0;
  ScratchDir logs_;  // the stand-in's logs, gone with the test
};

TEST_F(SignInSiteTest, TheBrowserSignsInOnThePageAndTheCodeBuysTokensOnce) {
  const std::string intercept = services_.url() + "/intercept/";
  const std::string authorize = "/keyrix/authorize/v3?client_id=QevB1&state=s1&redirect_uri=" + intercept;
  std::string page;
  ASSERT_EQ(get(authorize, page), 200);
  EXPECT_NE(page.find("Demo User"), std::string::npos) << page;
  EXPECT_NE(page.find(">Sign in</button>"), std::string::npos) << page;

  std::string log;
  ASSERT_EQ(browse(services_.url() + authorize, log), 0) << log;
  const std::string code = interceptCode(log);
  ASSERT_FALSE(code.empty()) << log;
  EXPECT_NE(log.find("/intercept/?code=" + code + "&state=s1 -> 200"), std::string::npos) << log;

  std::string answer;
  ASSERT_EQ(post("/keyrix/token/v4?grant_type=authorization_code&client_id=QevB1&device_id=dev1&code=" + code,
                 answer), 200) << answer;
  const Json::Value tokens = parse(answer);
  const std::string deviceToken = tokens["device_token"].asString();
  EXPECT_EQ(claims(deviceToken)["user_id"].asString(), "demo-user@DemoOrg") << deviceToken;
  EXPECT_EQ(claims(deviceToken)["device_id"].asString(), "dev1") << deviceToken;
  EXPECT_GT(tokens["expires_in"].asUInt64(), 0u);
  EXPECT_EQ(tokens["email"].asString(), "demo.user@example.test");
  const Json::Value jwt = claims(tokens["access_token"].asString());
  EXPECT_EQ(jwt["user_id"].asString(), "demo-user@DemoOrg");
  EXPECT_EQ(jwt["client_id"].asString(), "QevB1");
  EXPECT_EQ(jwt["device_id"].asString(), "dev1");
  EXPECT_FALSE(jwt["id"].asString().empty());

  // A code buys tokens once; the device token buys them again.
  EXPECT_EQ(post("/keyrix/token/v4?grant_type=authorization_code&client_id=QevB1&code=" + code, answer), 400);
  EXPECT_EQ(post("/keyrix/token/v4?grant_type=device&client_id=QevB1&device_id=dev1&device_token=" + queryValue(deviceToken),
                 answer), 200);
  EXPECT_EQ(parse(answer)["device_token"].asString(), deviceToken);
  EXPECT_EQ(post("/keyrix/token/v4?grant_type=device&client_id=QevB1&device_token=other", answer), 400);

  ASSERT_EQ(get("/keyrix/profile/v1", answer), 200);
  EXPECT_EQ(parse(answer)["userId"].asString(), "demo-user@DemoOrg");
  ASSERT_EQ(get("/keyrix/organizations/v2", answer), 200);
  EXPECT_EQ(parse(answer)[0]["orgRef"]["ident"].asString(), "DEMO0RG1");
}

// The installer's embedded sign-in names no redirect_uri: the page returns to the intercept
// address the installer watches below the common base address, with a code that buys a device
// token as the sign-in SDK asks for it (grant "device" with the code).
TEST_F(SignInSiteTest, TheEmbeddedSignInReturnsToTheInterceptAddressWithACode) {
  const std::string authorize =
      "/keyrix/authorize/v3?client_id=QevB1&response_type=device&hashed_device_id=h&prompt=none&scope=openid";
  std::string page;
  ASSERT_EQ(get(authorize, page), 200) << page;
  EXPECT_NE(page.find(">Sign in</button>"), std::string::npos) << page;
  EXPECT_EQ(page.find("name=\"redirect_uri\""), std::string::npos) << page;

  std::string log;
  ASSERT_EQ(browse(services_.url() + authorize, log), 0) << log;
  const std::string code = interceptCode(log);
  ASSERT_FALSE(code.empty()) << log;
  EXPECT_NE(log.find("/intercept/?code=" + code + " -> 200"), std::string::npos) << log;
  std::string answer;
  ASSERT_EQ(post("/keyrix/token/v4?grant_type=device&client_id=QevB1&device_id=dev1&code=" + code, answer), 200)
      << answer;
  const Json::Value tokens = parse(answer);
  EXPECT_EQ(claims(tokens["device_token"].asString())["user_id"].asString(), "demo-user@DemoOrg") << answer;
  EXPECT_EQ(claims(tokens["access_token"].asString())["user_id"].asString(), "demo-user@DemoOrg");
}

TEST_F(SignInSiteTest, ADelegationCompletesWhenTheBrowserVisitsItsExternalPage) {
  std::string answer;
  ASSERT_EQ(get("/darq/delegation/browser/v1/urls?client_id=web&redirect_uri=" + services_.url() + "/intercept/",
                answer), 200);
  const Json::Value urls = parse(answer);
  const std::string internal = urls["internal_url"].asString();
  const std::string id = internal.substr(internal.find("delegated_request_id=") + 21);
  ASSERT_FALSE(id.empty()) << answer;
  const std::string poll = "/darq/delegation/browser/v1/requests?client_id=web&delegated_request_id=" + id;
  ASSERT_EQ(get(poll, answer), 200);
  EXPECT_EQ(parse(answer)["status"].asString(), "PENDING");

  std::string log;
  ASSERT_EQ(browse(urls["external_url"].asString(), log), 0) << log;
  ASSERT_EQ(get(poll, answer), 200);
  const Json::Value done = parse(answer);
  EXPECT_EQ(done["status"].asString(), "COMPLETE");
  ASSERT_FALSE(done["authorization_code"].asString().empty());
  EXPECT_EQ(post("/keyrix/token/v4?grant_type=bearer_authorization_code_device&client_id=web&device_id=d&code=" +
                     done["authorization_code"].asString(),
                 answer), 200);
  EXPECT_EQ(claims(parse(answer)["device_token"].asString())["user_id"].asString(), "demo-user@DemoOrg") << answer;
}

// Only loopback addresses: given to the browser, redirected to, or asked of the sign-in page.
TEST_F(SignInSiteTest, NeitherTheSiteNorTheBrowserLeavesTheLoopbackInterface) {
  std::string answer, log;
  EXPECT_EQ(get("/keyrix/authorize/v3?redirect_uri=http://example.com/intercept", answer), 400);
  EXPECT_EQ(post("/keyrix/authorize/v3?redirect_uri=https://127.0.0.1.example.com/", answer), 400);
  EXPECT_EQ(get("/darq/delegation/browser/v1/urls?redirect_uri=http://user@example.com/", answer), 400);
  // A loopback host with another one behind it, and addresses that would split the redirect's
  // header with a line break of their own.
  for (const std::string redirect : {"http://[::1]evil.example/", "http://127.0.0.1:80evil.example/",
                                     "http://127.0.0.1/%0D%0ASet-Cookie:%20a=b", "http://[::1]/%0Ax"}) {
    EXPECT_EQ(get("/keyrix/authorize/v3?redirect_uri=" + redirect, answer), 400) << redirect;
    EXPECT_EQ(post("/keyrix/authorize/v3?redirect_uri=" + redirect, answer), 400) << redirect;
    EXPECT_EQ(get("/darq/delegation/browser/v1/urls?redirect_uri=" + redirect, answer), 400) << redirect;
  }
  EXPECT_EQ(browse("http://[::1]evil.example/", log), 1);
  for (const std::string address : {"https://example.com/", "http://example.com/", "file:///etc/passwd",
                                    "http://127.0.0.1.example.com/", "http://user@example.com:80/"}) {
    EXPECT_EQ(browse(address, log), 1) << address;
    EXPECT_NE(log.find("refused"), std::string::npos) << address << log;
  }
  services_launch::Reply outside;
  outside.status = 302;
  outside.headers = {{"Location", "http://example.com/next"}};
  ASSERT_TRUE(services_.setReply("/zuzu/signin", outside));
  EXPECT_EQ(browse(services_.url() + "/zuzu/signin", log), 1);
  EXPECT_NE(log.find("refused (not a loopback http address): http://example.com/next"), std::string::npos) << log;
}

// The demo world's other services: the sign-in SDK's feature flags (with their tag, and 304 for
// a fetch that names it) and the questionnaire's answers.
TEST_F(SignInSiteTest, TheFeatureFlagsAndTheQuestionnairesAnswersAreServed) {
  std::string answer;
  ASSERT_EQ(get("/fg/api/v2/feature?clientId=ZynBaseFeatureClient&meta=true", answer), 200);
  const Json::Value flags = parse(answer);
  const Json::Value& release = flags["clients"]["ZynBaseFeatureClient"]["releases"][0];
  EXPECT_EQ(release["meta"][0]["k"].asString(), "FeatureFlagsVersion") << answer;
  EXPECT_GT(flags["ttl"].asInt(), 0) << answer;
  EXPECT_EQ(post("/int/v1/users/me/surfaces/ludi/context/KQRT/answers", answer), 200);
  EXPECT_EQ(get("/int/v1/users/me/surfaces/ludi/context/KQRT/answers", answer), 404);
  // A test's script still comes first.
  services_launch::Reply scripted;
  scripted.status = 503;
  ASSERT_TRUE(services_.setReply("/int/v1/users/me/surfaces/ludi/context/KQRT/answers", scripted));
  EXPECT_EQ(post("/int/v1/users/me/surfaces/ludi/context/KQRT/answers", answer), 503);
}

// A body above the bound is refused once the headers announce it, before any of it is sent:
// the answer comes while the client still holds the whole body back. One of no stated length
// is refused likewise.
TEST_F(SignInSiteTest, ABodyAboveTheBoundIsRefusedBeforeItIsRead) {
  for (const auto& [header, status] : std::vector<std::pair<std::string, std::string>>{
           {"Content-Length: 419430400", "413"}, {"Content-Length: 99999999999999999999", "413"},
           {"Transfer-Encoding: chunked", "411"}}) {
    zuvu::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(services_.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A bound for a server that waits for the body instead, never an order of events.
    const timeval wait{60, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const std::string request = "POST /ingest HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header + "\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buffer[64] = {};
    const ssize_t got = ::recv(fd.get(), buffer, sizeof(buffer) - 1, 0);
    ASSERT_GT(got, 0) << header << ": no answer before the body";
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)).substr(0, 12), "HTTP/1.1 " + status) << header;
  }
  std::string answer;
  EXPECT_EQ(services_.exchange("POST", "/ingest", std::string(1 << 20, 'x'), answer), 200);
}

// The browser stand-in reads at most 4 MiB of a page: a page that announces 256 MiB and keeps
// sending is given up, and the stand-in's memory stays far below the page.
// This process's peak resident memory in KiB (VmHWM).
static long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(SignInSiteTest, TheBrowserReadsAPageOnlyUpToItsBound) {
  apptest::LoopbackListener listener;
  ASSERT_TRUE(listener.open());
  constexpr size_t kPage = 256u << 20;
  // One page, sent until it is whole or the reader has gone.
  std::thread server([&listener] {
    zuvu::UniqueFd client(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) return;
    char request[4096];
    (void)!::recv(client.get(), request, sizeof(request), 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(kPage) + "\r\n\r\n";
    if (::send(client.get(), head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
    const std::string block(64 * 1024, 'x');
    for (size_t sent = 0; sent < kPage; sent += block.size())
      if (::send(client.get(), block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
  });
  const std::string file = logs_.sub("browser-big.log");
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
  options.extraEnv = {"BROWSER_STANDIN_WAIT=1", "BROWSER_STANDIN_LOG=" + file, "BROWSER_STANDIN_REAL="};
  const std::string page = "http://127.0.0.1:" + std::to_string(listener.port) + "/big";
  const pid_t pid = zuvu::proc::spawnWith({std::string(std::getenv("TEST_BINARY_DIR")) + "/tools/bin/xdg-open", page},
                                          options);
  ASSERT_GT(pid, 0);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  server.join();
  std::ifstream in(file);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(log.str().find("page too large (over 4194304 bytes): " + page), std::string::npos) << log.str();
  // Peak resident memory in KiB: the stand-in and its sanitizer's own, never the page. The
  // kernel also counts the forked copy of this process before its exec (its resident pages are
  // this process's), so the bound is at least this process's own peak, which a loaded machine
  // can push past the stand-in's.
  const long bound = std::max<long>(128 * 1024, peakResidentKiB() + 16 * 1024);
  EXPECT_LT(usage.ru_maxrss, bound);
  EXPECT_LT(bound, static_cast<long>(kPage >> 10)) << "this process is too large to tell a read page";
}

// A test makes one route fail once: the next request after gets the usual answer.
TEST_F(SignInSiteTest, ARouteFailsOnceThenAnswersAsBefore) {
  std::string answer;
  ASSERT_TRUE(services_.failOnce("/keyrix/profile/v1", 503));
  EXPECT_EQ(get("/keyrix/profile/v1", answer), 503);
  EXPECT_EQ(get("/keyrix/profile/v1", answer), 200);
  services_launch::Reply scripted;
  scripted.body = R"({"userId":"scripted"})";
  ASSERT_TRUE(services_.setReply("/keyrix/profile/v1", scripted));
  ASSERT_TRUE(services_.failOnce("/keyrix/profile/v1", 500));
  EXPECT_EQ(get("/keyrix/profile/v1", answer), 500);
  EXPECT_EQ(get("/keyrix/profile/v1", answer), 200);
  EXPECT_EQ(answer, scripted.body);
  EXPECT_FALSE(services_.failOnce("/not/a/service", 500));
  EXPECT_FALSE(services_.failOnce("/keyrix/profile/v1", 200));
}

}  // namespace
