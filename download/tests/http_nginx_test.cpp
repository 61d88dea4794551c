// The HTTP communicator and the download set-up against a real web server: ranges, ETags and
// Retry-After as a production server sends them. Each test starts its own server on a free
// loopback port with a private prefix, and skips when the server program is not installed.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "compat/platform/clock.h"
#include "download/engine/data/download_global_data.h"
#include "download/tests/engine_test_support.h"
#include "download/tests/nginx_support.h"
#include "download/tests/http_test_support.h"
#include "foundation/process/spawn.h"

namespace zure {
namespace {

using test::Endpoint;
using test::readAll;
using test::TempDir;

using test::accepts;
using test::findNginx;
using test::freeLoopbackPort;

// Builds a deterministic body of `size` bytes in which each byte mixes its index with index /
// 4093, so a range read from the wrong offset shows up as different content. For example, i = 2
// gives 262 & 0xff = 6, and i = 4093 gives (536183 + 1) & 0xff.
std::string fileBody(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  return body;
}

// One web server process serving `www` below a private prefix.
class NginxServer {
 public:
  ~NginxServer() { stop(); }

  // Picks the port before writing the configuration, because configuration() reads port_. Then
  // spawns the server and polls the port up to 500 times, 10 ms apart (about 5 seconds). Returns
  // false when the program is missing, no port was found, the spawn failed or the port never
  // accepts.
  bool start(const std::string& prefix) {
    const std::string binary = findNginx();
    port_ = freeLoopbackPort();
    if (binary.empty() || port_ == 0) return false;
    // The configuration points the document root, the temp paths and the error log below these
    // three directories, so they must exist before the server starts.
    for (const char* sub : {"www", "tmp", "logs"}) std::filesystem::create_directories(prefix + "/" + sub);
    const std::string conf = prefix + "/nginx.conf";
    test::writeWhole(conf, configuration(prefix));
    // "daemon off;" keeps the server in the foreground as the spawned child, so pid_ names the
    // process that stop() signals and reaps.
    pid_ = zuvu::proc::spawnWith({binary, "-p", prefix + "/", "-c", conf, "-e", prefix + "/logs/error.log", "-g",
                                  "daemon off;"},
                                 zuvu::proc::SpawnOptions(zuvu::proc::RunAs::kRoot));
    if (pid_ <= 0) return false;
    // Waiting for the server to listen is set-up, not a rule under test.
    for (int i = 0; i < 500 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return accepts(port_);
  }
  // Sends SIGTERM and reaps the child so no zombie remains. Resetting pid_ to -1 makes the
  // destructor's later call return at once.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool signaled = false;
    zuvu::proc::waitStatus(pid_, status, signaled);
    pid_ = -1;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

 private:
  // One process with one worker. Under /norange/, max_ranges 0 makes the server ignore Range and
  // send the whole file. The busy and toomany locations answer 503 or 429, and `always` adds
  // Retry-After to these error responses, which add_header otherwise skips.
  std::string configuration(const std::string& prefix) const {
    const std::string tmp = prefix + "/tmp";
    return "master_process off;\n"
           "worker_processes 1;\n"
           "pid " + prefix + "/nginx.pid;\n"
           "error_log " + prefix + "/logs/error.log;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "  access_log off;\n"
           "  client_body_temp_path " + tmp + "/body;\n"
           "  proxy_temp_path " + tmp + "/proxy;\n"
           "  fastcgi_temp_path " + tmp + "/fastcgi;\n"
           "  uwsgi_temp_path " + tmp + "/uwsgi;\n"
           "  scgi_temp_path " + tmp + "/scgi;\n"
           "  default_type application/octet-stream;\n"
           "  server {\n"
           "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
           "    root " + prefix + "/www;\n"
           "    location /norange/ { max_ranges 0; }\n"
           "    location = /busy30 { add_header Retry-After 30 always; return 503; }\n"
           "    location = /busy61 { add_header Retry-After 61 always; return 503; }\n"
           "    location = /toomany { add_header Retry-After 5 always; return 429; }\n"
           "  }\n"
           "}\n";
  }

  // 0 until start() finds a port; url() builds URLs with whatever value it holds.
  int port_ = 0;
  // -1 means no child is running; stop() does nothing then.
  pid_t pid_ = -1;
};

class HttpNginxTest : public ::testing::Test {
 protected:
  // Skips before anything is started. Clears the proxy variables before any request so traffic
  // stays on loopback. The body is 3 * 1024 * 1024 + 517 = 3146245 bytes, not a multiple of any
  // read step used here. The same bytes are written under norange/ so both locations serve
  // identical content.
  void SetUp() override {
    if (findNginx().empty()) GTEST_SKIP() << "nginx is not installed";
    test::clearProxyEnvironment();
    ASSERT_TRUE(server_.start(dir_.file("nginx")));
    body_ = fileBody(3 * 1024 * 1024 + 517);
    test::writeWhole(dir_.file("nginx/www/pkg.bin"), body_);
    std::filesystem::create_directories(dir_.file("nginx/www/norange"));
    test::writeWhole(dir_.file("nginx/www/norange/pkg.bin"), body_);
  }

  // Download input for `path` on this server, with the output folder "out" inside the temp
  // directory.
  FileDownloadInput input(const std::string& path) const {
    FileDownloadInput in;
    in.serverFullPath = server_.url(path);
    in.targetFolder = dir_.file("out");
    return in;
  }

  // clock_ is declared before scopedClock_, so it outlives the scope that installs it.
  compat::FakeClock clock_;
  compat::ScopedClock scopedClock_{&clock_};
  TempDir dir_;
  // Declared after dir_, so it is destroyed first: the server stops before the temp directory goes
  // away.
  NginxServer server_;
  std::string body_;
};

// The range starts at 2097149 and is 1048676 bytes long, so its last byte is index 3145824. That
// is inside the 3146245-byte file and crosses the 2 MiB mark. The 206 status shows the server
// honoured the range.
TEST_F(HttpNginxTest, RangedAndWholeFileReadsMatchTheFile) {
  Endpoint endpoint(server_.url("pkg.bin"));
  const uint64_t first = 2 * 1024 * 1024 - 3;
  const uint64_t length = 1024 * 1024 + 100;
  {
    HttpCommunicator communicator;
    communicator.initialize(&endpoint.session, &endpoint.settings);
    ASSERT_TRUE(communicator.initHttpDownload(first, first + length - 1));
    std::string got;
    EXPECT_EQ(readAll(communicator, got, 256 * 1024), HTTP_DATA_COMPLETE);
    EXPECT_EQ(communicator.lastStatusCode(), 206);
    EXPECT_TRUE(got == body_.substr(first, length));
  }
  // The first communicator is destroyed at the end of the block above, before this one reuses the
  // same endpoint for a whole-file read in 2 MiB steps.
  HttpCommunicator communicator;
  communicator.initialize(&endpoint.session, &endpoint.settings);
  ASSERT_TRUE(communicator.initHttpDownloadForWholeFile());
  std::string got;
  EXPECT_EQ(readAll(communicator, got, 2 * 1024 * 1024), HTTP_DATA_COMPLETE);
  EXPECT_TRUE(got == body_);
}

// The full path honours ranges, so the set-up may use several streams. Under norange/ the server
// ignores Range, and the set-up must fall back to a single stream. Both cases still report the
// full size and an ETag.
TEST_F(HttpNginxTest, SetUpUsesRangesOnlyWhereTheServerHonoursThem) {
  struct Case {
    const char* path;
    bool singleStream;
  };
  for (const Case& c : {Case{"pkg.bin", false}, Case{"norange/pkg.bin", true}}) {
    DownloadGlobalData data;
    ASSERT_TRUE(data.initialize(input(c.path)));
    ASSERT_TRUE(data.initializeFileDownload()) << c.path;
    EXPECT_EQ(data.remoteFileSize, body_.size()) << c.path;
    EXPECT_EQ(data.settings.isSingleStreamFileDownload, c.singleStream) << c.path;
    EXPECT_FALSE(data.responseHeaders[kEtagHeader].empty()) << c.path;
    // Closes and cleans up each case before the next, which writes to the same output folder.
    data.close();
    data.cleanUpFiles();
  }
}

// The first set-up leaves its state behind. The second sees the same ETag and resumes. The third
// runs after the file's ETag has changed and must restart from the beginning.
TEST_F(HttpNginxTest, ChangedEtagTurnsAResumeIntoARestart) {
  {
    DownloadGlobalData data;
    ASSERT_TRUE(data.initialize(input("pkg.bin")));
    ASSERT_TRUE(data.initializeFileDownload());
    data.close();
  }
  {
    DownloadGlobalData data;
    ASSERT_TRUE(data.initialize(input("pkg.bin")));
    ASSERT_TRUE(data.initializeFileDownload());
    EXPECT_FALSE(data.settings.restartFromBeginning);
    data.close();
  }
  // A new modification time gives the file a new ETag on the server.
  auto path = dir_.file("nginx/www/pkg.bin");
  // The server derives the ETag from modification time and size, so moving the time back one hour
  // changes it while the bytes stay the same.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
  DownloadGlobalData data;
  ASSERT_TRUE(data.initialize(input("pkg.bin")));
  ASSERT_TRUE(data.initializeFileDownload());
  EXPECT_TRUE(data.settings.restartFromBeginning);
  data.close();
}

// The table expects the following. On a single stream, Retry-After 30 or 5 gives a backoff error
// carrying the seconds, and 61 gives a fatal error that still carries 61. With several streams,
// the 503 is intermittent, the 429 is fatal, and neither carries the seconds.
TEST_F(HttpNginxTest, RetryAfterOfRealResponses) {
  struct Case {
    const char* path;
    bool single;
    int32_t type;
    int64_t retryAfter;
  };
  const Case cases[] = {
      {"busy30", true, http_backoff_error, 30}, {"busy30", false, ERROR_HTTP_INTERMITTENT, 0},
      {"busy61", true, ERROR_HTTP_FATAL, 61},   {"toomany", true, http_backoff_error, 5},
      {"toomany", false, ERROR_HTTP_FATAL, 0},
  };
  for (const Case& c : cases) {
    Endpoint endpoint(server_.url(c.path));
    endpoint.settings.isSingleStreamFileDownload = c.single;
    HttpCommunicator communicator;
    communicator.initialize(&endpoint.session, &endpoint.settings);
    ASSERT_TRUE(communicator.initHttpDownloadForWholeFile());
    std::string got;
    // An error status ends the read with HTTP_READ_FAILED; the classification is then read from
    // getLastError().
    EXPECT_EQ(readAll(communicator, got, 4096), HTTP_READ_FAILED) << c.path;
    EXPECT_EQ(communicator.getLastError().errorType, c.type) << c.path << " " << c.single;
    EXPECT_EQ(communicator.getLastError().retryAfterSeconds, c.retryAfter) << c.path << " " << c.single;
  }
}

}  // namespace
}  // namespace zure
