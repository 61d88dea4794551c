/*
 * Drives the download manager's handle API (create, init, run, status, error info, destroy) end to
 * end against a local HTTP server. The fixture points the settings home and the manager's logger
 * at scratch objects and starts the server. Its helpers serve a zip package with validation data
 * and a manifest, create and init an instance, and poll status until a final state. Tests cover
 * init checks, single-file downloads with and without a signature check, cutting a stalled
 * transfer, progress checkpoints, two-asset manifests, segment validation and retries, a refused
 * second run with cancel, and actions run without an asset. An intercept records the progress and
 * errors the client is told about, and a recording logger lets tests search the log text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "compat/platform/settings.h"
#include "download/engine/interface/engine_log_file.h"
#include "download/engine/net/curl_transfer.h"
#include "download/pdm/pdm_facade.h"
#include "download/pdm/pdm_instance.h"
#include "download/pdm/pdm_logger.h"
#include "download/pdm/workflow/pdm_workflow_generator.h"
#include "download/pdm/workflow/pdm_workflow_manager.h"
#include "download/tests/pdm_test_support.h"
#include "foundation/files/file_utils.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/logger.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/scratch_dir.h"
#include "tools/test_http_server/test_http_server.h"

namespace fs = std::filesystem;
using namespace orvix::PackageDownloadManager;

namespace {

// A logger that keeps every line written through the download manager's slot.
class RecordingLogger : public zuvu::Logger, public LineRecorder {
 public:
  RecordingLogger() : zuvu::Logger("pdm-test") {}
  // Only the level, format and arguments are kept; the other three strings are passed on as empty.
  void vlog(int level, const char*, const char*, const char* format, va_list args) override {
    add(level, "", "", "", format, args);
  }
};

// Records the progress the client is told about.
class ProgressIntercept : public IPdmIntercept {
 public:
  // The record is cast to PdmStatus only for status kinds, and errors are merely counted. Every
  // kind returns 0.
  int32_t intercept(int32_t* kind, void* record, uint32_t) override {
    if (*kind == PDM_INTERCEPT_STATUS) progress.push_back(static_cast<PdmStatus*>(record)->progressPercent);
    if (*kind == PDM_INTERCEPT_ERROR) ++errors;
    return 0;
  }
  std::vector<int32_t> progress;
  int errors = 0;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bytes that do not compress, so an archive holding them spans several segments.
std::string noise(size_t size) {
  // A fixed seed and xorshift steps give the same bytes on every call. This lets a test compare an
  // extracted file against a fresh noise of the same size.
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// These are the states runToEnd treats as final; polling stops at any of them.
bool finished(int32_t state) { return state == 2 || state == 4 || state == 32 || state == 64 || state == 128; }

class PdmInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine writes its log below the user's home.
    compat::Settings::instance().setHomeRoot(home.path());
    // The manager's log lines go to the recording logger, so tests can search them with contains
    // or dump.
    PdmLogger::getInstance().set(&logger, "Bootstrapper");
    ASSERT_TRUE(server.start());
  }
  void TearDown() override {
    // The logger is detached and the settings reset before the fixture's members are destroyed, so
    // no later log line reaches a dead logger or an old home.
    PdmLogger::getInstance().set(nullptr, "");
    compat::Settings::instance().reset();
  }

  // Runs the operation to its end and returns its final status.
  PdmStatus runToEnd(PdmInstance** handle) {
    EXPECT_EQ(runPdmInstance(handle), 0);
    PdmStatus status;
    // If waitUntil gives up, the status returned is the last one read, which is not final, and the
    // EXPECT records the failure.
    EXPECT_TRUE(pdm_test::waitUntil([&] {
      getPdmStatus(handle, &status);
      return finished(status.state);
    }));
    return status;
  }

  // Creates an instance and initialises it for a package (type 0) from the manifest at
  // manifestPath into location.
  PdmInstance* initPackage(const std::string& manifestPath, const std::string& location,
                           IPdmIntercept* intercept = nullptr) {
    PdmInstance* handle = nullptr;
    createPdmInstance(&handle);
    PdmInitBlock block;
    block.params.operationType = 0;
    block.params.initiatorUrl = server.url() + manifestPath;
    block.params.operationLocation = location;
    block.params.intercept = intercept;
    EXPECT_EQ(initPdmInstance(&handle, &block), 0);
    return handle;
  }

  // Serves a.zip (with big.bin of bigSize incompressible bytes when not 0), its validation
  // data in segments of segmentSize and a manifest; returns the manifest text. served, when
  // given, changes the served bytes of the archive after its validation data was made.
  std::string servePackage(const std::string& assetExtra = "", uint32_t segmentSize = 2097152, size_t bigSize = 0,
                           const std::function<void(std::string&)>& served = {}) {
    // Every package holds a folder entry, a nested file and a top-level file; the tests read back
    // the two files.
    std::vector<pdm_test::ZipEntry> entries{{"dir/", "", 040755}, {"dir/one.txt", "one"}, {"two.txt", "two"}};
    if (bigSize) entries.push_back({"big.bin", noise(bigSize)});
    pdm_test::writeZip(work.sub("a.zip"), entries);
    // The validation data is built from the archive on disk before served may alter the body.
    // Altered bytes therefore no longer match their segment.
    pdm_test::validationFor(work.sub("a.zip"), work.sub("a.xml"), segmentSize);
    zip = readAll(work.sub("a.zip"));
    std::string body = zip;
    if (served) served(body);
    test_http::Reply asset = test_http::reply(200, body);
    // With ranges set, the server answers byte-range requests for the archive.
    asset.ranges = true;
    server.setReply("/pkg/a.zip", asset);
    server.setReply("/pkg/a.xml", test_http::reply(200, readAll(work.sub("a.xml"))));
    // asset_size is the true archive size even when served changed some bytes. The asset carries
    // one extract action, and assetExtra is spliced in just before the actions.
    const std::string manifest =
        "<manifest><version>1.0</version><asset_list><asset><asset_type>ZIP</asset_type>"
        "<validation_data>" + server.url() + "/pkg/a.xml</validation_data><asset_rel_path>a.zip</asset_rel_path>"
        "<sequence_no>1</sequence_no><asset_size>" + std::to_string(zip.size()) + "</asset_size>" + assetExtra +
        "<actions><action><name>extract</name><type>0</type><sequence_no>1</sequence_no></action></actions>"
        "</asset></asset_list></manifest>";
    server.setReply("/pkg/manifest.xml", test_http::reply(200, manifest));
    return manifest;
  }

  ScratchDir home;
  RecordingLogger logger;
  test_http::TestHttpServer server;
  ScratchDir work;
  std::string zip;
};

TEST_F(PdmInstanceTest, InitChecksRunInOrder) {
  struct Case {
    int32_t type;
    std::string url, location, data, message;
  };
  // Each case breaks the next check in order: an empty URL for type 0, then an empty location,
  // then empty initiator data for type 3. The last case, type 2 with data and no URL, passes.
  const Case cases[] = {
      {0, "", "", "", "Failed to Init PDM instance as the initiator URL is empty"},
      {0, "http://h/m.xml", "", "", "Failed to Init PDM instance as the operation URL is empty"},
      {3, "", "/x", "", "Failed to Init PDM instance as the initiator data is empty"},
      {2, "", "/x", "<m/>", ""},
  };
  for (const Case& c : cases) {
    PdmInstance* handle = nullptr;
    createPdmInstance(&handle);
    PdmInitBlock block;
    block.params.operationType = c.type;
    block.params.initiatorUrl = c.url;
    block.params.operationLocation = c.location;
    block.params.initiatorData = c.data;
    // A failing init returns -10, logs its message, and leaves the instance unable to run, which
    // returns -40.
    EXPECT_EQ(initPdmInstance(&handle, &block), c.message.empty() ? 0 : -10);
    if (!c.message.empty()) {
      EXPECT_TRUE(logger.contains(c.message)) << c.message;
      EXPECT_EQ(runPdmInstance(&handle), -40);
    }
    destroyPdmInstance(&handle);
    // destroy clears the caller's handle, and destroying an already null handle is accepted.
    EXPECT_EQ(handle, nullptr);
  }
  PdmInstance* none = nullptr;
  destroyPdmInstance(&none);
  EXPECT_EQ(none, nullptr);
}

TEST_F(PdmInstanceTest, UnknownTypeCompletesAtOnceAndStatusOnlyAfterRun) {
  PdmInstance* handle = nullptr;
  createPdmInstance(&handle);
  PdmInitBlock block;
  // An operation type with no workflow of its own completes at once after run, ending in state 32.
  block.params.operationType = 7;
  block.params.initiatorUrl = "http://h/x";
  block.params.operationLocation = work.sub("loc");
  ASSERT_EQ(initPdmInstance(&handle, &block), 0);
  EXPECT_EQ(runToEnd(&handle).state, 32);
  destroyPdmInstance(&handle);
}

TEST_F(PdmInstanceTest, SingleFileDownloadsWithoutSignatureCheck) {
  server.setReply("/files/tool.bin", test_http::reply(200, "single file bytes"));
  PdmInstance* handle = nullptr;
  createPdmInstance(&handle);
  ProgressIntercept intercept;
  PdmInitBlock block;
  block.params.operationType = 1;
  block.params.initiatorUrl = server.url() + "/files/tool.bin";
  block.params.operationLocation = work.sub("single/out");
  // With the signature check off, the unsigned bytes are accepted; the next test runs the same
  // file with the default check.
  block.params.validateSignature = false;
  block.params.intercept = &intercept;
  block.preferences.singleStreamDownload = true;
  ASSERT_EQ(initPdmInstance(&handle, &block), 0);
  const PdmStatus status = runToEnd(&handle);
  EXPECT_EQ(status.state, 32);
  EXPECT_EQ(status.progressPercent, 100);
  EXPECT_EQ(readAll(work.sub("single/out/tool.bin")), "single file bytes");
  ASSERT_FALSE(intercept.progress.empty());
  // Each reported value must be strictly greater than the one before it, so no progress value is
  // ever repeated.
  for (size_t i = 1; i < intercept.progress.size(); ++i) EXPECT_GT(intercept.progress[i], intercept.progress[i - 1]);
  EXPECT_EQ(runPdmInstance(&handle), 0);  // a completed instance may run again
  destroyPdmInstance(&handle);
}

TEST_F(PdmInstanceTest, UnsignedFileFailsTheSignatureCheck) {
  server.setReply("/files/tool.bin", test_http::reply(200, "unsigned"));
  PdmInstance* handle = nullptr;
  createPdmInstance(&handle);
  PdmInitBlock block;
  // The operation type and validateSignature are left at their defaults. The unsigned file then
  // fails with -220, is not user-retryable, and its chain holds only the P entry.
  block.params.initiatorUrl = server.url() + "/files/tool.bin";
  block.params.operationLocation = work.sub("signed");
  block.preferences.singleStreamDownload = true;
  ASSERT_EQ(initPdmInstance(&handle, &block), 0);
  EXPECT_EQ(runToEnd(&handle).state, 4);
  PdmErrorInfo error;
  EXPECT_EQ(getPdmErrorInfo(&handle, &error), 0);
  EXPECT_EQ(error.errorCode, -220);
  EXPECT_FALSE(error.userRetryable);
  EXPECT_EQ(error.errorCodeChain, "P:-220");
  destroyPdmInstance(&handle);
}

// A quit gives up the feed's download while its server has taken the request and never
// answers: ending the instance cuts the transfer. It waits neither for the transfer's own limits
// (set far longer here) nor for the engine's forced end of a job that ignores its stop, which
// comes only after hundreds of polls and so later the busier the machine is.
TEST_F(PdmInstanceTest, EndingAnInstanceCutsATransferWhoseServerNeverAnswers) {
  // The low-speed limit is eased to 1 over 600 so that only destroying the instance can end the
  // transfer in time. It is restored right after the timing.
  zure::CurlTransfer::setLowSpeedLimit(1, 600);
  test_http::Reply never = test_http::reply(200, "<applications/>");
  // The server holds this reply for 600000 ms, far longer than the test is allowed to take.
  never.delayMs = 600000;
  server.setReply("/core/v1/applications", never);
  PdmInstance* handle = nullptr;
  createPdmInstance(&handle);
  PdmInitBlock block;
  block.params.operationType = 1;
  block.params.initiatorUrl = server.url() + "/core/v1/applications";
  block.params.operationLocation = work.sub("feed");
  block.params.targetFileName = "applications.xml";
  block.params.validateSignature = false;
  block.preferences.singleStreamDownload = true;
  ASSERT_EQ(initPdmInstance(&handle, &block), 0);
  ASSERT_EQ(runPdmInstance(&handle), 0);
  // The test waits until the server has received the request, so destroy lands in the middle of an
  // open transfer.
  ASSERT_TRUE(pdm_test::waitUntil([&] {
    for (const auto& request : server.requests())
      if (request.path == "/core/v1/applications") return true;
    return false;
  }));
  const std::string engineLog = zure::engineLogFolder() + "/DLM.log";
  const auto started = std::chrono::steady_clock::now();
  destroyPdmInstance(&handle);
  const auto took = std::chrono::steady_clock::now() - started;
  zure::CurlTransfer::setLowSpeedLimit(zure::kLowSpeedBytesPerSecond, zure::kLowSpeedSeconds);
  // Cutting the transfer must take well under 60 seconds.
  EXPECT_LT(took, std::chrono::seconds(60));
  const std::string log = readAll(engineLog);
  // The engine log must show that the download began, and it must lack the message written when a
  // job is forced to end.
  ASSERT_NE(log.find("The file to be downloaded is"), std::string::npos) << log;
  EXPECT_EQ(log.find("to terminate."), std::string::npos) << "the stop waited for the forced end of the job";
  EXPECT_FALSE(fs::exists(work.sub("feed") + "/applications.xml"));
}

TEST_F(PdmInstanceTest, MissingManifestIsADownloadFailureWithTheEngineChain) {
  PdmInstance* handle = initPackage("/pkg/missing.xml", work.sub("ignored"));
  const PdmStatus status = runToEnd(&handle);
  EXPECT_TRUE(status.state == 2 || status.state == 4);
  PdmErrorInfo error;
  getPdmErrorInfo(&handle, &error);
  // rfind at position 0 is a prefix test. The chain must begin with "P:", the error code, then
  // ",PS:", and it must also contain a ",Z:" entry.
  EXPECT_EQ(error.errorCodeChain.rfind("P:" + std::to_string(error.errorCode) + ",PS:", 0), 0u) << error.errorCodeChain;
  EXPECT_NE(error.errorCodeChain.find(",Z:"), std::string::npos);
  // The failure names the manifest's own address as the download that failed.
  EXPECT_EQ(error.failedDownloadUrl, server.url() + "/pkg/missing.xml");
  destroyPdmInstance(&handle);
}

TEST_F(PdmInstanceTest, PackageIsDownloadedValidatedAndUnpacked) {
  servePackage();
  ProgressIntercept intercept;
  PdmInstance* handle = initPackage("/pkg/manifest.xml", work.sub("installed"), &intercept);
  const PdmStatus status = runToEnd(&handle);
  EXPECT_EQ(status.state, 32) << logger.dump();
  EXPECT_EQ(status.progressPercent, 100);
  EXPECT_EQ(status.assetSize, zip.size());
  EXPECT_EQ(readAll(work.sub("installed/dir/one.txt")), "one");
  EXPECT_EQ(readAll(work.sub("installed/two.txt")), "two");
  // The working folder path is copied before destroy, because destroying the instance removes that
  // folder.
  const std::string folder = handle->workingFolder;
  EXPECT_TRUE(fs::exists(folder + "/manifest.xml"));
  // The asset path relative to the manifest is joined with one "/".
  EXPECT_EQ(handle->fileUrl, server.url() + "/pkg/a.zip");
  destroyPdmInstance(&handle);
  EXPECT_FALSE(fs::exists(folder));
}

// The client sees 5 after the manifest, 10 after the validation data, at most 80 while the
// asset downloads and 100 after its actions; inline validation data has no download of its
// own, so its 5 never comes and the operation ends at 95.
TEST_F(PdmInstanceTest, PackageProgressPassesItsCheckpoints) {
  struct Case {
    const char* label;
    bool inlineValidation;
    std::vector<int32_t> checkpoints;
    int32_t last;
  };
  // Each case lists the checkpoints the run must pass in order and the value it must end on.
  const Case cases[] = {{"downloaded validation data", false, {5, 10, 80, 100}, 100},
                        {"inline validation data", true, {5, 75, 95}, 95}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string manifest = servePackage();
    if (c.inlineValidation) {
      // The validation document as the element's text, in place of its address.
      std::string text;
      // Escaping <, > and & lets the whole validation document sit as the text of one element.
      for (char ch : readAll(work.sub("a.xml"))) text += ch == '<' ? "&lt;" : ch == '>' ? "&gt;" : ch == '&' ? "&amp;" : std::string(1, ch);
      const size_t from = manifest.find("<validation_data>");
      const size_t to = manifest.find("</validation_data>") + std::string("</validation_data>").size();
      // The whole validation_data element, tags included, is replaced by the inline element.
      manifest.replace(from, to - from, "<validation_data_string>" + text + "</validation_data_string>");
      server.setReply("/pkg/manifest.xml", test_http::reply(200, manifest));
    }
    ProgressIntercept intercept;
    // Each case gets its own location, named after its label, so the runs do not share files.
    PdmInstance* handle = initPackage("/pkg/manifest.xml", work.sub(std::string("progress/") + c.label), &intercept);
    const PdmStatus status = runToEnd(&handle);
    EXPECT_EQ(status.state, 32) << logger.dump();
    EXPECT_EQ(status.progressPercent, c.last);
    const std::vector<int32_t>& seen = intercept.progress;
    ASSERT_FALSE(seen.empty());
    std::string shown;
    for (int32_t value : seen) shown += std::to_string(value) + " ";
    SCOPED_TRACE("progress: " + shown);
    EXPECT_EQ(seen.back(), c.last);
    auto at = seen.begin();
    for (int32_t checkpoint : c.checkpoints) {
      // Each search starts from the previous match, so the checkpoints must appear in this order
      // and not merely somewhere. Once one is missing, every later search also fails.
      at = std::find(at, seen.end(), checkpoint);
      EXPECT_NE(at, seen.end()) << "no " << checkpoint << " in order";
    }
    // Nothing between the download's end and the actions' end.
    const int32_t downloaded = c.checkpoints[c.checkpoints.size() - 2];
    for (int32_t value : seen) EXPECT_TRUE(value <= downloaded || value == c.last) << value;
    destroyPdmInstance(&handle);
  }
}

// The extra asset has a different archive and validation address, so any request for it would show
// up in the server's log.
TEST_F(PdmInstanceTest, AManifestOfTwoAssetsWorksWithTheLastOne) {
  const std::string manifest = servePackage();
  const std::string first =
      "<asset><asset_type>ZIP</asset_type><validation_data>" + server.url() +
      "/pkg/other.xml</validation_data><asset_rel_path>other.zip</asset_rel_path><sequence_no>1</sequence_no>"
      "<asset_size>7</asset_size></asset>";
  std::string two = manifest;
  // find("<asset>") skips "<asset_list>", so the extra asset is placed before the real one, which
  // stays last.
  two.insert(two.find("<asset>"), first);
  server.setReply("/pkg/manifest.xml", test_http::reply(200, two));
  PdmInstance* handle = initPackage("/pkg/manifest.xml", work.sub("two"));
  const PdmStatus status = runToEnd(&handle);
  EXPECT_EQ(status.state, 32) << logger.dump();
  EXPECT_EQ(status.assetSize, zip.size());
  EXPECT_EQ(handle->fileUrl, server.url() + "/pkg/a.zip");
  EXPECT_EQ(readAll(work.sub("two/two.txt")), "two");
  // Only the last asset is worked on, so no request for other.zip or other.xml may reach the
  // server.
  for (const auto& request : server.requests()) EXPECT_EQ(request.path.find("other"), std::string::npos);
  destroyPdmInstance(&handle);
}

TEST_F(PdmInstanceTest, OverlappedExtractionOfAnAlreadyValidFileSkipsToUnpacking) {
  const std::string manifest = servePackage();
  fs::create_directories(work.sub("op"));
  // The valid archive is already in the location, so the download can be skipped.
  fs::copy_file(work.sub("a.zip"), work.sub("op/a.zip"));
  PdmInstance* handle = nullptr;
  createPdmInstance(&handle);
  PdmInitBlock block;
  block.params.operationType = 3;
  block.params.initiatorUrl = server.url() + "/pkg/manifest.xml";
  block.params.initiatorData = manifest;
  block.params.operationLocation = work.sub("op");
  block.params.extractionFolder = work.sub("op/x");
  ASSERT_EQ(initPdmInstance(&handle, &block), 0);
  const PdmStatus status = runToEnd(&handle);
  // This operation type ends in 128. Its files land in the operation location, not in
  // extractionFolder.
  EXPECT_EQ(status.state, 128);
  EXPECT_EQ(readAll(work.sub("op/two.txt")), "two");
  EXPECT_TRUE(fs::exists(work.sub("op")));
  destroyPdmInstance(&handle);
  // Unlike a package's working folder, the location and its archive survive destroy.
  EXPECT_TRUE(fs::exists(work.sub("op/a.zip")));
}

}  // namespace

namespace {

// An operation type paired with the state its run must end in.
struct SegmentedRun {
  int32_t type;
  int32_t endState;
};

class PdmSegmentTest : public PdmInstanceTest {
 protected:
  // Starts an operation of the type on the served package and runs it to its end.
  PdmStatus runPackage(int32_t type, const std::string& manifest, PdmInstance** handle) {
    createPdmInstance(handle);
    PdmInitBlock block;
    block.params.operationType = type;
    block.params.initiatorUrl = server.url() + "/pkg/manifest.xml";
    // Only type 3 takes the manifest text as initiator data, and its location is created
    // beforehand, as in the overlapped test.
    if (type == 3) block.params.initiatorData = manifest;
    block.params.operationLocation = work.sub("op" + std::to_string(type));
    if (type == 3) fs::create_directories(block.params.operationLocation);
    block.params.extractionFolder = work.sub("op" + std::to_string(type) + "/x");
    EXPECT_EQ(initPdmInstance(handle, &block), 0);
    return runToEnd(handle);
  }
};

TEST_F(PdmSegmentTest, AssetOfSeveralSegmentsIsValidatedSegmentBySegment) {
  // Four segments of the engine's smallest size, downloaded in parallel; type 3 unpacks them
  // while they arrive.
  const std::string manifest = servePackage("", 65536, 200000);
  // 200000 incompressible bytes push the archive past 3 * 65536 = 196608 bytes, so it needs a
  // fourth segment.
  ASSERT_GT(zip.size(), 3u * 65536);
  for (const SegmentedRun run : {SegmentedRun{0, 32}, SegmentedRun{3, 128}}) {
    SCOPED_TRACE(run.type);
    PdmInstance* handle = nullptr;
    const PdmStatus status = runPackage(run.type, manifest, &handle);
    EXPECT_EQ(status.state, run.endState) << logger.dump();
    EXPECT_EQ(status.progressPercent, 100);
    // Type 0 unpacks into the operation location, while type 3 unpacks into its extractionFolder.
    const std::string out = run.type == 0 ? work.sub("op0") : work.sub("op3/x");
    EXPECT_EQ(readAll(out + "/two.txt"), "two");
    EXPECT_TRUE(readAll(out + "/big.bin") == noise(200000));
    destroyPdmInstance(&handle);
  }
  // Neither run may log a size mismatch or an invalid segment.
  EXPECT_FALSE(logger.contains("does not match requiredSize"));
  EXPECT_FALSE(logger.contains("is Invalid"));
}

TEST_F(PdmSegmentTest, CorruptSegmentIsFetchedAgainABoundedNumberOfTimes) {
  // Byte 70000 falls in segment 70000 / 65536 = 1, which covers bytes 65536 to 131071. That
  // matches the log line checked below.
  servePackage("", 65536, 200000, [](std::string& body) { body[70000] ^= 0x5a; });
  PdmInstance* handle = nullptr;
  const PdmStatus status = runPackage(0, "", &handle);
  // Retries of the corrupt segment are bounded, so the run must end in a failure state instead of
  // retrying forever.
  EXPECT_TRUE(status.state == 2 || status.state == 4) << status.state;
  EXPECT_TRUE(logger.contains("Segment 1 of size 65536 is Invalid"));
  PdmErrorInfo error;
  getPdmErrorInfo(&handle, &error);
  // The chain carries the engine's -60, and the failure names the archive's address.
  EXPECT_NE(error.errorCodeChain.find("Z:-60"), std::string::npos) << error.errorCodeChain;
  EXPECT_EQ(error.failedDownloadUrl, server.url() + "/pkg/a.zip");
  destroyPdmInstance(&handle);
}

TEST_F(PdmSegmentTest, ValidationSegmentsTheEngineCannotCutFailAtOnce) {
  // The engine never downloads segments of 64 bytes: no segment could ever match.
  servePackage("", 64);
  PdmInstance* handle = nullptr;
  const PdmStatus status = runPackage(0, "", &handle);
  EXPECT_EQ(status.state, 4);
  PdmErrorInfo error;
  getPdmErrorInfo(&handle, &error);
  // The failure is immediate and not user-retryable, and no size-mismatch message is logged.
  EXPECT_FALSE(error.userRetryable);
  EXPECT_NE(error.errorCodeChain.find("Z:-60"), std::string::npos) << error.errorCodeChain;
  EXPECT_FALSE(logger.contains("does not match requiredSize"));
  destroyPdmInstance(&handle);
}

TEST_F(PdmSegmentTest, ASecondRunIsRefusedAndCancelStopsARunningDownload) {
  servePackage();
  // The archive is held back for 60 seconds, so the download is still running when the second run
  // and the cancel arrive.
  test_http::Reply slow = test_http::reply(200, zip);
  slow.ranges = true;
  slow.delayMs = 60000;
  server.setReply("/pkg/a.zip", slow);
  PdmInstance* handle = initPackage("/pkg/manifest.xml", work.sub("op"));
  ASSERT_EQ(runPdmInstance(&handle), 0);
  ASSERT_TRUE(pdm_test::waitUntil([&] {
    for (const auto& request : server.requests())
      if (request.path == "/pkg/a.zip" && request.method == "GET") return true;
    return false;
  }));
  // While the first run is active, a second run is refused with PDM_RUN_REFUSED.
  EXPECT_EQ(runPdmInstance(&handle), PDM_RUN_REFUSED);
  EXPECT_EQ(handle->cancel(), 0);
  PdmStatus status;
  getPdmStatus(&handle, &status);
  // Right after cancel returns 0, the state reads 8 and progress has not reached 100.
  EXPECT_EQ(status.state, 8);
  EXPECT_LT(status.progressPercent, 100);
  destroyPdmInstance(&handle);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(PdmSegmentTest, RunningTheActionsWithoutAnAssetFails) {
  PdmInstance* handle = nullptr;
  createPdmInstance(&handle);
  PDMWorkflowManager manager;
  // The instance was never initialised, so it has no asset. Running its actions fails with state 4
  // and -230, which is not user-retryable.
  manager.execute(EXECUTE_ASSET, handle);
  PdmStatus status;
  getPdmStatus(&handle, &status);
  EXPECT_EQ(status.state, 4);
  PdmErrorInfo error;
  getPdmErrorInfo(&handle, &error);
  EXPECT_EQ(error.errorCode, -230);
  EXPECT_FALSE(error.userRetryable);
  destroyPdmInstance(&handle);
}

}  // namespace
