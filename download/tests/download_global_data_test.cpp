/*
 * Tests the per-download state object against a local HTTP test server. After initialize stores a
 * FileDownloadInput, initializeFileDownload asks for the size and ETag with HEAD requests and
 * sizes the output file and its meta file, or keeps them to resume. The same object validates the
 * requested byte range, queues and classifies errors through its backoff policy, tracks per-thread
 * activity, and moves the finished temporary file to its final name, renaming it or unpacking it
 * with gunzip. A FakeClock installed for every test lets retry waits be measured without real
 * sleeping.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "compat/platform/clock.h"
#include "download/engine/data/download_global_data.h"
#include "download/engine/records/file_download_input.h"
#include "download/tests/engine_test_support.h"
#include "download/tests/http_test_support.h"
#include "tools/test_http_server/test_http_server.h"

namespace zure {
namespace {

using test::TempDir;
using test_http::Reply;

// Records each event kind with a copy of exactly `size` bytes of its payload, and returns 0 for
// every event.
class RecordingIntercept : public IDleIntercept {
 public:
  int32_t onEvent(int32_t kind, void* data, uint32_t size) override {
    events.emplace_back(kind, std::string(static_cast<const char*>(data), size));
    return 0;
  }
  std::vector<std::pair<int32_t, std::string>> events;
};

// Builds an EngineError of one type for a segment (0 by default), for feeding the error queue.
EngineError errorOf(int32_t type, int64_t segment = 0) {
  EngineError error;
  error.errorType = type;
  error.segmentIndex = segment;
  return error;
}

class DownloadGlobalDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clearProxyEnvironment();
    ASSERT_TRUE(server_.start());
    // 300000 bytes with range support and ETag "v1". That is four 64 KiB segments (262144 bytes)
    // plus a 37856-byte tail.
    Reply file = test_http::reply(200, std::string(300000, 'q'));
    file.ranges = true;
    file.headers.emplace_back("ETag", "\"v1\"");
    server_.setReply("/pkg/file.bin", file);
  }

  // The default input points at pkg/file.bin, writes under out and uses 64 KiB segments; passing a
  // path selects another reply.
  FileDownloadInput input(const std::string& path = "pkg/file.bin") const {
    FileDownloadInput in;
    in.serverFullPath = server_.url() + "/" + path;
    in.targetFolder = dir_.file("out");
    in.preferences.segmentSize = 65536;
    return in;
  }
  // Counts the recorded requests with the given method; each bool comparison adds 0 or 1.
  size_t requests(const std::string& method) const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == method;
    return n;
  }

  compat::FakeClock clock_;
  // Declared after clock_, so it is built after clock_ and destroyed before it, and the clock
  // stays installed no longer than it lives.
  compat::ScopedClock scopedClock_{&clock_};
  TempDir dir_;
  test_http::TestHttpServer server_;
};

TEST_F(DownloadGlobalDataTest, FreshDownloadFetchesSizeAndEtagAndPreparesFiles) {
  DownloadGlobalData data;
  RecordingIntercept intercept;
  // Registered before initialize so that the ETag event sent during initializeFileDownload reaches
  // the intercept.
  ASSERT_TRUE(data.addDLEIntercept(EVENT_ETAG_INFO, &intercept));
  ASSERT_TRUE(data.initialize(input()));
  ASSERT_TRUE(data.initializeFileDownload());

  EXPECT_EQ(data.remoteFileSize, 300000u);
  EXPECT_EQ(data.responseHeaders[kEtagHeader], "\"v1\"");
  // The server supports ranges, so the download is multi-stream, and a fresh download starts from
  // the beginning.
  EXPECT_FALSE(data.settings.isSingleStreamFileDownload);
  EXPECT_TRUE(data.settings.restartFromBeginning);
  EXPECT_TRUE(data.folderCreated);
  EXPECT_TRUE(data.fileCreated);
  EXPECT_EQ(data.downloadLength, 300000u);
  // The output file is sized to the full remote length up front.
  EXPECT_EQ(std::filesystem::file_size(data.outputPath()), 300000u);
  EXPECT_TRUE(data.outputFile.isOpen());
  ASSERT_EQ(intercept.events.size(), 1u);
  EXPECT_EQ(intercept.events[0].second, "The value of ETAG for the file is \"v1\"");

  HeaderMap stored;
  // The meta file stores the ETag and the size as text under their keys.
  ASSERT_TRUE(data.quenorFile.readHeaderMap(stored));
  EXPECT_EQ(stored[kKeyEtag], "\"v1\"");
  EXPECT_EQ(stored[kKeyFileSize], "300000");

  data.close();
  // After cleanUpFiles even the out folder is gone, because this download created it.
  data.cleanUpFiles();
  EXPECT_FALSE(std::filesystem::exists(dir_.file("out")));
}

TEST_F(DownloadGlobalDataTest, ResumesOnlyWhenBothFilesExistAndEveryCheckPasses) {
  {
    DownloadGlobalData first;
    ASSERT_TRUE(first.initialize(input()));
    ASSERT_TRUE(first.initializeFileDownload());
    first.close();
  }
  // The temporary output path that the first download left behind, with its meta file beside it.
  const std::string output = dir_.file("out/file.bin.zivoduzeridu");
  const std::string meta = output + ".quenor";
  const std::string goodMeta = test::readWhole(meta);

  enum Damage { NONE, META_MISSING, OUTPUT_MISSING, BAD_MAGIC, OTHER_ETAG, NOT_RESUMABLE };
  for (Damage damage : {NONE, META_MISSING, OUTPUT_MISSING, BAD_MAGIC, OTHER_ETAG, NOT_RESUMABLE}) {
    test::writeWhole(meta, goodMeta);
    // Restores a zero-filled output of full size if an earlier case removed it.
    if (!std::filesystem::exists(output)) test::writeWhole(output, std::string(300000, '\0'));
    if (damage == META_MISSING) std::filesystem::remove(meta);
    if (damage == OUTPUT_MISSING) std::filesystem::remove(output);
    // Replaces the meta file's first 18 bytes with different leading text, so its header no longer
    // matches.
    if (damage == BAD_MAGIC) test::writeWhole(meta, "Foreign_Download_001" + goodMeta.substr(18));
    Reply file = test_http::reply(200, std::string(300000, 'q'));
    file.ranges = true;
    file.headers.emplace_back("ETag", damage == OTHER_ETAG ? "\"v2\"" : "\"v1\"");
    server_.setReply("/pkg/file.bin", file);

    FileDownloadInput in = input();
    // NOT_RESUMABLE keeps both files intact but marks the input as not resumable.
    in.resumable = damage != NOT_RESUMABLE;
    DownloadGlobalData data;
    ASSERT_TRUE(data.initialize(in));
    ASSERT_TRUE(data.initializeFileDownload()) << damage;
    // Only the undamaged case resumes; every kind of damage forces a restart.
    EXPECT_EQ(data.settings.restartFromBeginning, damage != NONE) << damage;
    // The not-resumable case skips the meta check and asserts nothing about the meta file.
    if (damage != NOT_RESUMABLE) {
      // A restart writes a new meta file for the current download.
      HeaderMap stored;
      ASSERT_TRUE(data.quenorFile.readHeaderMap(stored)) << damage;
      EXPECT_EQ(stored[kKeyEtag], damage == OTHER_ETAG ? "\"v2\"" : "\"v1\"");
    }
    data.close();
  }
}

TEST_F(DownloadGlobalDataTest, SingleStreamAsksForGzipAndMakesNoHeadRequest) {
  FileDownloadInput in = input();
  in.preferences.singleStreamDownload = true;
  DownloadGlobalData data;
  ASSERT_TRUE(data.initialize(in));
  ASSERT_TRUE(data.initializeFileDownload());
  // Single stream sends no HEAD request at all, so the remote size stays 0.
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_TRUE(data.noHeadRequest);
  EXPECT_TRUE(data.settings.isSingleStreamFileDownload);
  EXPECT_EQ(data.remoteFileSize, 0u);
  bool gzip = false;
  for (const HTTPHeader& header : data.settings.requestHeaders)
    gzip |= header.headerName() == "Accept-Encoding" && header.headerValue() == "gzip";
  EXPECT_TRUE(gzip);
  // No meta file is written, and the output file starts empty.
  EXPECT_FALSE(std::filesystem::exists(data.metaPath()));
  EXPECT_EQ(std::filesystem::file_size(data.outputPath()), 0u);

  // Data arriving does not forget intermittent errors of a client's single stream.
  data.createThreadActivity(1);
  // The error is classified directly on the backoff policy, without going through the queue.
  data.backoffPolicy.classifyError(errorOf(ERROR_HTTP_CONNECTION_ERR));
  data.addReceivedBytes(0, 10);
  // Received bytes leave the count at 1 here, unlike the multi-stream case in
  // ReceivedBytesForgetIntermittentErrors.
  EXPECT_EQ(data.backoffPolicy.count(ERROR_HTTP_CONNECTION_ERR), 1);
  EXPECT_EQ(data.threadActivity(0)->bytesReceived.load(), 10);
}

TEST_F(DownloadGlobalDataTest, ServerWithoutRangesBecomesSingleStream) {
  // This reply has no range support, so the download falls back to a single stream without a meta
  // file.
  server_.setReply("/plain.bin", test_http::reply(200, std::string(5000, 'p')));
  DownloadGlobalData data;
  ASSERT_TRUE(data.initialize(input("plain.bin")));
  ASSERT_TRUE(data.initializeFileDownload());
  EXPECT_TRUE(data.settings.isSingleStreamFileDownload);
  EXPECT_FALSE(std::filesystem::exists(data.metaPath()));
}

TEST_F(DownloadGlobalDataTest, SizeRequestRetriesIntermittentStatusFiveTimesAndFatalOnce) {
  server_.setReply("/busy.bin", test_http::reply(503, ""));
  server_.setReply("/gone.bin", test_http::reply(404, ""));
  struct Case {
    const char* path;
    size_t heads;
    int32_t type;
  };
  // 503 is retried until five HEAD requests have been made and then fails with DLE_ERROR_HTTP. 404
  // fails after one request with DLE_ERROR_NOT_FOUND. Neither case creates the out folder.
  for (const Case& c : {Case{"busy.bin", 5, DLE_ERROR_HTTP}, Case{"gone.bin", 1, DLE_ERROR_NOT_FOUND}}) {
    server_.clearRequests();
    DownloadGlobalData data;
    ASSERT_TRUE(data.initialize(input(c.path)));
    EXPECT_FALSE(data.initializeFileDownload()) << c.path;
    EXPECT_EQ(requests("HEAD"), c.heads) << c.path;
    EXPECT_EQ(data.lastError().errorType, c.type) << c.path;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("out"))) << c.path;
  }
}

TEST_F(DownloadGlobalDataTest, FilePartIsValidatedAgainstTheRemoteSize) {
  struct Case {
    uint64_t start;
    uint64_t length;
    bool single;
    bool ok;
    uint64_t expectedStart;
    uint64_t expectedLength;
    int32_t errorType;
  };
  // Remote size is 1000. A length of 0 means "to the end", so start 100 gives 900 bytes. 100 + 901
  // = 1001 passes the end. Start 1000 leaves nothing. 1 + UINT64_MAX would wrap to 0 and must be
  // refused. A single stream accepts only the whole file.
  const Case cases[] = {
      {0, 0, false, true, 0, 1000, 0},
      {100, 0, false, true, 100, 900, 0},
      {100, 900, false, true, 100, 900, 0},
      {100, 901, false, false, 0, 0, DLE_ERROR_INVALID_ARGUMENT},
      {1000, 0, false, false, 0, 0, DLE_ERROR_INVALID_ARGUMENT},
      {1, UINT64_MAX, false, false, 0, 0, DLE_ERROR_INVALID_ARGUMENT},
      {0, 1000, true, true, 0, 1000, 0},
      {0, 10, true, false, 0, 0, DLE_ERROR_PART_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    DownloadGlobalData data;
    data.remoteFileSize = 1000;
    data.settings.preferences.startAddress = c.start;
    data.settings.preferences.bytesToDownload = c.length;
    data.settings.isSingleStreamFileDownload = c.single;
    EXPECT_EQ(data.validateFilePart(), c.ok) << c.start << "+" << c.length;
    if (c.ok) {
      EXPECT_EQ(data.downloadStart, c.expectedStart);
      EXPECT_EQ(data.downloadLength, c.expectedLength);
    } else {
      EXPECT_EQ(data.lastError().errorType, c.errorType);
      // Every refusal here is marked as retryable by the user.
      EXPECT_TRUE(data.lastError().userRetryable);
    }
  }
}

TEST_F(DownloadGlobalDataTest, OutputFileThatCannotBeSizedFailsAfterFourTries) {
  FileDownloadInput in = input();
  // A folder sits where the output file goes, so it cannot be created or sized.
  std::filesystem::create_directories(dir_.file("out/file.bin.zivoduzeridu"));  // a folder where the file goes
  DownloadGlobalData data;
  ASSERT_TRUE(data.initialize(in));
  auto before = clock_.now();
  EXPECT_FALSE(data.initializeFileDownload());
  EXPECT_EQ(data.lastError().errorType, DLE_ERROR_FILE_SYSTEM);
  // The waits grow by 500 ms each time (500, 1000, 1500, 2000), 5000 ms in all, and only the fake
  // clock advances.
  EXPECT_EQ(clock_.now() - before, std::chrono::milliseconds(500 + 1000 + 1500 + 2000));
}

TEST_F(DownloadGlobalDataTest, ErrorQueueGivesSmallestTypeFirstAndStopsAtFatal) {
  DownloadGlobalData data;
  {
    DleErrorInfo kept = data.lastError();
    kept.message = "kept";
    data.storeLastError(kept);
  }
  DleErrorInfo classified;
  int32_t type = -1;
  // An empty queue gives ACTION_NONE and leaves the stored last error as it was.
  EXPECT_EQ(data.takeNextError(classified, type), ACTION_NONE);
  EXPECT_EQ(data.lastError().message, "kept");

  for (int i = 0; i < 9; ++i) data.reportError(errorOf(ERROR_SEGMENT_VALIDATION_FAILURE, 4));
  data.reportError(errorOf(ERROR_HTTP_CONNECTION_ERR));
  // The connection error comes out first, ahead of the validation failures queued before it,
  // because its type value is smaller.
  EXPECT_EQ(data.takeNextError(classified, type), ACTION_RETRY);
  EXPECT_EQ(type, ERROR_HTTP_CONNECTION_ERR);
  EXPECT_EQ(data.takeNextError(classified, type), ACTION_RETRY);
  EXPECT_EQ(type, ERROR_SEGMENT_VALIDATION_FAILURE);

  // The tenth failure of segment 4 retries, the eleventh is fatal; the list goes entirely.
  for (int i = 0; i < 3; ++i) data.reportError(errorOf(ERROR_SEGMENT_VALIDATION_FAILURE, 4));
  EXPECT_EQ(data.takeNextError(classified, type), ACTION_FATAL);
  EXPECT_EQ(classified.errorType, DLE_ERROR_SEGMENT_VALIDATION);
  EXPECT_EQ(data.takeNextError(classified, type), ACTION_NONE);

  // dropErrors removes the queued entries of that type, so nothing is left to take.
  data.reportError(errorOf(http_timeout_error));
  data.dropErrors(http_timeout_error);
  EXPECT_EQ(data.takeNextError(classified, type), ACTION_NONE);
}

TEST_F(DownloadGlobalDataTest, NoErrorEntriesDoNotHoldBackTheErrorsBehindThem) {
  // "No error" entries keep arriving while a segment keeps failing: its failures still count.
  DownloadGlobalData data;
  DleErrorInfo classified;
  int32_t type = -1;
  // Each round queues an ERROR_NONE entry ahead of one failure of segment 1. The failure is still
  // returned and counted, so rounds one to ten retry.
  for (int i = 0; i < 10; ++i) {
    data.reportError(errorOf(ERROR_NONE));
    data.reportError(errorOf(ERROR_SEGMENT_VALIDATION_FAILURE, 1));
    EXPECT_EQ(data.takeNextError(classified, type), ACTION_RETRY);
    EXPECT_EQ(type, ERROR_SEGMENT_VALIDATION_FAILURE);
  }
  data.reportError(errorOf(ERROR_NONE));
  data.reportError(errorOf(ERROR_SEGMENT_VALIDATION_FAILURE, 1));
  // The eleventh failure of the segment is fatal.
  EXPECT_EQ(data.takeNextError(classified, type), ACTION_FATAL);
  data.reportError(errorOf(ERROR_NONE));
  // A queue holding only ERROR_NONE gives ACTION_NONE.
  EXPECT_EQ(data.takeNextError(classified, type), ACTION_NONE);
}

TEST_F(DownloadGlobalDataTest, ReceivedBytesForgetIntermittentErrors) {
  DownloadGlobalData data;
  data.createThreadActivity(2);
  // Twelve intermittent connection errors still end in a retry, not a fatal.
  for (int i = 0; i < 12; ++i) data.reportError(errorOf(ERROR_HTTP_CONNECTION_ERR));
  DleErrorInfo classified;
  int32_t type = 0;
  EXPECT_EQ(data.takeNextError(classified, type), ACTION_RETRY);
  // Bytes received on thread 1 reset the count, so the next error counts as 1.
  data.addReceivedBytes(1, 100);
  data.reportError(errorOf(ERROR_HTTP_CONNECTION_ERR));
  EXPECT_EQ(data.takeNextError(classified, type), ACTION_RETRY);
  EXPECT_EQ(data.backoffPolicy.count(ERROR_HTTP_CONNECTION_ERR), 1);

  data.jobStarted(1);
  EXPECT_TRUE(data.threadActivity(1)->active.load());
  data.jobEnded(1);
  EXPECT_FALSE(data.threadActivity(1)->active.load());
  // Only ids 0 and 1 exist after createThreadActivity(2); other ids give null.
  EXPECT_EQ(data.threadActivity(7), nullptr);
  data.jobStarted(7);  // unknown thread ids change nothing
}

TEST_F(DownloadGlobalDataTest, NullInterceptIsRefused) {
  DownloadGlobalData data;
  EXPECT_FALSE(data.addDLEIntercept(EVENT_PROGRESS, nullptr));
  EXPECT_EQ(data.lastError().errorType, DLE_ERROR_INVALID_ARGUMENT);
  // A null target is refused before being stored, with an invalid-argument error and this message.
  EXPECT_EQ(data.lastError().message, "target object is null");
}

// initialize alone succeeds for this address with no server behind it; these tests only work with
// files in the temporary folder.
class FinalNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileDownloadInput in;
    in.serverFullPath = "http://127.0.0.1:9/dir/final.bin";
    in.targetFolder = dir_.path();
    ASSERT_TRUE(data_.initialize(in));
  }
  // The temporary name is derived from the last part of the URL's path, inside the target folder.
  std::string temp() const { return dir_.file("final.bin.zivoduzeridu"); }

  TempDir dir_;
  DownloadGlobalData data_;
};

TEST_F(FinalNameTest, RenameNeverReplacesAnExistingFile) {
  test::writeWhole(temp(), "new");
  test::writeWhole(dir_.file("final.bin"), "old");
  // An empty name means the name taken from the URL. When final.bin already exists, the call
  // refuses with NAME_TAKEN and ACTION_PAUSE and leaves both files as they were.
  EXPECT_FALSE(data_.renameToFinalName(""));
  EXPECT_EQ(data_.lastError().errorType, DLE_ERROR_NAME_TAKEN);
  EXPECT_EQ(data_.lastError().action, ACTION_PAUSE);
  EXPECT_EQ(test::readWhole(temp()), "new");
  EXPECT_EQ(test::readWhole(dir_.file("final.bin")), "old");

  // A free name given explicitly moves the temporary file there.
  EXPECT_TRUE(data_.renameToFinalName("other.bin"));
  EXPECT_EQ(test::readWhole(dir_.file("other.bin")), "new");
  EXPECT_FALSE(std::filesystem::exists(temp()));
}

TEST_F(FinalNameTest, TailFirstKeepsTheTemporaryName) {
  data_.settings.preferences.tailFirst = true;
  test::writeWhole(temp(), "new");
  // With tailFirst set, the call reports success but keeps the temporary name and makes no final
  // file.
  EXPECT_TRUE(data_.renameToFinalName(""));
  EXPECT_TRUE(std::filesystem::exists(temp()));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("final.bin")));
}

TEST_F(FinalNameTest, GunzipUnpacksIntoTheFinalNameAndRemovesTheTemporaryFile) {
  test::writeWhole(temp(), test_http::gzipCompress("the unpacked content"));
  // A successful unpack writes the final file and removes the temporary one.
  EXPECT_TRUE(data_.gunzipToFinalName(""));
  EXPECT_EQ(test::readWhole(dir_.file("final.bin")), "the unpacked content");
  EXPECT_FALSE(std::filesystem::exists(temp()));

  test::writeWhole(temp(), "not gzip at all");
  // Input that is not gzip fails without leaving an output file, and the temporary file is removed
  // all the same.
  EXPECT_FALSE(data_.gunzipToFinalName("broken.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("broken.bin")));
  EXPECT_FALSE(std::filesystem::exists(temp()));

  test::writeWhole(temp(), test_http::gzipCompress("x"));
  // Unpacking into an existing final name is refused with NAME_TAKEN and leaves that file
  // untouched.
  EXPECT_FALSE(data_.gunzipToFinalName(""));
  EXPECT_EQ(data_.lastError().errorType, DLE_ERROR_NAME_TAKEN);
  EXPECT_EQ(test::readWhole(dir_.file("final.bin")), "the unpacked content");
}

}  // namespace
}  // namespace zure
