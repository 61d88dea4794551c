// The asset downloader against a scripted download-manager facade: the package-service query,
// the parameters of each download, the polling, the retry rule and the errors it reports.
#include "install/assets/asset_downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/collaborators/collaborator_factories.h"
#include "app/context/application_context.h"
#include "app/context/termination_request.h"
#include "app/features/features_data.h"
#include "app/tests/workflow_test_support.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_state.h"
#include "compat/platform/clock.h"
#include "install/tests/install_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace pdm = orvix::PackageDownloadManager;
using install::AssetDownloader;

// How one scripted instance behaves.
struct Attempt {
  int32_t initResult = 0;
  int32_t runResult = 0;
  std::vector<int32_t> states{pdm::PDM_STATE_RUNNING, pdm::PDM_STATE_COMPLETED};  // one per poll, last repeats
  int32_t errorCode = 0;
  bool retryable = true;
};

// A facade whose instances follow the attempts in order and record what they were given.
class ScriptedPdm {
 public:
  std::deque<Attempt> attempts;
  std::vector<pdm::PdmInitBlock> blocks;
  std::vector<std::string> calls;  // "create#1", "init#1", "destroy#1", ...
  int statusPolls = 0;
  int errorReads = 0;
  std::function<void(const pdm::PdmInitBlock&)> onInit;
  // Called with each poll's number; when stateOf is set, it gives the state instead of the attempt.
  std::function<void(int)> onPoll;
  std::function<int32_t(int)> stateOf;

  install::PdmFacadeCalls facade() {
    install::PdmFacadeCalls f;
    f.create = [this](pdm::PdmInstance** handle) {
      live_.push_back(attempts.empty() ? Attempt{} : attempts.front());
      if (!attempts.empty()) attempts.pop_front();
      *handle = reinterpret_cast<pdm::PdmInstance*>(live_.size());
      calls.push_back("create#" + id(handle));
    };
    f.init = [this](pdm::PdmInstance** handle, const pdm::PdmInitBlock* block) {
      calls.push_back("init#" + id(handle));
      blocks.push_back(*block);
      if (onInit) onInit(*block);
      return current(handle).initResult;
    };
    f.run = [this](pdm::PdmInstance** handle) {
      calls.push_back("run#" + id(handle));
      return current(handle).runResult;
    };
    f.getStatus = [this](pdm::PdmInstance** handle, pdm::PdmStatus* status) {
      ++statusPolls;
      if (onPoll) onPoll(statusPolls);
      Attempt& a = current(handle);
      status->state = stateOf ? stateOf(statusPolls) : a.states.front();
      if (a.states.size() > 1) a.states.erase(a.states.begin());
    };
    f.getError = [this](pdm::PdmInstance** handle, pdm::PdmErrorInfo* error) {
      ++errorReads;
      const Attempt& a = current(handle);
      // The error shows once the instance has stopped.
      const bool stopped = a.states.size() == 1;
      *error = pdm::PdmErrorInfo(stopped ? a.errorCode : 0, a.retryable, "");
      return 0;
    };
    f.destroy = [this](pdm::PdmInstance** handle) {
      if (*handle) calls.push_back("destroy#" + id(handle));
      *handle = nullptr;
    };
    return f;
  }

 private:
  static std::string id(pdm::PdmInstance** handle) { return std::to_string(reinterpret_cast<uintptr_t>(*handle)); }
  Attempt& current(pdm::PdmInstance** handle) { return live_[reinterpret_cast<uintptr_t>(*handle) - 1]; }
  std::vector<Attempt> live_;
};

Attempt failing(int32_t code, bool retryable = true) {
  Attempt a;
  a.states = {pdm::PDM_STATE_RUNNING, retryable ? pdm::PDM_STATE_PAUSED_WITH_ERROR : pdm::PDM_STATE_FATAL};
  a.errorCode = code;
  a.retryable = retryable;
  return a;
}

class AssetDownloaderTest : public installtest::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    ctx_->silentMode = true;
  }

  compat::FakeClock clock_;
  compat::ScopedClock scopedClock_{&clock_};
  ScriptedPdm pdm_;
};

TEST_F(AssetDownloaderTest, PackageServiceQueryKeepsItsOrderAndEncodesValues) {
  struct Case {
    bool lct;
    std::string selfUpdateVersion;
    bool translated;
    std::string query;
  } cases[] = {
      {false, "", false, "?name=Lumora&name=LUBOSK&osVersion=13.6.0&platform=osx10"},
      {true, "", false, "?name=Lumora&name=LUBOSK&name=DAVAZ&osVersion=13.6.0&platform=osx10"},
      {false, "6.4.0", true, "?name=Lumora&name=LUBOSK&osVersion=13.6.0&platform=macarm64&version=6.4.0"},
      // A version handed out by a server cannot add pairs of its own.
      {true, "6.4 &name=X", false,
       "?name=Lumora&name=LUBOSK&name=DAVAZ&osVersion=13.6.0&platform=osx10&version=6.4%20%26name%3DX"},
  };
  for (const Case& c : cases) {
    ctx_->featuresData->enableLct = c.lct;
    ctx_->selfUpdateVersion = c.selfUpdateVersion;
    compat::Settings::instance().mutableFacts().translated = c.translated;
    AssetDownloader downloader(pdm_.facade());
    const std::string expected = ctx_->configXml.getPackageServiceUrl() + c.query;
    EXPECT_EQ(downloader.getPackageServiceUrl(), expected);
    EXPECT_TRUE(recorder_.contains("The resolved URL for package service is " + expected, zuvu::LOG_LEVEL_INFO));
  }
}

TEST_F(AssetDownloaderTest, ApplicationsXmlReplacesALeftoverFileAndReportsItsErrorWithoutRetry) {
  ctx_->proxyUserName = "proxyUser";
  ctx_->proxyPassword = "proxyPass";
  const std::string leftover = ctx_->getTempExtractionPath() + "/applications.xml";
  std::ofstream(leftover) << "old";
  bool leftoverGoneAtInit = false;
  pdm_.onInit = [&](const pdm::PdmInitBlock&) { leftoverGoneAtInit = !fs::exists(leftover); };
  pdm_.attempts = {failing(-50, false)};

  AssetDownloader downloader(pdm_.facade());
  std::string path;
  EXPECT_FALSE(downloader.downloadApplicationsXml(path));
  EXPECT_EQ(path, leftover);
  EXPECT_TRUE(leftoverGoneAtInit);
  ASSERT_EQ(pdm_.blocks.size(), 1u);
  const pdm::PdmInitBlock& block = pdm_.blocks[0];
  EXPECT_EQ(block.params.operationType, pdm::PDM_OPERATION_SINGLE_FILE);
  EXPECT_EQ(block.params.initiatorUrl, downloader.getPackageServiceUrl());
  EXPECT_EQ(block.params.operationLocation, ctx_->getTempExtractionPath());
  EXPECT_EQ(block.params.targetFileName, "applications.xml");
  EXPECT_FALSE(block.params.validateSignature);
  EXPECT_EQ(block.params.intercept, static_cast<pdm::IPdmIntercept*>(&downloader));
  EXPECT_TRUE(block.preferences.singleStreamDownload);
  EXPECT_FALSE(block.preferences.velmoDownload);
  EXPECT_EQ(block.preferences.proxyUserName, "proxyUser");
  EXPECT_EQ(block.preferences.proxyPassword, "proxyPass");
  EXPECT_EQ(pdm_.calls, (std::vector<std::string>{"create#1", "init#1", "run#1", "destroy#1"}));
  EXPECT_EQ(workflowError(), 206);
  EXPECT_EQ(ctx_->workflowManager->getWorkflowData().errorFlag, 0);
}

TEST_F(AssetDownloaderTest, PackageRetriesOnceWithPlainPreferencesAndReportsTheRetrysError) {
  pdm_.attempts = {failing(-3), failing(-3, false)};
  AssetDownloader downloader(pdm_.facade());
  EXPECT_FALSE(downloader.downloadAsset("https://cdn.example.test/m.xml", "/tmp/out", false));

  ASSERT_EQ(pdm_.blocks.size(), 2u);
  for (const pdm::PdmInitBlock& block : pdm_.blocks) {
    EXPECT_EQ(block.params.operationType, pdm::PDM_OPERATION_PACKAGE);
    EXPECT_EQ(block.params.initiatorUrl, "https://cdn.example.test/m.xml");
    EXPECT_EQ(block.params.operationLocation, "/tmp/out");
    EXPECT_TRUE(block.params.targetFileName.empty());
    EXPECT_FALSE(block.params.validateSignature);
    EXPECT_TRUE(block.preferences.proxyUserName.empty());
  }
  EXPECT_TRUE(pdm_.blocks[0].preferences.velmoDownload);
  EXPECT_TRUE(pdm_.blocks[0].preferences.singleStreamDownload);
  EXPECT_FALSE(pdm_.blocks[1].preferences.velmoDownload);
  EXPECT_FALSE(pdm_.blocks[1].preferences.singleStreamDownload);
  // The first instance goes only once the retry has returned.
  EXPECT_EQ(pdm_.calls, (std::vector<std::string>{"create#1", "init#1", "run#1", "create#2", "init#2", "run#2",
                                                  "destroy#2", "destroy#1"}));
  EXPECT_TRUE(recorder_.contains("Failed to download asset with error 214", zuvu::LOG_LEVEL_ERROR));
  EXPECT_TRUE(recorder_.contains("PDM paused with error in downloading QIR with error -3", zuvu::LOG_LEVEL_ERROR));
  EXPECT_TRUE(
      recorder_.contains("PDM stopped with fatal error in downloading QIR with error -3", zuvu::LOG_LEVEL_ERROR));
  EXPECT_EQ(workflowError(), 214);
}

TEST_F(AssetDownloaderTest, OnlyTheListedErrorsAreRetried) {
  struct Case {
    int32_t first;
    bool retried;
  } cases[] = {{-210, true},  {-190, true},  {-60, true},  {-45, true}, {-3, true},
               {-220, false}, {-230, false}, {-50, false}, {-8, false}, {-4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    ScriptedPdm pdm;
    pdm.attempts = {failing(c.first), Attempt{}};
    AssetDownloader downloader(pdm.facade());
    // A retried download succeeds on its second attempt.
    EXPECT_EQ(downloader.downloadAsset("https://cdn.example.test/m.xml", "/tmp/out", false), c.retried);
    EXPECT_EQ(pdm.blocks.size(), c.retried ? 2u : 1u);
    EXPECT_EQ(workflowError(), c.retried ? 0 : AssetDownloader::mapPdmError(c.first));
    ctx_->workflowManager->setWorkflowError(0, false);
  }
}

TEST_F(AssetDownloaderTest, ErrorTable) {
  const std::pair<int32_t, int32_t> table[] = {
      {0, 0},     {-230, 46}, {-220, 203}, {-190, 204}, {-60, 205}, {-50, 206},  {-45, 207}, {-30, 208},  {-20, 209},
      {-15, 210}, {-10, 211}, {-8, 212},   {-4, 213},   {-3, 214},  {-210, 201}, {-1, 201},  {-999, 201}, {5, 201}};
  for (const auto& [pdmCode, installerCode] : table)
    EXPECT_EQ(AssetDownloader::mapPdmError(pdmCode), installerCode) << pdmCode;
}

TEST_F(AssetDownloaderTest, PollingEndsOnThePausedFatalAndCompletedStates) {
  struct Case {
    int32_t end;
    int32_t code;
    const char* line;
    int level;
  } cases[] = {
      {pdm::PDM_STATE_PAUSED_WITH_ERROR, -220, "PDM paused with error in downloading QIR with error -220",
       zuvu::LOG_LEVEL_ERROR},
      {pdm::PDM_STATE_FATAL, -220, "PDM stopped with fatal error in downloading QIR with error -220",
       zuvu::LOG_LEVEL_ERROR},
      {pdm::PDM_STATE_COMPLETED, 0, "PDM completed with error in downloading QIR with error 0", zuvu::LOG_LEVEL_INFO},
  };
  for (const Case& c : cases) {
    ScriptedPdm pdm;
    Attempt a;
    // Idle, running and the states of an overlapped extraction do not end the wait.
    a.states = {pdm::PDM_STATE_IDLE, pdm::PDM_STATE_RUNNING, pdm::PDM_STATE_EXTRACTION_COMPLETED, c.end};
    a.errorCode = c.code;
    pdm.attempts = {a};
    recorder_.clear();
    const auto before = clock_.now();
    AssetDownloader downloader(pdm.facade());
    EXPECT_EQ(downloader.downloadAsset("https://cdn.example.test/m.xml", "/tmp/out", false), c.code == 0);
    EXPECT_EQ(pdm.statusPolls, 4);
    EXPECT_EQ(pdm.errorReads, 5);  // one with each poll, one after the last
    EXPECT_EQ(clock_.now() - before, std::chrono::milliseconds(400));
    EXPECT_TRUE(recorder_.contains(c.line, c.level)) << c.line;
    EXPECT_EQ(pdm.calls.back(), "destroy#1");
  }
}

// A quit asked while a download runs abandons it at the next poll, unreported: the run goes on
// to its end, which removes its temporary folder with what the download left there, instead of
// waiting for the download (a run killed in that wait left the folder in /tmp).
TEST_F(AssetDownloaderTest, AQuitAbandonsARunningDownloadAndTheRunsEndRemovesItsFolder) {
  WorkflowManager* wm = ctx_->workflowManager.get();
  ASSERT_NE(wm, nullptr);
  struct Case {
    const char* name;
    std::function<void()> ask;
    std::function<void()> forget;
  } cases[] = {
      {"a termination signal", [] { app::TerminationRequest::record(SIGTERM); },
       [] { app::TerminationRequest::resetForTesting(); }},
      {"the context going", [this] { ctx_->shuttingDown = true; }, [this] { ctx_->shuttingDown = false; }},
      {"a confirmed quit", [wm] { wm->setCurrentUIAction(kUIActionQuit); },
       [wm] { wm->setCurrentUIAction(kUIActionNone); }},
  };
  std::string folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Long enough that a download left to run shows; it ends, so a fault cannot hang the test.
    Attempt a;
    a.states.assign(1000, pdm::PDM_STATE_RUNNING);
    a.states.push_back(pdm::PDM_STATE_COMPLETED);
    ScriptedPdm pdm;
    pdm.attempts = {a, a};
    // The engine's partial file, then the quit.
    pdm.onInit = [&](const pdm::PdmInitBlock& block) {
      std::ofstream(block.params.operationLocation + "/applications.xml.zivoduzeridu") << "part";
      c.ask();
    };
    AssetDownloader downloader(pdm.facade());
    std::string path;
    EXPECT_FALSE(downloader.downloadApplicationsXml(path));
    EXPECT_FALSE(downloader.downloadAsset("https://cdn.example.test/m.xml", scratch_.sub("out"), false));
    c.forget();
    EXPECT_EQ(pdm.statusPolls, 2);
    EXPECT_EQ(pdm.calls, (std::vector<std::string>{"create#1", "init#1", "run#1", "destroy#1", "create#2", "init#2",
                                                   "run#2", "destroy#2"}));
    EXPECT_EQ(workflowError(), 0);
    EXPECT_TRUE(recorder_.contains("A quit was asked: the running download is abandoned", zuvu::LOG_LEVEL_INFO));
    recorder_.clear();
    folder = ctx_->getTempExtractionPath();
  }
  ASSERT_TRUE(fs::exists(folder + "/applications.xml.zivoduzeridu"));
  destroyContext();
  EXPECT_FALSE(fs::exists(folder));
}

// The windowed run's fakes of the page, and the package downloads made with the scripted facade.
void useDownloads(ApplicationContext* ctx, wftest::Record* record, ScriptedPdm* pdm) {
  ctx->viewMediator = std::make_unique<wftest::FakeMediator>(record);
  ctx->isAdmin = true;
  app::collaboratorFactories().assetDownloader = [pdm] {
    return std::unique_ptr<::AssetDownloader>(new AssetDownloader(pdm->facade()));
  };
}

int timesCalled(wftest::Record& record, const std::string& name) {
  std::lock_guard<std::mutex> lock(record.mutex);
  return static_cast<int>(std::count(record.calls.begin(), record.calls.end(), name));
}

// The feed's download holds the workflow's step, so no step runs the page's actions: its polls
// answer the user's Cancel with the quit confirmation, let a declined quit go on downloading,
// and give the download up at the confirmed Quit, after which the run ends as a quit does.
TEST_F(AssetDownloaderTest, TheFeedsDownloadAnswersCancelAndQuitWhileItHoldsTheStep) {
  wftest::Record record;
  useDownloads(ctx_, &record, &pdm_);
  WorkflowManager* wm = ctx_->workflowManager.get();
  // Long enough that a download left to run shows; it ends, so a fault cannot hang the test.
  Attempt stalled;
  stalled.states.assign(1000, pdm::PDM_STATE_RUNNING);
  stalled.states.push_back(pdm::PDM_STATE_COMPLETED);
  pdm_.attempts = {stalled};
  const std::map<int, int32_t> userSays = {
      {3, kUIActionCancel}, {6, kUIActionResume}, {9, kUIActionCancel}, {12, kUIActionQuit}};
  int confirmationsAtDecline = -1;
  int32_t stateAtDecline = 0;
  pdm_.onPoll = [&](int poll) {
    if (poll == 6) {
      confirmationsAtDecline = timesCalled(record, "showQuitConfirmation");
      stateAtDecline = wm->getCurrentState();
    }
    const auto said = userSays.find(poll);
    if (said != userSays.end()) wm->setCurrentUIAction(said->second);
  };
  wm->setCurrentState(DOWNLOAD_OLU_APPLICATION_XML);
  wm->runWorkflowLoop();
  EXPECT_EQ(confirmationsAtDecline, 1);
  EXPECT_EQ(stateAtDecline, DOWNLOAD_OLU_APPLICATION_XML);
  EXPECT_EQ(timesCalled(record, "showQuitConfirmation"), 2);
  EXPECT_EQ(pdm_.statusPolls, 12);
  EXPECT_TRUE(recorder_.contains("A quit was asked: the running download is abandoned", zuvu::LOG_LEVEL_INFO));
  EXPECT_EQ(timesCalled(record, "showSpinnerScreen:" + std::to_string(kQuittingScreen)), 1);
  EXPECT_EQ(wm->getCurrentState(), TERMINATE_BOSK);
  EXPECT_EQ(workflowError(), kErrorDownloadCanceled);
  EXPECT_EQ(wm->getCurrentUIAction(), kUIActionNone);
}

// The package-installation library's download waits on its own thread while the workflow's
// steps go on (with the real clock: two threads share it).
class LibraryDownloadWaitTest : public installtest::InstallTest {};

// Cancel shows the confirmation with the download still running; the confirmed Quit gives the
// download up at its very next poll, before it could end by itself.
TEST_F(LibraryDownloadWaitTest, AConfirmedQuitGivesTheLibrarysDownloadUpAtItsNextPoll) {
  wftest::Record record;
  ScriptedPdm pdm;
  useDownloads(ctx_, &record, &pdm);
  WorkflowManager* wm = ctx_->workflowManager.get();
  // The download's thread stops at a poll while the test holds the gate, so the quit lands
  // between two polls of the download, not in a window the download might happen to see.
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  int polls = 0;
  int pollsAfterQuit = 0;
  const auto started = std::chrono::steady_clock::now();
  pdm.stateOf = [&](int) {
    std::unique_lock<std::mutex> lock(mutex);
    ++polls;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return !holding; });
    // One not given up ends by itself soon after the quit (a watchdog ends it in any case).
    if (wm->getCurrentState() == TERMINATE_BOSK && ++pollsAfterQuit > 2) return pdm::PDM_STATE_COMPLETED;
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) return pdm::PDM_STATE_COMPLETED;
    return pdm::PDM_STATE_RUNNING;
  };
  auto waitForPolls = [&](int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return polls >= count; });
  };
  auto hold = [&](bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    holding = on;
    changed.notify_all();
  };

  wm->setCurrentState(DOWNLOAD_AND_LOAD_QIR);
  wm->runWorkflowLoop();
  EXPECT_EQ(wm->getCurrentState(), DOWNLOADING_QIR);
  ASSERT_TRUE(waitForPolls(1));
  wm->setCurrentUIAction(kUIActionCancel);
  wm->runWorkflowLoop();
  EXPECT_EQ(timesCalled(record, "showQuitConfirmation"), 1);
  EXPECT_EQ(wm->getCurrentUIAction(), kUIActionDialogShown);
  // The download goes on meanwhile.
  int seen = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    seen = polls;
  }
  EXPECT_TRUE(waitForPolls(seen + 2));

  hold(true);
  {
    std::lock_guard<std::mutex> lock(mutex);
    seen = polls;
  }
  ASSERT_TRUE(waitForPolls(seen + 1));  // the download's thread is at the gate
  wm->setCurrentUIAction(kUIActionQuit);
  wm->runWorkflowLoop();
  EXPECT_EQ(wm->getCurrentState(), TERMINATE_BOSK);
  hold(false);
  wm->stopThreads();  // joins the download's thread
  EXPECT_EQ(pollsAfterQuit, 1);
  EXPECT_TRUE(recorder_.contains("A quit was asked: the running download is abandoned", zuvu::LOG_LEVEL_INFO));
  EXPECT_EQ(workflowError(), kErrorDownloadCanceled);
}

TEST_F(AssetDownloaderTest, RefusedInitialisationOrStartEndsAtOnceWithoutRetry) {
  struct Case {
    int32_t init;
    int32_t run;
    const char* line;
    const char* description;
  } cases[] = {{-10, 0, "Failed to initialize LUBOSK asset downloader", "LUBOSKDownloadInitFailure"},
               {0, -1, "Failed to start LUBOSK asset download", "LUBOSKDownloadFailure"}};
  for (const Case& c : cases) {
    for (bool applicationsXml : {false, true}) {
      ScriptedPdm pdm;
      Attempt a;
      a.initResult = c.init;
      a.runResult = c.run;
      pdm.attempts = {a, Attempt{}};
      ctx_->workflowManager->setWorkflowError(0, true);
      ctx_->workflowManager->setErrorDescription("");
      AssetDownloader downloader(pdm.facade());
      std::string path;
      EXPECT_FALSE(applicationsXml ? downloader.downloadApplicationsXml(path)
                                   : downloader.downloadAsset("https://cdn.example.test/m.xml", "/tmp/out", false));
      EXPECT_EQ(pdm.statusPolls, 0);
      EXPECT_EQ(pdm.blocks.size(), 1u);
      EXPECT_EQ(pdm.calls.back(), "destroy#1");
      EXPECT_TRUE(recorder_.contains(c.line, zuvu::LOG_LEVEL_ERROR));
      EXPECT_EQ(errorDescription(), c.description);
      EXPECT_EQ(workflowError(), 1);
      EXPECT_EQ(ctx_->workflowManager->getWorkflowData().errorFlag, 0);
    }
  }
}

// The real download manager refuses an empty manifest URL at initialisation.
TEST_F(AssetDownloaderTest, EmptyManifestUrlIsRefusedByTheDownloadManager) {
  AssetDownloader downloader;
  EXPECT_FALSE(downloader.downloadAsset("", ctx_->getTempExtractionPath(), false));
  EXPECT_EQ(errorDescription(), "LUBOSKDownloadInitFailure");
  EXPECT_EQ(workflowError(), 1);
  EXPECT_FALSE(recorder_.contains("in downloading QIR"));
}

TEST_F(AssetDownloaderTest, ProgressRecordsArePrintedOthersIgnored) {
  AssetDownloader downloader(pdm_.facade());
  pdm::PdmStatus status;
  status.progressPercent = 42;
  pdm::PdmErrorInfo error(-3, true, "");
  int32_t statusKind = pdm::PDM_INTERCEPT_STATUS;
  int32_t errorKind = pdm::PDM_INTERCEPT_ERROR;
  int32_t otherKind = 7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(downloader.intercept(&statusKind, &status, sizeof status), 0);
  EXPECT_EQ(downloader.intercept(&errorKind, &error, sizeof error), 0);
  EXPECT_EQ(downloader.intercept(&otherKind, &status, sizeof status), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Progress of PDM is 42\n");
}

}  // namespace
