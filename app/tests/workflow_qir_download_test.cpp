// The package-installation library's download, signer check and load, with the stand-in
// library signed at run time by the code-signing stand-in.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/context/termination_request.h"
#include "app/tests/install_test_support.h"
#include "compat/platform/clock.h"
#include "foundation/files/file_utils.h"
#include "app/workflow/installer_error_code.h"
#include "foundation/process/spawn.h"
#include "tools/codesign/tests/test_pki.h"

namespace fs = std::filesystem;

namespace {

using insttest::InstallTest;

// Carries the maker's name, but is not the maker's signing identity.
const char* kImpostor = "Developer ID Application: Orvix Inc Reseller (RSLR01)";

std::string built(const std::string& relative) {
  const char* dir = std::getenv("TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

class QirDownload : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    compat::Settings::instance().setRootOverride(true);
    ctx_->isAdmin = true;
    const std::string keys = scratch_.sub("keys");
    const std::string tools = scratch_.sub("tools");
    fs::create_directories(keys);
    fs::create_directories(tools);
    pki_ = test_pki::makePki(keys, kQirSignerIdentity, kImpostor);
    fs::copy_file(built("tools/bin/codesign"), tools + "/codesign");
    fs::copy_file(pki_.caPem, tools + "/codesign-ca.pem");
    compat::Settings::instance().setToolsDir(tools);
    exposed_->applicationInfo.bootstrapperVersion = "3.1.0";
    exposed_->applicationInfo.bootstrapperManifestUrl = "https://cdn.example.test/boot/manifest.xml";
  }

  // The stand-in library at folder/OrvixQIR.dylib, signed by signer when given.
  static void placeLibrary(const std::string& folder, const test_pki::Signer* signer) {
    fs::create_directories(folder);
    const std::string path = folder + "/" + kQirLibraryFileName;
    fs::copy_file(built("tools/lib/OrvixQIR.dylib"), path, fs::copy_options::overwrite_existing);
    if (!signer) return;
    std::string out;
    int status = -1;
    ASSERT_TRUE(zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, test_pki::signCommand(built("tools/bin/codesign"), *signer, path), out, status));
    ASSERT_EQ(status, 0) << out;
  }

  // The package download puts the library into a sub-folder beside its one package file.
  void servePackage(const test_pki::Signer* signer) {
    script_.downloadAsset = [this, signer](const std::string& url, const std::string& folder) {
      requestedUrl_ = url;
      placeLibrary(folder + "/pkg", signer);
      std::ofstream(folder + "/pkg/core.qirx") << "package";
      return true;
    };
  }

  // A silent root run from the application information on: the information, the library's
  // package and the library's script (its calls logged in the returned file).
  std::string prepareSilentRun() {
    ctx_->silentMode = true;
    ctx_->configXml.setValue("manifestUrl", "https://packages.example.test/m.xml");
    const std::string info = scratch_.write(
        "applications.xml",
        "<applications><cdn><secure>https://cdn.example.test</secure></cdn>"
        "<application><name>LUBOSK</name><packageSets><packageSet><packages><package><assetSize>10</assetSize>"
        "<version>3.1.0</version><manifestUrl>/boot/manifest.xml</manifestUrl></package></packages></packageSet>"
        "</packageSets></application>"
        "<application><name>Lumora</name><version>6.4.0</version><platform>osx10</platform><packageSets><packageSet>"
        "<packages><package><assetSize>100</assetSize><version>6.4.0</version><manifestUrl>/app/m.xml</manifestUrl>"
        "</package></packages></packageSet></packageSets></application></applications>");
    script_.downloadApplicationsXml = [info](std::string& path) {
      path = info;
      return true;
    };
    servePackage(&pki_.maker);
    const std::string callsLog = scratch_.sub("qir-calls");
    const std::string control = scratch_.write("qir-control", "progress=1,2,5:0,4:100\ncalls_log=" + callsLog + "\n");
    ::setenv("FAKE_QIR_CONTROL", control.c_str(), 1);
    placeTheApplication();
    wm_->setCurrentState(DOWNLOAD_OLU_APPLICATION_XML);
    return callsLog;
  }
  void TearDown() override {
    ::unsetenv("FAKE_QIR_CONTROL");
    InstallTest::TearDown();
  }

  test_pki::Pki pki_;
  std::string requestedUrl_;
};

TEST_F(QirDownload, DownloadedLibraryIsCheckedAndLoadedFromAPrivateCopy) {
  servePackage(&pki_.maker);
  step(DOWNLOAD_AND_LOAD_QIR);
  exposed_->qirDownloadThread.join();
  EXPECT_EQ(wm_->getCurrentState(), INSTALL_OLU);
  EXPECT_EQ(data().progress, 5);
  EXPECT_EQ(requestedUrl_, "https://cdn.example.test/boot/manifest.xml");
  EXPECT_TRUE(exposed_->qirLibrary.isLoaded());
  EXPECT_TRUE(exposed_->qirLibrary.hasStartEntry());
  EXPECT_TRUE(recorder_.find("QIR validation successful"));

  // What was checked and loaded is a copy in a folder only this user may enter, not the
  // downloaded file.
  apptest::Line line;
  ASSERT_TRUE(recorder_.find("Loading QIR from path ", &line));
  const std::string loaded = line.message.substr(std::string("Loading QIR from path ").size());
  EXPECT_EQ(loaded.find("/LUBOSK/"), std::string::npos) << loaded;
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(loaded).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(QirDownload, OnlyTheMakersExactSigningIdentityIsAccepted) {
  struct Case {
    const char* name;
    const test_pki::Signer* signer;
    const char* shownCode;
  } cases[] = {
      {"unsigned", nullptr, "42"},
      {"untrusted root", &pki_.rogue, "42"},
      // The chain names the maker, but the signing certificate is someone else's.
      {"impostor", &pki_.other, "72"},
  };
  for (const Case& c : cases) {
    servePackage(c.signer);
    wm_->setCurrentState(DOWNLOADING_QIR);
    wm_->handleDownloadQIRState();
    EXPECT_EQ(lastAlertCode(), c.shownCode) << c.name;
    EXPECT_FALSE(exposed_->qirLibrary.isLoaded()) << c.name;
    EXPECT_EQ(wm_->getCurrentState(), DOWNLOADING_QIR) << c.name;
    EXPECT_TRUE(recorder_.find("Inside handleDownloadQIRState, Failed in download or load QIR ")) << c.name;
  }
  EXPECT_TRUE(recorder_.find("QIR Validation Failed:Process certificate didnt match to Orvix certificate! "
                             "CANameChain: " + std::string(kImpostor)));
}

TEST_F(QirDownload, MachineCopyNotOlderThanTheRequiredVersionIsUsedWithoutDownload) {
  std::string core;
  FileUtils::getFolderPath(folder_type::kDidizIvorediRedira, core);
  placeLibrary(core + "/Core", &pki_.maker);  // the stand-in library is version 3.1.0
  struct Case {
    const char* required;
    bool downloads;
  } cases[] = {{"3.1.0", false}, {"3.0.9", false}, {"3.1.1", true}};
  for (const Case& c : cases) {
    recorder_.clear();
    exposed_->qirLibrary.unload();
    exposed_->applicationInfo.bootstrapperVersion = c.required;
    bool downloaded = false;
    script_.downloadAsset = [&downloaded](const std::string& url, const std::string& folder) {
      downloaded = true;
      placeLibrary(folder, nullptr);
      return !url.empty();
    };
    wm_->setCurrentState(DOWNLOADING_QIR);
    wm_->handleDownloadQIRState();
    EXPECT_EQ(downloaded, c.downloads) << c.required;
    EXPECT_EQ(recorder_.find("QIR dll is latest on machine"), !c.downloads) << c.required;
    // The machine copy is signed, the downloaded one is not; an older machine copy logs nothing.
    EXPECT_EQ(exposed_->qirLibrary.isLoaded(), !c.downloads) << c.required;
    EXPECT_FALSE(recorder_.find("MachineQIRDLL")) << c.required;
  }
}

TEST_F(QirDownload, FailedDownloadLeavesTheWaitingState) {
  wm_->setCurrentState(DOWNLOADING_QIR);
  wm_->handleDownloadQIRState();
  EXPECT_TRUE(recorder_.find("Failed in download QIR "));
  EXPECT_TRUE(recorder_.find("MachineQIRDLL not found at location: "));
  EXPECT_EQ(wm_->getCurrentState(), DOWNLOADING_QIR);
}

TEST_F(QirDownload, EsdRunWithoutShippedLibraryFailsTheSignerCheckWithoutDownloadFolder) {
  ctx_->installerMode = kInstallerModeOemEsd;
  bool downloaded = false;
  script_.downloadAsset = [&downloaded](const std::string&, const std::string&) { return downloaded = true; };
  wm_->handleDownloadQIRState();
  EXPECT_FALSE(downloaded);
  EXPECT_EQ(lastAlertCode(), "42");
  EXPECT_FALSE(fs::exists(ctx_->getTempExtractionPath() + "/LUBOSK"));
}

TEST_F(QirDownload, LoadedLibraryLeavesTheStateWhileLogsAreCollected) {
  servePackage(&pki_.maker);
  wm_->collectingLogs = true;
  wm_->setCurrentState(DOWNLOADING_QIR);
  wm_->handleDownloadQIRState();
  EXPECT_TRUE(exposed_->qirLibrary.isLoaded());
  EXPECT_EQ(wm_->getCurrentState(), DOWNLOADING_QIR);
  EXPECT_TRUE(recorder_.find("Inside handleDownloadQIRState, Lct Workflow in progress"));
}

// A silent run as root goes from the application information to the end on its own, with the
// stand-in library doing the installation.
TEST_F(QirDownload, SilentRootRunInstallsThroughTheStatesAndReportsSuccess) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  prepareSilentRun();
  testing::internal::CaptureStdout();
  runToTheEnd();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Installation successful.\n");
  EXPECT_TRUE(ctx_->shuttingDown);
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
  EXPECT_EQ(wm_->getWorkflowData().errorCode, 0);
  EXPECT_EQ(requestedUrl_, "https://cdn.example.test/boot/manifest.xml");
  EXPECT_TRUE(hasAnalytics("LUI Install", "install", "end"));
}

// Where a termination signal's quit lands on the silent road.
struct QuitMoment {
  const char* name;
  enum Where { kBeforeStep, kWhileTheLibraryLoads, kAsEventIsSent } where;
  int32_t state;      // kBeforeStep: the state whose step takes the quit
  const char* event;  // kAsEventIsSent: the analytics event during whose sending it lands
  bool libraryStarts;
  bool bySignal = true;  // else the page's confirmed quit, which marks nothing beforehand
};

class QuitOnTheSilentRoad : public QirDownload, public testing::WithParamInterface<QuitMoment> {
 protected:
  void TearDown() override {
    app::TerminationRequest::resetForTesting();
    QirDownload::TearDown();
  }
  // The signal as the workflow's thread takes it: recorded, then the quit of its next step.
  void signalQuit() {
    app::TerminationRequest::record(SIGTERM);
    wm_->quitOnTerminationSignal();
  }
  // The moment's quit with that step run at once, as another thread works.
  void quitAndStep() {
    if (GetParam().bySignal)
      signalQuit();
    else
      wm_->setCurrentUIAction(kUIActionQuit);
    wm_->runWorkflowLoop();
  }
};

// A run that a signal ends before the installation's last step ends with the quit's status, never
// with "installed", wherever the signal lands: before each state's step, while the library loads
// on its own thread, while the installation answers its callbacks, and between the installation's
// end and the state its thread writes next. The page's quit while the library loads too: the
// loaded library does not start an installation over it.
TEST_P(QuitOnTheSilentRoad, EndsWithTheQuitsStatus) {
  const QuitMoment& moment = GetParam();
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  const std::string callsLog = prepareSilentRun();
  if (moment.where == QuitMoment::kWhileTheLibraryLoads) {
    const auto serve = script_.downloadAsset;
    script_.downloadAsset = [this, serve](const std::string& url, const std::string& folder) {
      const bool served = serve(url, folder);
      quitAndStep();
      return served;
    };
  }
  if (moment.where == QuitMoment::kAsEventIsSent)
    script_.onAnalytics = [this, &moment](const std::string& event) {
      if (event == moment.event) quitAndStep();
    };
  bool sent = false;
  testing::internal::CaptureStdout();
  runToTheEnd({}, [&](int32_t state) {
    if (moment.where != QuitMoment::kBeforeStep || sent || state != moment.state) return;
    sent = true;
    signalQuit();
  });
  const std::string out = testing::internal::GetCapturedStdout();
  std::ifstream in(callsLog);
  const std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  EXPECT_TRUE(ctx_->shuttingDown);
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
  EXPECT_EQ(wm_->getWorkflowData().errorCode, kErrorDownloadCanceled);
  EXPECT_EQ(out.find("Installation successful."), std::string::npos) << out;
  EXPECT_EQ(calls.find("startWorkflow") != std::string::npos, moment.libraryStarts) << calls;
  EXPECT_EQ(app::TerminationRequest::signal() != 0, moment.bySignal);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, QuitOnTheSilentRoad,
    testing::Values(
        QuitMoment{"BeforeTheApplicationInformation", QuitMoment::kBeforeStep, DOWNLOAD_OLU_APPLICATION_XML, nullptr,
                   false},
        QuitMoment{"BeforeTheLibraryDownload", QuitMoment::kBeforeStep, DOWNLOAD_AND_LOAD_QIR, nullptr, false},
        QuitMoment{"WhileTheLibraryLoads", QuitMoment::kWhileTheLibraryLoads, DOWNLOADING_QIR, nullptr, false},
        QuitMoment{"ThePagesQuitWhileTheLibraryLoads", QuitMoment::kWhileTheLibraryLoads, DOWNLOADING_QIR, nullptr,
                   false, false},
        QuitMoment{"BeforeTheInstallationStarts", QuitMoment::kBeforeStep, INSTALL_OLU, nullptr, false},
        QuitMoment{"WhileTheInstallationAnswers", QuitMoment::kAsEventIsSent, INSTALLING_OLU,
                   "OLUC_BOOTSTRAP_INSTALL_START", true},
        QuitMoment{"BetweenTheInstallationsEndAndItsNextState", QuitMoment::kAsEventIsSent, INSTALLING_OLU,
                   "OLUC_BOOTSTRAP_INSTALL_END", true},
        QuitMoment{"BeforeTheInstalledApplicationsState", QuitMoment::kBeforeStep, POST_OLU_INSTALL_ADMIN, nullptr,
                   true},
        QuitMoment{"BeforeTheSuccessReport", QuitMoment::kBeforeStep, POST_OLU_INSTALL_PARENT, nullptr, true}),
    [](const testing::TestParamInfo<QuitMoment>& info) { return std::string(info.param.name); });

}  // namespace
