// Whole downloads through the file download manager against the loopback test server:
// segmentation, thread count, tail-first order, resume from the meta file, the end under the
// final name or gunzipped, segment rejection, errors, hang detection, pause and resume.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compat/platform/clock.h"
#include "download/engine/data/download_global_data.h"
#include "download/engine/manager/file_download_manager.h"
#include "download/engine/records/dle_result.h"
#include "download/engine/records/file_download_input.h"
#include "download/tests/engine_run_support.h"
#include "download/tests/engine_test_support.h"
#include "download/tests/http_test_support.h"
#include "foundation/tests/support/log_capture.h"
#include "tools/test_http_server/test_http_server.h"

namespace zure {
namespace {

using test::EventRecorder;
using test::patternBody;
using test::readWhole;
using test::TempDir;
using test::waitForEnd;

// Segment size set in every input below. Sizes and offsets in the tests are built from it, so 3 *
// kSegment + 300 means three full segments and a 300-byte tail.
constexpr uint64_t kSegment = 65536;

// Each test gets its own temporary folder and loopback server, which serves /pkg.bin with whatever
// reply or handler the test installs.
class FileDownloadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clearProxyEnvironment();
    ASSERT_TRUE(server_.start());
  }

  // Installs a fixed 200 reply for /pkg.bin carrying the body. ranges says whether the server
  // answers Range requests, and a later call replaces the whole reply, headers included.
  void serve(const std::string& body, bool ranges = true, std::vector<std::pair<std::string, std::string>> headers = {}) {
    test_http::Reply reply = test_http::reply(200, body);
    reply.ranges = ranges;
    reply.contentType = "application/octet-stream";
    reply.headers = std::move(headers);
    server_.setReply("/pkg.bin", reply);
  }

  // Input for /pkg.bin into the out folder with kSegment segments and a fixed thread count, four
  // unless given. Tests change the returned copy for other preferences.
  FileDownloadInput input(uint64_t threads = 4) const {
    FileDownloadInput in;
    in.serverFullPath = server_.url() + "/pkg.bin";
    in.targetFolder = dir_.file("out");
    in.adaptiveThreadCount = false;
    in.preferences.segmentSize = kSegment;
    in.preferences.threadCount = threads;
    return in;
  }

  std::string finalPath() const { return dir_.file("out/pkg.bin"); }
  // Name the file carries while downloading. The meta file is this name plus .quenor, and a
  // tail-first download ends under this name.
  std::string tempPath() const { return dir_.file("out/pkg.bin.zivoduzeridu"); }

  // The first bytes of the GET requests for the file, in arrival order (the range check excluded).
  std::vector<uint64_t> rangeStarts(uint64_t fileSize) {
    std::vector<uint64_t> starts;
    for (const test_http::Request& request : server_.requests()) {
      if (request.method != "GET" || request.path != "/pkg.bin") continue;
      const std::string range = request.header("Range");
      // A GET without Range counts as starting at 0. substr(6) skips the six characters of
      // "bytes=" and stoull stops at the dash, so "bytes=65536-131071" gives 65536.
      const uint64_t first = range.empty() ? 0 : std::stoull(range.substr(6));
      // The engine's range check asks for the last two bytes, for example from 131070 in a
      // 131072-byte file. It is left out so only segment fetches remain.
      if (first == fileSize - 2) continue;
      starts.push_back(first);
    }
    return starts;
  }

  // Leaves a partial download in the output folder as an earlier run would have: the output file
  // and a meta file whose entries say how many bytes of each segment are on disk.
  void leavePartialDownload(const std::string& body, const std::vector<uint64_t>& entries) {
    // Built from the same input() the tests then hand to the manager, so both refer to the same
    // output and meta files.
    DownloadGlobalData data;
    ASSERT_TRUE(data.initialize(input()));
    ASSERT_TRUE(data.initializeFileDownload());
    for (size_t i = 0; i < entries.size(); ++i) {
      // Segment i gets entries[i] bytes of the body at its own offset, and its meta entry records
      // that count, so a value below the segment's length marks it partial.
      ASSERT_TRUE(data.outputFile.writeAt(i * kSegment, body.data() + i * kSegment, entries[i]));
      ASSERT_TRUE(data.quenorFile.writeEntry(i, entries[i]));
    }
    // Closed before the manager opens the same files.
    data.close();
  }

  TempDir dir_;
  test_http::TestHttpServer server_;
};

// Segments are checked through the SegmentDownloaded events as sorted (index, bytes) pairs, and
// workers through the distinct worker ids of the thread statistics events.
TEST_F(FileDownloadManagerTest, SegmentsCoverTheFileAndWorkersFollowThePendingSegments) {
  struct Case {
    uint64_t size;
    uint64_t threads;
    bool adaptiveLimit;
    std::vector<std::pair<uint64_t, uint32_t>> segments;
    size_t workers;
  };
  const Case cases[] = {
      // Exactly three segments: no partial last one.
      {3 * kSegment, 4, false, {{0, 65536}, {1, 65536}, {2, 65536}}, 3},
      // Shorter than one segment: one segment of its own length.
      {1000, 4, false, {{0, 1000}}, 1},
      // Forty threads allowed, three segments: three workers.
      {2 * kSegment + 5, 40, true, {{0, 65536}, {1, 65536}, {2, 5}}, 3},
  };
  // Every case reuses the fixture's server and folder. The end of the loop body stops the manager,
  // removes the final file and clears the request log so the cases stay apart.
  for (const Case& c : cases) {
    const std::string body = patternBody(c.size);
    serve(body);
    FileDownloadInput in = input(c.threads);
    // Case three turns the adaptive algorithm on with forty threads allowed and still expects only
    // three workers for its three segments.
    in.preferences.useAdaptiveAlgorithm = c.adaptiveLimit;
    FileDownloadManager manager;
    EventRecorder events;
    events.registerWith(manager);
    ASSERT_EQ(manager.init(in), DLE_SUCCESS);
    ASSERT_EQ(manager.runThisThread(), DLE_SUCCESS);
    ASSERT_EQ(waitForEnd(manager), MANAGER_COMPLETE) << c.size;
    EXPECT_EQ(manager.status(), STATUS_COMPLETE);
    EXPECT_EQ(events.downloaded(), c.segments) << c.size;
    EXPECT_EQ(events.workers().size(), c.workers) << c.size;
    EXPECT_EQ(events.completePath(), finalPath());
    EXPECT_TRUE(readWhole(finalPath()) == body) << c.size;
    EXPECT_FALSE(std::filesystem::exists(tempPath() + ".quenor"));
    manager.stop();
    std::filesystem::remove(finalPath());
    server_.clearRequests();
  }
}

TEST_F(FileDownloadManagerTest, TailFirstFetchesThePartialTailThenTheLastFiveBackwards) {
  const uint64_t size = 8 * kSegment + 10;
  const std::string body = patternBody(size);
  serve(body);
  FileDownloadInput in = input(1);
  in.preferences.tailFirst = true;
  FileDownloadManager manager;
  ASSERT_EQ(manager.init(in), DLE_SUCCESS);
  ASSERT_EQ(manager.runThisThread(), DLE_SUCCESS);
  ASSERT_EQ(waitForEnd(manager), MANAGER_COMPLETE);
  std::vector<uint64_t> expected;
  // With one thread, arrival order is fetch order. 8 * kSegment + 10 bytes make nine segments: the
  // 10-byte tail at index 8 comes first, then indices 7 down to 3, then 0 upward.
  for (uint64_t index : {8, 7, 6, 5, 4, 3, 0, 1, 2}) expected.push_back(index * kSegment);
  EXPECT_EQ(rangeStarts(size), expected);
  // A tail-first file keeps its temporary name.
  EXPECT_TRUE(readWhole(tempPath()) == body);
  EXPECT_FALSE(std::filesystem::exists(finalPath()));
}

TEST_F(FileDownloadManagerTest, ResumeFetchesOnlyWhatTheMetaFileMisses) {
  // Four segments of kSegment, kSegment, kSegment and 300 bytes. An entry equal to its segment's
  // length means that segment is complete.
  const uint64_t size = 3 * kSegment + 300;
  const std::string body = patternBody(size);
  serve(body, true, {{"ETag", "\"v1\""}});
  struct Case {
    std::vector<uint64_t> entries;
    std::vector<uint64_t> expectedStarts;
  };
  const Case cases[] = {
      // Everything on disk: completes on the first tick without fetching a byte.
      {{kSegment, kSegment, kSegment, 300}, {}},
      // Segment 1 half there, segment 2 and the tail missing.
      {{kSegment, 1000, 0, 0}, {kSegment + 1000, 2 * kSegment, 3 * kSegment}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty out folder, so only its own partial download is there.
    std::filesystem::remove_all(dir_.file("out"));
    leavePartialDownload(body, c.entries);
    // Drops the earlier case's requests so that rangeStarts sees only this run.
    server_.clearRequests();
    FileDownloadManager manager;
    ASSERT_EQ(manager.init(input()), DLE_SUCCESS);
    ASSERT_EQ(manager.runThisThread(), DLE_SUCCESS);
    ASSERT_EQ(waitForEnd(manager), MANAGER_COMPLETE);
    std::vector<uint64_t> starts = rangeStarts(size);
    // With four threads the arrival order varies, so the starts are compared sorted. In case two,
    // segment 1 resumes at kSegment + 1000, just past the bytes on disk.
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, c.expectedStarts);
    EXPECT_TRUE(readWhole(finalPath()) == body);
  }
}

TEST_F(FileDownloadManagerTest, SingleStreamEndsGunzippedOnlyForExactlyGzip) {
  const std::string text = patternBody(200000);
  const std::string packed = test_http::gzipCompress(text);
  struct Case {
    const char* name;
    const char* value;
    std::string expected;
  };
  // A gzip body is served without ranges in single-stream mode. It ends unpacked only under
  // Content-Encoding exactly gzip, with the header name matched in any case; x-gzip, or gzip under
  // another header, leaves the packed bytes as they came.
  const Case cases[] = {
      {"Content-Encoding", "gzip", text},
      {"content-ENCODING", "gzip", text},
      {"Content-Encoding", "x-gzip", packed},
      {"X-Other", "gzip", packed},
  };
  for (const Case& c : cases) {
    serve(packed, false, {{c.name, c.value}});
    FileDownloadInput in = input();
    in.preferences.singleStreamDownload = true;
    FileDownloadManager manager;
    ASSERT_EQ(manager.init(in), DLE_SUCCESS);
    ASSERT_EQ(manager.runThisThread(), DLE_SUCCESS);
    ASSERT_EQ(waitForEnd(manager), MANAGER_COMPLETE) << c.name << ": " << c.value;
    EXPECT_TRUE(readWhole(finalPath()) == c.expected) << c.name << ": " << c.value;
    EXPECT_FALSE(std::filesystem::exists(tempPath()));
    manager.stop();
    std::filesystem::remove(finalPath());
  }
}

TEST_F(FileDownloadManagerTest, WholeFileModeAcceptsAnEmptyLastSegment) {
  // An empty file, and one that ends exactly at a segment boundary.
  for (uint64_t size : {uint64_t{0}, 2 * kSegment, 2 * kSegment + 1}) {
    const std::string body = patternBody(size);
    serve(body, false);
    FileDownloadInput in = input();
    in.preferences.singleStreamDownload = true;
    in.preferences.addCompressionHeader = false;
    FileDownloadManager manager;
    EventRecorder events;
    events.registerWith(manager);
    ASSERT_EQ(manager.init(in), DLE_SUCCESS);
    ASSERT_EQ(manager.runThisThread(), DLE_SUCCESS);
    ASSERT_EQ(waitForEnd(manager), MANAGER_COMPLETE) << size;
    EXPECT_EQ(events.count(EVENT_ERROR), 0) << size;
    // One SegmentWritten event per segment, rounded up: 0 for the empty file, 2 for 2 * kSegment
    // and 3 for one byte more.
    EXPECT_EQ(events.written().size(), (size + kSegment - 1) / kSegment) << size;
    EXPECT_TRUE(readWhole(finalPath()) == body) << size;
    manager.stop();
    std::filesystem::remove(finalPath());
  }
}

TEST_F(FileDownloadManagerTest, RejectedSegmentsAreFetchedAgain) {
  const std::string body = patternBody(3 * kSegment);
  serve(body);
  LogCapture log;
  FileDownloadManager manager;
  EventRecorder events;
  events.registerWith(manager);
  // Segment 1 is rejected once with -3 and segment 2 once with -5, each reply producing its own
  // log line. A rejection is used up on its first event, so the second download of each segment is
  // accepted.
  events.rejectOnce(1, -3);
  events.rejectOnce(2, -5);
  ASSERT_EQ(manager.init(input()), DLE_SUCCESS);
  ASSERT_EQ(manager.runThisThread(), DLE_SUCCESS);
  ASSERT_EQ(waitForEnd(manager), MANAGER_COMPLETE);
  EXPECT_TRUE(log.contains("download job: failed to validate the size for the segment(1)"));
  EXPECT_TRUE(log.contains("download job: failed to validate the segment (2)"));
  // Segments 1 and 2 each appear twice, once for the rejected download and once for the accepted
  // one.
  std::vector<std::pair<uint64_t, uint32_t>> expected = {{0, 65536}, {1, 65536}, {1, 65536}, {2, 65536}, {2, 65536}};
  EXPECT_EQ(events.downloaded(), expected);
  EXPECT_TRUE(readWhole(finalPath()) == body);
}

TEST_F(FileDownloadManagerTest, NotFoundStopsTheDownloadWithAnError) {
  const std::string body = patternBody(2 * kSegment);
  server_.setHandler("/pkg.bin", [body](const test_http::Request& request) {
    const std::string range = request.header("Range");
    // The size query and the range check succeed; the segments are gone.
    if (request.method == "HEAD" || range == "bytes=131070-131071") {
      test_http::Reply reply = test_http::reply(200, body);
      reply.ranges = true;
      return reply;
    }
    return test_http::reply(404, "gone");
  });
  FileDownloadManager manager;
  EventRecorder events;
  events.registerWith(manager);
  ASSERT_EQ(manager.init(input()), DLE_SUCCESS);
  ASSERT_EQ(manager.runThisThread(), DLE_SUCCESS);
  ASSERT_EQ(waitForEnd(manager), MANAGER_ERROR_STOPPED);
  EXPECT_EQ(manager.status(), STATUS_ERROR_STOPPED);
  // The 404 reaches both the ERROR event and getLastError as the same error type, and stop still
  // succeeds on the stopped manager.
  EXPECT_EQ(events.error().errorType, DLE_ERROR_NOT_FOUND);
  DleErrorInfo error;
  manager.getLastError(error);
  EXPECT_EQ(error.errorType, DLE_ERROR_NOT_FOUND);
  EXPECT_EQ(manager.stop(), DLE_SUCCESS);
}

// Real time, except that waits of a second or more pass at once: the download itself runs as
// usual (hang detection sees real progress) while the rename retries cost nothing.
class LongWaitsPassAtOnce : public compat::Clock {
 public:
  // Real time moved ahead by every wait skipped so far, so code measuring a long wait sees it as
  // elapsed.
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skipped_.load());
  }
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(skipped_.load()));
  }
  // A wait of a second or more adds its length to the offset and returns at once, counted in
  // longWaits. Shorter waits really sleep.
  void sleepFor(std::chrono::nanoseconds d) override {
    if (d >= std::chrono::seconds(1)) {
      skipped_ += d.count();
      longWaits += 1;
    } else {
      std::this_thread::sleep_for(d);
    }
  }
  std::atomic<int> longWaits{0};

 private:
  // Total nanoseconds skipped. It is atomic because the clock is read and slept on from the
  // engine's threads as well as the test thread.
  std::atomic<int64_t> skipped_{0};
};

TEST_F(FileDownloadManagerTest, FailedRenameEndsWithStatusSixAndAnErrorEvent) {
  LongWaitsPassAtOnce clock;
  compat::ScopedClock scoped(&clock);
  serve(patternBody(kSegment + 1));
  std::filesystem::create_directories(dir_.file("out"));
  // A file already holds the final name, so the rename after the download fails. The existing file
  // keeps its content and the download stays under the temporary name.
  test::writeWhole(finalPath(), "already here");
  FileDownloadManager manager;
  EventRecorder events;
  events.registerWith(manager);
  ASSERT_EQ(manager.init(input()), DLE_SUCCESS);
  ASSERT_EQ(manager.runThisThread(), DLE_SUCCESS);
  ASSERT_EQ(waitForEnd(manager), MANAGER_RENAME_FAILED);
  EXPECT_EQ(manager.status(), STATUS_RENAME_FAILED);
  EXPECT_EQ(events.count(EVENT_ERROR), 1);
  EXPECT_EQ(events.error().errorType, DLE_ERROR_NAME_TAKEN);
  EXPECT_EQ(clock.longWaits.load(), 5);  // five retries, a second apart
  EXPECT_EQ(readWhole(finalPath()), "already here");
  EXPECT_TRUE(std::filesystem::exists(tempPath()));
}

TEST_F(FileDownloadManagerTest, HungJobIsCancelledAfterAHundredSecondsWithoutData) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  const std::string body = patternBody(2 * kSegment);
  server_.setHandler("/pkg.bin", [body](const test_http::Request& request) {
    test_http::Reply reply = test_http::reply(200, body);
    reply.ranges = true;
    // The first segment never answers.
    if (request.header("Range") == "bytes=0-65535") reply.delayMs = 600000;
    return reply;
  });
  LogCapture log;
  FileDownloadManager manager;
  ASSERT_EQ(manager.init(input(1)), DLE_SUCCESS);
  ASSERT_EQ(manager.runThisThread(), DLE_SUCCESS);
  // The deadline uses std::chrono::steady_clock directly, so it runs on real time whatever clock
  // is installed. The loop only waits for the log line that thread 0's job is being cancelled.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!log.contains("Canceling the job for thread 0.") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(log.contains("The thread seems to be hanged since no activity for the last"));
  EXPECT_EQ(manager.stop(), DLE_SUCCESS);
  // Stopping after the cancellation brings the manager back to idle.
  EXPECT_EQ(manager.state(), MANAGER_IDLE);
  server_.stop();
}

TEST_F(FileDownloadManagerTest, PauseAndResumeKeepTheDownloadWhole) {
  const std::string body = patternBody(6 * kSegment);
  server_.setHandler("/pkg.bin", [body](const test_http::Request& request) {
    test_http::Reply reply = test_http::reply(200, body);
    reply.ranges = true;
    reply.headers = {{"ETag", "\"v1\""}};
    // Every segment GET is slowed by 50 ms so the download is still running when pause is called.
    // The range check, the last two bytes of the 393216-byte body, is not slowed.
    if (request.method == "GET" && request.header("Range") != "bytes=393214-393215") reply.delayMs = 50;
    return reply;
  });
  FileDownloadManager manager;
  // Each call that has nothing to do returns a code naming the reason: pause before init, a second
  // init, pause before running, a second run and a second pause.
  EXPECT_EQ(manager.pause(), DLE_NOT_INITIALIZED);
  ASSERT_EQ(manager.init(input(2)), DLE_SUCCESS);
  EXPECT_EQ(manager.init(input(2)), DLE_ALREADY);
  EXPECT_EQ(manager.pause(), DLE_NOT_RUNNING);
  ASSERT_EQ(manager.runThisThread(), DLE_SUCCESS);
  EXPECT_EQ(manager.runThisThread(), DLE_ALREADY);
  EXPECT_EQ(manager.resume(), DLE_SUCCESS);  // running: nothing to do
  ASSERT_EQ(manager.pause(), DLE_SUCCESS);
  EXPECT_EQ(manager.state(), MANAGER_PAUSED);
  EXPECT_EQ(manager.pause(), DLE_NOT_RUNNING);
  // Preferences can be set while paused, but are refused with DLE_RUNNING once the download runs
  // again.
  EXPECT_EQ(manager.setPreference(DownloadPreferences()), DLE_SUCCESS);
  ASSERT_EQ(manager.resume(), DLE_SUCCESS);
  EXPECT_EQ(manager.setPreference(DownloadPreferences()), DLE_RUNNING);
  ASSERT_EQ(waitForEnd(manager), MANAGER_COMPLETE);
  EXPECT_TRUE(readWhole(finalPath()) == body);
}

TEST_F(FileDownloadManagerTest, ResumeRefusesAFileChangedOnTheServer) {
  const std::string body = patternBody(6 * kSegment);
  // The server outlives this test's locals and may still answer a cancelled request after the
  // test ends: its handler owns what it reads.
  auto version = std::make_shared<std::atomic<int>>(1);
  server_.setHandler("/pkg.bin", [body, version](const test_http::Request& request) {
    test_http::Reply reply = test_http::reply(200, body);
    reply.ranges = true;
    reply.headers = {{"ETag", "\"v" + std::to_string(version->load()) + "\""}};
    if (request.method == "GET" && request.header("Range") != "bytes=393214-393215") reply.delayMs = 50;
    return reply;
  });
  FileDownloadManager manager;
  ASSERT_EQ(manager.init(input(1)), DLE_SUCCESS);
  ASSERT_EQ(manager.runThisThread(), DLE_SUCCESS);
  ASSERT_EQ(manager.pause(), DLE_SUCCESS);
  *version = 2;
  EXPECT_EQ(manager.resume(), DLE_FILE_CHANGED);
  DleErrorInfo error;
  manager.getLastError(error);
  EXPECT_EQ(error.errorType, DLE_ERROR_FILE_CHANGED);
  EXPECT_EQ(error.action, ACTION_FILE_CHANGED);
  // Unlike a freshly built DleErrorInfo, this error is not user-retryable.
  EXPECT_FALSE(error.userRetryable);
  EXPECT_EQ(manager.stop(), DLE_SUCCESS);
  // After stop the manager counts as uninitialized again and refuses to run without a new init.
  EXPECT_EQ(manager.runThisThread(), DLE_NOT_INITIALIZED);
}

}  // namespace
}  // namespace zure
