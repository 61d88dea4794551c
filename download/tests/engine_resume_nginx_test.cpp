// A download killed with SIGKILL in the middle and started again: the restart fetches at most
// the segments that were not complete on disk and the result equals the served file. The engine
// runs in its own process (the dle_get driver) against a rate-limited web server on a free
// loopback port; the test skips when the server program is not installed.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>
#include <unistd.h>

#include "download/engine/resume/quenor_file_manager.h"
#include "download/tests/engine_run_support.h"
#include "download/tests/engine_test_support.h"
#include "download/tests/nginx_support.h"
#include "foundation/process/spawn.h"

namespace zure {
namespace {

constexpr uint64_t kSegment = 65536;
constexpr uint64_t kSegments = 64;
constexpr uint64_t kFileSize = kSegments * kSegment + 4321;

using test::accepts;
using test::findNginx;
using test::freeLoopbackPort;

// A web server serving `www` at 256 KiB/s per connection, logging the Range of every request.
class SlowNginx {
 public:
  ~SlowNginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool signaled = false;
    zuvu::proc::waitStatus(pid_, status, signaled);
  }
  bool start(const std::string& prefix) {
    port_ = freeLoopbackPort();
    for (const char* sub : {"www", "tmp", "logs"}) std::filesystem::create_directories(prefix + "/" + sub);
    const std::string tmp = prefix + "/tmp";
    rangeLog_ = prefix + "/logs/ranges.log";
    const std::string conf = prefix + "/nginx.conf";
    test::writeWhole(conf, "master_process off;\nworker_processes 1;\npid " + prefix + "/nginx.pid;\n"
                           "error_log " + prefix + "/logs/error.log;\nevents { worker_connections 64; }\n"
                           "http {\n  log_format ranges '$connection $request_method $http_range';\n"
                           "  access_log " + rangeLog_ + " ranges;\n"
                           "  client_body_temp_path " + tmp + "/body;\n  proxy_temp_path " + tmp + "/proxy;\n"
                           "  fastcgi_temp_path " + tmp + "/fastcgi;\n  uwsgi_temp_path " + tmp + "/uwsgi;\n"
                           "  scgi_temp_path " + tmp + "/scgi;\n  default_type application/octet-stream;\n"
                           "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                           "    root " + prefix + "/www;\n    limit_rate 256k;\n  }\n}\n");
    pid_ = zuvu::proc::spawnWith({findNginx(), "-p", prefix + "/", "-c", conf, "-e", prefix + "/logs/error.log",
                                  "-g", "daemon off;"},
                                 zuvu::proc::SpawnOptions(zuvu::proc::RunAs::kRoot));
    // Waiting for the server to listen is set-up, not a rule under test.
    for (int i = 0; i < 500 && pid_ > 0 && !accepts(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid_ > 0 && accepts(port_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
  // Segments asked for by the GET requests logged so far, the byte-range check excluded, each
  // with its number of requests. A segment is known by its range's last byte: a retry after a
  // failed transfer asks for the same segment again, whole or from where it stopped.
  std::map<std::string, int> requestedSegments() const {
    const std::string rangeCheck = "bytes=" + std::to_string(kFileSize - 2) + "-";
    std::map<std::string, int> segments;
    for (const Line& line : lines())
      if (line.method == "GET" && line.range.rfind("bytes=", 0) == 0 && line.range.rfind(rangeCheck, 0) != 0)
        ++segments[line.range.substr(line.range.find('-') + 1)];
    return segments;
  }
  // Connections that carried the requests logged so far.
  size_t connections() const {
    std::set<std::string> seen;
    for (const Line& line : lines()) seen.insert(line.connection);
    return seen.size();
  }
  void clearLog() const { std::filesystem::resize_file(rangeLog_, 0); }

 private:
  struct Line {
    std::string connection, method, range;
  };
  std::vector<Line> lines() const {
    std::vector<Line> out;
    std::istringstream log(test::readWhole(rangeLog_));
    for (Line line; log >> line.connection >> line.method >> line.range;) out.push_back(line);
    return out;
  }

  int port_ = 0;
  pid_t pid_ = -1;
  std::string rangeLog_;
};

TEST(EngineResumeTest, KilledDownloadRestartsWithTheMissingSegmentsOnly) {
  if (findNginx().empty()) GTEST_SKIP() << "nginx is not installed";
  const char* binaries = std::getenv("TEST_BINARY_DIR");
  ASSERT_NE(binaries, nullptr);
  const std::string driver = std::string(binaries) + "/tools/bin/dle_get";
  ASSERT_EQ(::access(driver.c_str(), X_OK), 0) << driver;

  test::TempDir dir;
  SlowNginx server;
  ASSERT_TRUE(server.start(dir.file("nginx")));
  const std::string body = test::patternBody(kFileSize);
  test::writeWhole(dir.file("nginx/www/pkg.bin"), body);
  std::filesystem::create_directories(dir.file("out"));
  const std::string output = dir.file("out/pkg.bin");
  const std::string meta = output + ".zivoduzeridu.quenor";
  const std::vector<std::string> argv = {driver, server.url("pkg.bin"), output, "8", "--segment-size=65536", "--quiet"};
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
  options.extraEnv = {"COMPAT_HOME_ROOT=" + dir.file("home"), "http_proxy=", "HTTP_PROXY="};

  // First run: killed once about a quarter of the segments are on disk.
  pid_t child = zuvu::proc::spawnWith(argv, options);
  ASSERT_GT(child, 0);
  uint64_t complete = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (complete < kSegments / 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QuenorFileManager reader;
    if (!reader.openFile(meta)) continue;
    complete = 0;
    for (uint64_t i = 0; i < kSegments; ++i) {
      uint64_t value = 0;
      if (reader.readEntry(i, value) && value == kSegment) ++complete;
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  bool signaled = false;
  ASSERT_TRUE(zuvu::proc::waitStatus(child, status, signaled));
  ASSERT_TRUE(signaled) << "the first run ended before it was killed";
  ASSERT_FALSE(std::filesystem::exists(output));

  // What the meta file holds after the kill: the segments still missing.
  int missing = 0;
  {
    QuenorFileManager reader;
    ASSERT_TRUE(reader.openFile(meta));
    for (uint64_t i = 0; i <= kSegments; ++i) {
      uint64_t value = 0;
      ASSERT_TRUE(reader.readEntry(i, value));
      missing += value != (i < kSegments ? kSegment : 4321);
    }
  }
  ASSERT_GT(missing, 0);
  ASSERT_LT(missing, static_cast<int>(kSegments));

  // Second run: completes, asking only for what was missing.
  server.clearLog();
  child = zuvu::proc::spawnWith(argv, options);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(zuvu::proc::waitStatus(child, status, signaled));
  EXPECT_FALSE(signaled);
  EXPECT_EQ(status, 0);
  const std::map<std::string, int> segments = server.requestedSegments();
  EXPECT_LE(segments.size(), static_cast<size_t>(missing));
  // Each worker fetches its segments over one connection, and the first takes over the one of
  // the size and range requests: at most one connection per worker thread, and one more for each
  // request that was retried (a failed transfer drops its connection; a loaded machine can time
  // one out).
  size_t retried = 0;
  for (const auto& [last, count] : segments) retried += static_cast<size_t>(count - 1);
  EXPECT_LE(server.connections(), 8u + retried);
  EXPECT_TRUE(test::readWhole(output) == body);
  EXPECT_FALSE(std::filesystem::exists(meta));
}

}  // namespace
}  // namespace zure
