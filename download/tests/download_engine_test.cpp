// The engine's public interface: library reference and engine log, handle slots and the
// forwarding of handle operations, with one download through the handle.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "download/engine/interface/download_engine.h"
#include "download/engine/interface/engine_log_file.h"
#include "download/engine/records/dle_error_info.h"
#include "download/engine/records/dle_result.h"
#include "download/engine/records/file_download_input.h"
#include "download/tests/engine_run_support.h"
#include "download/tests/engine_test_support.h"
#include "download/tests/http_test_support.h"
#include "foundation/tests/support/log_capture.h"
#include "tools/test_http_server/test_http_server.h"

namespace zure {
namespace {

// Fixture giving each test a fresh home folder inside a temporary directory: SetUp points the
// settings at it, and TearDown closes any library reference a test left open and resets the
// settings.
class DownloadEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables are cleared so a proxy set around the test run cannot change where the
    // engine's HTTP requests go.
    test::clearProxyEnvironment();
    // A home is there before anything runs in it; nothing below makes one.
    std::filesystem::create_directory(dir_.file("home"));
    // The engine's log folder is derived from this home root, as the first test checks.
    compat::Settings::instance().setHomeRoot(dir_.file("home"));
  }
  void TearDown() override {
    // The reference is closed only when a test left it open; a second close on a null reference
    // returns DLE_INVALID_ARGUMENT, as the first test shows.
    if (library_) closeLibRef(&library_);
    compat::Settings::instance().reset();
  }
  // Reads all of DLM.log from whatever folder engineLogFolder reports at the time of the call.
  std::string logText() const { return test::readWhole(engineLogFolder() + "/DLM.log"); }

  // Counts matches that may overlap, because each search resumes one character after the previous
  // match. For example, "aa" in "aaa" is found at 0, then at 1, then npos, giving 2.
  static int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  test::TempDir dir_;
  // Null means no reference is open, which is what TearDown checks.
  DleLibRef library_ = nullptr;
};

TEST_F(DownloadEngineTest, LibraryReferenceOpensAndClosesTheEngineLog) {
  ASSERT_EQ(initLibRef(&library_), DLE_SUCCESS);
  ASSERT_NE(library_, nullptr);
  DleLibRef first = library_;
  // A second init leaves the existing reference in place and returns DLE_ALREADY.
  EXPECT_EQ(initLibRef(&library_), DLE_ALREADY);
  EXPECT_EQ(library_, first);
  EXPECT_EQ(engineLogFolder(), dir_.file("home") + "/Library/Logs/Lumora/OLU/OrvixDownload");
  EXPECT_TRUE(std::filesystem::is_directory(engineLogFolder()));
  EXPECT_EQ(closeLibRef(&library_), DLE_SUCCESS);
  EXPECT_EQ(library_, nullptr);
  const std::string log = logText();
  // Two start banners and version lines, one for each initLibRef call, against one end banner from
  // the single successful close.
  EXPECT_EQ(occurrences(log, "*******************start of Download****************"), 2);
  EXPECT_EQ(occurrences(log, "Zure Version is 6.5.0.13"), 2);
  EXPECT_EQ(occurrences(log, "*******************End****************"), 1);
  EXPECT_EQ(closeLibRef(&library_), DLE_INVALID_ARGUMENT);
}

// Library/Logs/Lumora is a link to a folder outside the home. Init still succeeds, but no OLU
// folder may be made through the link, and the target's mode must stay as it was.
TEST_F(DownloadEngineTest, NoLogFolderIsMadeThroughALinkedFamilyFolder) {
  const std::string logs = dir_.file("home") + "/Library/Logs";
  const std::string elsewhere = dir_.file("elsewhere");
  std::filesystem::create_directories(logs);
  std::filesystem::create_directories(elsewhere);
  // The mode is fixed at 0700 first, so the last check can tell whether the engine changed it.
  std::filesystem::permissions(elsewhere, std::filesystem::perms(0700));
  std::filesystem::create_directory_symlink(elsewhere, logs + "/Lumora");
  ASSERT_EQ(initLibRef(&library_), DLE_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/OLU"));
  EXPECT_EQ(std::filesystem::status(elsewhere).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));
}

// Root's engine (the user's own elevated child) for an ordinary console user (uid 65534) who
// put a link to a root folder on the way to the engine's log folder: nothing is made or handed
// over outside that user's home, and with no link the folders are made there, nothing of them
// left to root.
TEST_F(DownloadEngineTest, ARootEngineMakesItsLogFoldersOnlyInTheConsoleUsersHome) {
  // Making root-only folders and acting as another user needs an effective uid of 0; without it
  // the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Opened to 0755 so that the other user can reach the homes made inside it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    const char* folders;  // made by the user in the home first
    const char* link;     // then a link to root's folder at this name, if any
  };
  // Each case puts the link at a different level of the path to the log folder. "no-link" is the
  // control case, in which the folders must be made.
  const Case cases[] = {
      {"logs-linked", "Library", "Library/Logs"},
      {"library-linked", "", "Library"},
      {"family-linked", "Library/Logs", "Library/Logs/Lumora"},
      {"no-link", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir_.file(std::string(c.name) + "-home");
    const compat::test::RootOnlyPlace place(dir_.file(std::string(c.name) + "-root-only"));
    ASSERT_TRUE(place.ok());
    std::filesystem::create_directories(home);
    ASSERT_TRUE(compat::test::makeOtherUsersHome(home));
    const std::string folders = home + "/" + c.folders;
    // With an empty folders string, create_directories on the existing home returns false, so the
    // `*c.folders == 0` test keeps that case passing.
    ASSERT_TRUE(compat::test::asOtherUser([&] { return std::filesystem::create_directories(folders) || *c.folders == 0; }));
    if (c.link) {
      ASSERT_TRUE(compat::test::plantLink(place.folder(), home + "/" + c.link));
    }
    // Init succeeds even when a link blocks the path; then only the log folder is missing.
    ASSERT_EQ(initLibRef(&library_), DLE_SUCCESS);
    const std::string folder = engineLogFolder();
    EXPECT_EQ(closeLibRef(&library_), DLE_SUCCESS);
    EXPECT_TRUE(place.untouched());
    // The log folder exists only in the case without a link.
    EXPECT_EQ(std::filesystem::is_directory(folder), c.link == nullptr) << folder;
    // Whatever root made in the home is the user's: made as the user or handed over.
    EXPECT_EQ(compat::test::notTheUsers(home), std::vector<std::string>{});
  }
}

TEST_F(DownloadEngineTest, HandleSlotsAreChecked) {
  LogCapture capture;
  DleHandle handle = nullptr;
  // A null library is refused and logged before any handle is made; a close through a slot holding
  // null is refused in the same way.
  EXPECT_EQ(createFileDownloader(nullptr, &handle), DLE_INVALID_ARGUMENT);
  EXPECT_TRUE(capture.contains("createFileDownloader: invalid param"));
  EXPECT_EQ(closeFileDownloader(&handle), DLE_INVALID_ARGUMENT);
  EXPECT_TRUE(capture.contains("closeFileDownloader: invalid param"));

  DleLibRef library = reinterpret_cast<DleLibRef>(&handle);  // any non-null token will do here
  ASSERT_EQ(createFileDownloader(library, &handle), DLE_SUCCESS);
  DleHandle kept = handle;
  // Creating into a slot that already holds a handle returns DLE_ALREADY and keeps the first
  // handle.
  EXPECT_EQ(createFileDownloader(library, &handle), DLE_ALREADY);
  EXPECT_EQ(handle, kept);
  // Until initFileDownloader succeeds, each download operation returns DLE_NOT_INITIALIZED. Only
  // getFileDownloaderError succeeds, and it reports the reason.
  EXPECT_EQ(startFileDownloader(handle), DLE_NOT_INITIALIZED);
  EXPECT_EQ(pauseFileDownloader(handle), DLE_NOT_INITIALIZED);
  EXPECT_EQ(resumeFileDownloader(handle), DLE_NOT_INITIALIZED);
  uint64_t size = 0;
  bool ranges = false;
  EXPECT_EQ(getRemoteFileInfo(handle, size, ranges), DLE_NOT_INITIALIZED);
  EXPECT_EQ(setFileDownloaderPreference(handle, DownloadPreferences()), DLE_NOT_INITIALIZED);
  DleErrorInfo error;
  EXPECT_EQ(getFileDownloaderError(handle, error), DLE_SUCCESS);
  EXPECT_EQ(error.message, "download yet not initialized");
  // An input without a URL makes init fail outright; the handle stays uninitialized.
  EXPECT_EQ(initFileDownloader(handle, FileDownloadInput()), DLE_FAILURE);  // no URL
  EXPECT_EQ(closeFileDownloader(&handle), DLE_SUCCESS);
  // A successful close nulls the caller's slot.
  EXPECT_EQ(handle, nullptr);
}

TEST_F(DownloadEngineTest, DownloadThroughTheHandle) {
  test_http::TestHttpServer server;
  ASSERT_TRUE(server.start());
  // 5 * 65536 + 17 = 327697 bytes, which is five full 64 KiB segments plus a 17-byte tail, so the
  // last segment is short.
  const std::string body = test::patternBody(5 * 65536 + 17);
  test_http::Reply reply = test_http::reply(200, body);
  // With ranges on, the server advertises range support, which getRemoteFileInfo must then report.
  reply.ranges = true;
  server.setReply("/pkg.bin", reply);

  ASSERT_EQ(initLibRef(&library_), DLE_SUCCESS);
  DleHandle handle = nullptr;
  ASSERT_EQ(createFileDownloader(library_, &handle), DLE_SUCCESS);
  test::EventRecorder events;
  for (int32_t kind : {EVENT_FILE_COMPLETE, EVENT_PROGRESS, EVENT_ERROR})
    EXPECT_EQ(addFileDownloaderIntercept(handle, kind, &events), DLE_SUCCESS);
  FileDownloadInput input;
  input.serverFullPath = server.url() + "/pkg.bin";
  input.targetFolder = dir_.file("out");
  ASSERT_EQ(initFileDownloader(handle, input), DLE_SUCCESS);
  // A second init on the same handle is refused with DLE_ALREADY and changes nothing.
  EXPECT_EQ(initFileDownloader(handle, input), DLE_ALREADY);
  uint64_t size = 0;
  bool ranges = false;
  ASSERT_EQ(getRemoteFileInfo(handle, size, ranges), DLE_SUCCESS);
  EXPECT_EQ(size, body.size());
  EXPECT_TRUE(ranges);
  DownloadPreferences preferences;
  preferences.segmentSize = 65536;
  preferences.threadCount = 3;
  ASSERT_EQ(setFileDownloaderPreference(handle, preferences), DLE_SUCCESS);
  ASSERT_EQ(startFileDownloader(handle), DLE_SUCCESS);
  // Polls every 5 ms until a completion path or an error event arrives. The 60 s deadline makes a
  // stuck download fail the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (events.completePath().empty() && events.count(EVENT_ERROR) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(events.completePath(), dir_.file("out/pkg.bin"));
  EXPECT_TRUE(test::readWhole(dir_.file("out/pkg.bin")) == body);
  // After completion nothing is running, so pause is refused, while stop and close still succeed.
  EXPECT_EQ(pauseFileDownloader(handle), DLE_NOT_RUNNING);
  EXPECT_EQ(stopFileDownloader(handle), DLE_SUCCESS);
  EXPECT_EQ(closeFileDownloader(&handle), DLE_SUCCESS);
  EXPECT_EQ(closeLibRef(&library_), DLE_SUCCESS);
  // The log is read after closeLibRef, so the completion line must have been written by then.
  EXPECT_NE(logText().find("File download complete: " + input.serverFullPath), std::string::npos);
}

}  // namespace
}  // namespace zure
