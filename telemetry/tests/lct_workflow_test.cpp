// The log collector workflow with the log collector stand-in, signed at run time by the
// code-signing stand-in and handed over by a scripted package download.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/collaborators/asset_downloader.h"
#include "app/config/service_hosts.h"
#include "app/features/features_data.h"
#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "foundation/process/process_utils.h"
#include "foundation/xml/xml_document.h"
#include "telemetry/lct_workflow_handler.h"
#include "telemetry/tests/lct_test_support.h"

namespace {

namespace fs = std::filesystem;
using lcttest::built;
using lcttest::readAll;
using telemetry::LctWorkflowHandler;

// What the scripted package download lays out.
enum class Package { kFails, kEmpty, kUnsigned, kOtherSigner, kMakerSigned };

class ScriptedDownloader : public AssetDownloader {
 public:
  ScriptedDownloader(Package package, const test_pki::Pki& pki) : package_(package), pki_(pki) {}
  bool downloadAsset(const std::string&, const std::string& folder, bool) override {
    if (package_ == Package::kFails) return false;
    const std::string macos = folder + "/Zaz Erizodada ruve.app/Contents/MacOS";
    fs::create_directories(macos);
    if (package_ == Package::kEmpty) return true;
    const std::string tool = macos + "/Zaz Erizodada ruve";
    fs::copy_file(built("tools/bin/Zaz Erizodada ruve"), tool);
    if (package_ == Package::kUnsigned) return true;
    return lcttest::sign(tool, package_ == Package::kMakerSigned ? pki_.maker : pki_.other);
  }

 private:
  Package package_;
  const test_pki::Pki& pki_;
};

// Waits, in real time, until done; the bound only ends a hang.
bool waitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Real time, except that a sleep first waits for the tool stand-in to have started. Kept for the
// life of the process: a thread may still be inside it when the test puts the real clock back.
class ToolStartClock : public compat::Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
  void sleepFor(std::chrono::nanoseconds d) override {
    waitFor([this] { return fs::exists(started); });
    std::this_thread::sleep_for(d);
  }
  std::string started;
};

class LctTest : public lcttest::LctFixture {
 protected:
  void SetUp() override {
    LctFixture::SetUp();
    ctx_->featuresData->lctManifestUrl = "https://cdn.example.test/lct/manifest.xml";
    serve(Package::kMakerSigned);
    unsetenv("LCT_STANDIN_EXIT");
  }
  void TearDown() override {
    unsetenv("LCT_STANDIN_EXIT");
    LctFixture::TearDown();
  }
  void serve(Package package) {
    const test_pki::Pki* pki = &pki_;
    app::collaboratorFactories().assetDownloader = [package, pki] {
      return std::unique_ptr<AssetDownloader>(new ScriptedDownloader(package, *pki));
    };
  }
  std::string logsFolder() const { return home_ + "/Library/Logs/LCT"; }
  // The one outcome event.
  const statetest::Event& outcome() {
    EXPECT_EQ(script_.events.size(), 1u);
    static const statetest::Event none;
    return script_.events.empty() ? none : script_.events.back();
  }
  std::string field(const char* key) {
    const auto& fields = outcome().fields;
    auto it = fields.find(key);
    return it == fields.end() ? "<absent>" : it->second;
  }
};

// Root runs the tool it fetches: it asks for a manifest only at the maker's service addresses
// it was configured with, never at one that came from elsewhere (the user's loopback server).
TEST_F(LctTest, RootFetchesTheToolOnlyFromItsOwnServiceAddresses) {
  auto asked = std::make_shared<std::vector<std::string>>();
  struct RecordingDownloader : AssetDownloader {
    explicit RecordingDownloader(std::shared_ptr<std::vector<std::string>> a) : asked(std::move(a)) {}
    bool downloadAsset(const std::string& url, const std::string&, bool) override {
      asked->push_back(url);
      return false;
    }
    std::shared_ptr<std::vector<std::string>> asked;
  };
  app::collaboratorFactories().assetDownloader = [asked] {
    return std::unique_ptr<AssetDownloader>(new RecordingDownloader(asked));
  };
  app::ServiceHosts::instance().setBaseUrl(app::ServiceClass::Production, true, "https://cdn.example.test");
  compat::Settings::instance().setRootOverride(true);
  struct Case {
    const char* manifest;
    bool fetched;
  };
  for (const Case& c : {Case{"https://cdn.example.test/lct/manifest.xml", true},
                        Case{"http://127.0.0.1:1/users-own/manifest.xml", false},
                        Case{"https://elsewhere.example/lct/manifest.xml", false}, Case{"", false}}) {
    asked->clear();
    script_.events.clear();
    ctx_->featuresData->lctManifestUrl = c.manifest;
    LctWorkflowHandler handler;
    handler.startLctWorkflow("715");
    handler.joinWorker();
    EXPECT_EQ(*asked, c.fetched ? std::vector<std::string>{c.manifest} : std::vector<std::string>{}) << c.manifest;
    EXPECT_EQ(field("lui.sub_error_code"), "1") << c.manifest;
  }
}

TEST_F(LctTest, ToolRunsWithItsArgumentsAndItsArchiveIsReported) {
  const std::string old = ctx_->getTempExtractionPath() + "/LCT";
  fs::create_directories(old);
  std::ofstream(old + "/left-over") << "x";
  // The tool stays until its process id was found, and the process-id polls count from its
  // start: a loaded machine neither ends the tool before a poll nor starts it after the last.
  const std::string hold = home_ + "/lct-hold";
  setenv("LCT_STANDIN_HOLD", hold.c_str(), 1);
  static ToolStartClock clock;
  clock.started = hold + ".started";
  compat::setClock(&clock);
  LctWorkflowHandler handler;
  handler.startLctWorkflow("K701");
  std::thread release([&] {
    waitFor([&] { return !handler.processId().empty(); });
    std::ofstream(hold) << "go";
  });
  handler.joinWorker();
  release.join();
  compat::setClock(nullptr);
  unsetenv("LCT_STANDIN_HOLD");

  EXPECT_FALSE(fs::exists(old + "/left-over"));
  EXPECT_EQ(fs::status(old).permissions() & fs::perms::all, fs::perms::owner_all);
  // The token is gone once the tool has read it.
  EXPECT_FALSE(fs::exists(old + "/KeyrixToken.tmp"));
  ASSERT_FALSE(handler.processId().empty());
  EXPECT_TRUE(fs::exists(logsFolder() + "/LCT_OrvixLogs_" + handler.processId() + ".zip"));
  const statetest::Event& event = outcome();
  EXPECT_EQ(event.subcategory, "Log Collection");
  EXPECT_EQ(event.type, "success");
  EXPECT_EQ(event.subtype, "log");
  EXPECT_EQ(event.value, "OrvixLogs_" + handler.processId() + ".zip");
  EXPECT_EQ(field("event.error_code"), "K701");
  EXPECT_EQ(field("lui.sub_error_code"), "<absent>");
  EXPECT_TRUE(handler.finished());
}

TEST_F(LctTest, ToolExitStatusAndScreenLeftEarly) {
  setenv("LCT_STANDIN_EXIT", "3", 1);
  {
    LctWorkflowHandler handler;
    handler.startLctWorkflow("715");
    handler.joinWorker();
    EXPECT_EQ(outcome().type, "error");
    EXPECT_EQ(outcome().value, "");
    EXPECT_EQ(field("lui.sub_error_code"), "3");
  }
  // The user left the screen before the tool ended: 11, success when the tool succeeded.
  unsetenv("LCT_STANDIN_EXIT");
  script_.events.clear();
  LctWorkflowHandler handler;
  wm_->collectingLogs = false;
  handler.performPostLCtWorkflowActions(0);
  EXPECT_EQ(outcome().type, "success");
  EXPECT_EQ(field("lui.sub_error_code"), "11");
  EXPECT_FALSE(handler.finished());
}

TEST_F(LctTest, EachFailingStepReportsItsCode) {
  struct Case {
    Package package;
    int code;
  } cases[] = {{Package::kFails, 1}, {Package::kEmpty, 2}, {Package::kUnsigned, 3}, {Package::kOtherSigner, 4}};
  for (const auto& c : cases) {
    serve(c.package);
    script_.events.clear();
    LctWorkflowHandler handler;
    handler.startLctWorkflow("715");
    handler.joinWorker();
    EXPECT_EQ(outcome().type, "error") << c.code;
    EXPECT_EQ(field("lui.sub_error_code"), std::to_string(c.code));
  }
  // The LCT folder cannot be made: 12.
  serve(Package::kMakerSigned);
  script_.events.clear();
  ctx_->tempExtractionPath = "/dev/null/run";
  {
    LctWorkflowHandler handler;
    handler.startLctWorkflow("715");
    handler.joinWorker();
    EXPECT_EQ(outcome().type, "error");
    EXPECT_EQ(field("lui.sub_error_code"), "12");
    // Seconds since the start of this attempt, not since the epoch.
    EXPECT_LT(std::stoll(field("event.count")), 600) << field("event.count");
  }
  LctWorkflowHandler handler;
  EXPECT_EQ(handler.launchLCTBinary("", "/x/lctConfig.xml"), 2);
  EXPECT_EQ(handler.launchLCTBinary("/x/tool", ""), 6);
  EXPECT_EQ(handler.launchLCTBinary(scratch_.sub("missing-tool"), "/x/lctConfig.xml"), 9);
  // The token file is made new: one already there (or a link there) is refused.
  const std::string folder = scratch_.sub("lct5");
  fs::create_directories(folder);
  fs::create_symlink(scratch_.sub("elsewhere"), folder + "/KeyrixToken.tmp");
  std::string path = folder;
  EXPECT_EQ(handler.createLCTConfigFile(path), 5);
  EXPECT_FALSE(fs::exists(scratch_.sub("elsewhere")));
  // No archive: 10.
  script_.events.clear();
  EXPECT_EQ(handler.getUploadedLogFileName(path), 10);
}

// Ending the run while the tool still works ends that tool, and only it: another copy of the
// same name elsewhere (another user's, say) runs on.
TEST_F(LctTest, DestructionEndsOnlyTheToolThisHandlerLaunched) {
  const std::string other = scratch_.sub("other");
  fs::create_directories(other);
  fs::copy_file(built("tools/bin/Zaz Erizodada ruve"), other + "/Zaz Erizodada ruve");
  std::ofstream(other + "/token") << "t";
  std::ofstream(other + "/lctConfig.xml") << "<logs><log id=\"KEYRIX\" value=\"" << other << "/token\"/></logs>";
  setenv("LCT_STANDIN_SLEEP_MS", "20000", 1);
  const pid_t bystander = zuvu::proc::spawnWith(
      {other + "/Zaz Erizodada ruve", "sourceApp=RIR", "hostName=LUDI", "configFile=" + other + "/lctConfig.xml"},
      zuvu::proc::SpawnOptions(zuvu::proc::RunAs::kRoot));
  ASSERT_GT(bystander, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      int status = 0;
      bool signaled = false;
      zuvu::proc::waitStatus(pid, status, signaled);
    }
  } reaper{bystander};
  {
    LctWorkflowHandler handler;
    handler.startLctWorkflow("715");
    // Until the tool runs below the LCT folder.
    const std::string folder = ctx_->getTempExtractionPath() + "/LCT/";
    auto running = [&folder] {
      std::vector<RunningApplicationInfo> list;
      ProcessUtils::listRunningApplications(list);
      for (const auto& application : list)
        if (application.executablePath.rfind(folder, 0) == 0) return true;
      return false;
    };
    for (int i = 0; i < 500 && !running(); ++i) ::usleep(20000);
    ASSERT_TRUE(running());
  }  // ends the tool, then waits for the worker
  unsetenv("LCT_STANDIN_SLEEP_MS");
  int status = 0;
  EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0);  // still running
  ASSERT_EQ(script_.events.size(), 1u);
  EXPECT_EQ(script_.events[0].type, "error");
}

// A second start (from the gateway's reader thread, say) returns while the earlier tool still
// runs; its worker waits for the earlier one and then runs the tool again.
TEST_F(LctTest, ASecondStartDoesNotWaitForTheEarlierToolOnTheCallersThread) {
  // The first tool runs until it is ended below.
  setenv("LCT_STANDIN_SLEEP_MS", "600000", 1);
  LctWorkflowHandler handler;
  handler.startLctWorkflow("715");
  const std::string folder = ctx_->getTempExtractionPath() + "/LCT/";
  auto toolPid = [&folder] {
    std::vector<RunningApplicationInfo> list;
    ProcessUtils::listRunningApplications(list);
    for (const auto& application : list)
      if (application.executablePath.rfind(folder, 0) == 0) return static_cast<pid_t>(application.pid);
    return pid_t{0};
  };
  pid_t first = 0;
  for (int i = 0; i < 500 && (first = toolPid()) == 0; ++i) ::usleep(20000);
  ASSERT_GT(first, 0);
  handler.startLctWorkflow("716");
  // Returned with the earlier tool still at work.
  EXPECT_EQ(::kill(first, 0), 0);
  unsetenv("LCT_STANDIN_SLEEP_MS");
  ::kill(first, SIGTERM);
  handler.joinWorker();
  ASSERT_EQ(script_.events.size(), 2u);
  EXPECT_EQ(script_.events[0].type, "error");
  EXPECT_EQ(script_.events[0].fields["event.error_code"], "715");
  EXPECT_EQ(script_.events[1].fields["event.error_code"], "716");
}

TEST_F(LctTest, ConfigurationFileAsTheToolReadsIt) {
  const std::string folder = scratch_.sub("lct");
  fs::create_directories(folder);
  // A link in the place of the file is replaced by a file.
  std::ofstream(scratch_.sub("target.xml")) << "keep";
  fs::create_symlink(scratch_.sub("target.xml"), folder + "/lctConfig.xml");
  LctWorkflowHandler handler;
  std::string path = folder;
  ASSERT_EQ(handler.createLCTConfigFile(path), 0);
  EXPECT_EQ(path, folder + "/lctConfig.xml");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(readAll(scratch_.sub("target.xml")), "keep");
  EXPECT_EQ(fs::status(folder + "/KeyrixToken.tmp").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readAll(folder + "/KeyrixToken.tmp"), "access-token-1");

  XmlDocument document;
  ASSERT_TRUE(document.loadFile(path));
  std::string text;
  document.toString(text);
  const std::string expected =
      "<logs><log id=\"KEYRIX\" value=\"" + folder + "/KeyrixToken.tmp\"/>"
      "<log id=\"Lumora\"><root_path>userLogs</root_path><extended_path>Lumora/</extended_path>"
      "<destination_folder>LogCollectorPath_userTemp</destination_folder><folder value=\"TRUE\" getfull=\"TRUE\"/>"
      "</log><log id=\"Lumora\"><root_path>LibraryLogs</root_path><extended_path>Lumora/</extended_path>"
      "<destination_folder>LogCollectorPath_systemTemp</destination_folder><folder value=\"TRUE\" getfull=\"TRUE\"/>"
      "</log><log id=\"ZynClient.log\"><root_path>userLogs</root_path>"
      "<destination_folder>LogCollectorPath_userTemp</destination_folder><folder value=\"TRUE\" getfull=\"FALSE\"/>"
      "<restrictFiles value=\"FALSE\"><restrictFileNames><restrictFileName value=\"ZYN\"/></restrictFileNames>"
      "</restrictFiles></log><log id=\"ZynClientFolder\"><root_path>userLogs</root_path><extended_path>ZYN"
      "</extended_path><destination_folder>LogCollectorPath_userTemp/ZYN/</destination_folder>"
      "<folder value=\"TRUE\" getfull=\"TRUE\"/></log></logs>";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST_F(LctTest, ArchiveIsChosenByProcessIdOrAsTheOnlyOne) {
  const std::string logs = logsFolder();
  fs::create_directories(logs);
  LctWorkflowHandler handler;
  std::string archive;
  // One file, no process id: the name from "OrvixLogs" on.
  std::ofstream(logs + "/Upload_OrvixLogs_77.zip") << "a";
  EXPECT_EQ(handler.getUploadedLogFileName(archive), 0);
  EXPECT_EQ(archive, "OrvixLogs_77.zip");
  // Several, no process id: none.
  std::ofstream(logs + "/Other_4242.zip") << "b";
  EXPECT_EQ(handler.getUploadedLogFileName(archive), 10);
  // With the tool's process id: the archive naming it and "OrvixLogs".
  handler.setProcessId("4242");
  std::ofstream(logs + "/X_OrvixLogs_4242.zip") << "c";
  EXPECT_EQ(handler.getUploadedLogFileName(archive), 0);
  EXPECT_EQ(archive, "OrvixLogs_4242.zip");
  handler.setProcessId("999999");
  EXPECT_EQ(handler.getUploadedLogFileName(archive), 10);
}

}  // namespace
