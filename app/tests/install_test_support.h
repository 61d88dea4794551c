// Test helpers of the installation and hand-over states: fakes of the collaborators those
// states talk to, writing into the workflow tests' record, and a fixture whose workflow
// manager exposes its library, threads and times.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/collaborators/async_product_install_manager.h"
#include "app/collaborators/asset_downloader.h"
#include "app/collaborators/helper_tool_communicator.h"
#include "app/collaborators/install_helper_interface.h"
#include "app/collaborators/lud_manager.h"
#include "app/collaborators/survey_manager.h"
#include "app/collaborators/vivuzo_ziduzez_helper.h"
#include "app/tests/workflow_test_support.h"

namespace insttest {

using wftest::Record;

struct Event {
  std::string contextGuid, subcategory, type, subtype, value;
  int32_t errorCode = 0;
  int32_t subErrorCode = 0;
  std::map<std::string, std::string> fields;
};

// What the installation fakes answer and what they saw beside the shared record.
struct Script {
  int32_t shippedProducts = 0;
  bool asyncSupported = false;
  bool ferrowReady = true;
  bool odsLaunched = true;
  bool odsLaunchFlag = false;
  bool surveyUnavailable = true;
  bool helperLaunched = true;
  bool handshake = true;
  int32_t reBless = kReBlessDone;
  // Called by the downloader fake; the default fails.
  std::function<bool(std::string&)> downloadApplicationsXml;
  std::function<bool(const std::string&, const std::string&)> downloadAsset;
  // Run inside the products' installation, as long as that step lasts.
  std::function<void()> duringProductsInstall;
  // Called with each analytics event's context as it is sent, outside the record's lock.
  std::function<void(const std::string&)> onAnalytics;
  std::vector<Event> analytics;
  std::vector<Event> errors;
  std::vector<std::string> weightages;
};

class InstallMediator : public wftest::FakeMediator {
 public:
  InstallMediator(Record* r, Script* s) : FakeMediator(r), r_(r), s_(s) {}
  void updateOLUInstallWeightage(int weightage) override { r_->call("updateOLUInstallWeightage:" + std::to_string(weightage)); }
  void updateInstallWeightage(const std::string& json) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    s_->weightages.push_back(json);
  }
  void updateOdsInitProgress() override { r_->call("updateOdsInitProgress"); }
  void updateProductProgress(int percentage) override { r_->call("updateProductProgress:" + std::to_string(percentage)); }
  void showInstallCompleteWidget(const std::string& data) override { r_->call("showInstallCompleteWidget:" + data); }
  void showLaunchingScreen() override { r_->call("showLaunchingScreen"); }
  void hideDockIcon() override { r_->call("hideDockIcon"); }
  void hideWindow() override { r_->call("hideWindow"); }
  void terminateUI() override { r_->call("terminateUI"); }

 private:
  Record* r_;
  Script* s_;
};

class InstallIngest : public wftest::FakeIngest {
 public:
  InstallIngest(Record* r, Script* s) : FakeIngest(r), r_(r), s_(s) {}
  bool sendAnalyticsEvent(const std::string& guid, const std::string& subcategory, const std::string& type,
                          const std::string& subtype, const std::string& value,
                          const std::map<std::string, std::string>& fields) override {
    {
      std::lock_guard<std::mutex> lock(r_->mutex);
      s_->analytics.push_back({guid, subcategory, type, subtype, value, 0, 0, fields});
    }
    if (s_->onAnalytics) s_->onAnalytics(guid);
    return true;
  }
  bool sendErrorEvent(const std::string& guid, const std::string& subcategory, const std::string& subtype,
                      int32_t code, const std::string& errorType, const std::string& description, int32_t subCode,
                      const std::map<std::string, std::string>& fields) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    s_->errors.push_back({guid, subcategory, errorType, subtype, description, code, subCode, fields});
    return true;
  }
  void addQIRStatusData(const std::string& text, std::map<std::string, std::string>& fields,
                        const std::string&) override {
    fields["lui.result"] = text;
  }

 private:
  Record* r_;
  Script* s_;
};

class InstallVOD : public wftest::FakeVOD {
 public:
  explicit InstallVOD(Record* r) : FakeVOD(r), r_(r) {}
  void sendServiceEvent(const std::string&, const std::string& type) override { r_->call("vod.sendServiceEvent:" + type); }
  void sendDownloadStartEvent() override { r_->call("vod.sendDownloadStartEvent"); }
  void sendDownloadEndEvent() override { r_->call("vod.sendDownloadEndEvent"); }
  void sendDownloadFatalErrorEvent(const std::string& name, const std::string& subName, bool cancelled) override {
    r_->call("vod.sendDownloadFatalErrorEvent:" + name + ":" + subName + ":" + (cancelled ? "1" : "0"));
  }
  void sendInstallStartEvent() override { r_->call("vod.sendInstallStartEvent"); }
  void sendInstallEndEvent() override { r_->call("vod.sendInstallEndEvent"); }
  void sendInstallFatalErrorEvent(const std::string& name) override { r_->call("vod.sendInstallFatalErrorEvent:" + name); }

 private:
  Record* r_;
};

class FakeAsync : public AsyncProductInstallManager {
 public:
  FakeAsync(Record* r, Script* s) : r_(r), s_(s) {}
  int32_t readProductsXml() override {
    r_->call("readProductsXml");
    return s_->shippedProducts;
  }
  bool isAsyncInstallSupported() override { return s_->asyncSupported; }
  void installAsyncProducts() override {
    r_->call("installAsyncProducts");
    if (s_->duringProductsInstall) s_->duringProductsInstall();
  }

 private:
  Record* r_;
  Script* s_;
};

class FakeLud : public LUDManager {
 public:
  FakeLud(Record* r, Script* s) : r_(r), s_(s) {}
  bool launchOLUForWorkflow() override {
    r_->call("launchOLUForWorkflow");
    return true;
  }
  bool launchODS() override {
    r_->call("launchODS");
    return s_->odsLaunched;
  }
  bool getOdsLaunchFlag() const override { return s_->odsLaunchFlag; }

 private:
  Record* r_;
  Script* s_;
};

class FakeSurvey : public SurveyManager {
 public:
  FakeSurvey(Record* r, Script* s) : r_(r), s_(s) {}
  bool isSurveyUnavailable() const override { return s_->surveyUnavailable; }
  void sendSurveyData() override { r_->call("sendSurveyData"); }

 private:
  Record* r_;
  Script* s_;
};

class FakeFerrow : public VivuzoZiduzezHelper {
 public:
  explicit FakeFerrow(Script* s) : s_(s) {}
  bool initializeFerrow() override { return s_->ferrowReady; }

 private:
  Script* s_;
};

// A manager whose internals the tests reach.
class ExposedManager : public WorkflowManager {
 public:
  using WorkflowManager::answerProgress;
  using WorkflowManager::applicationInfo;
  using WorkflowManager::downloadStartTime;
  using WorkflowManager::installStartTime;
  using WorkflowManager::installThread;
  using WorkflowManager::qirDownloadThread;
  using WorkflowManager::qirLibrary;
};

// The workflow fixture with the installation fakes in place.
class InstallTest : public wftest::WorkflowTest {
 protected:
  void SetUp() override {
    wftest::WorkflowTest::SetUp();
    Record* r = &record_;
    Script* s = &script_;
    auto& factories = app::collaboratorFactories();
    factories.ingest = [r, s] { return std::unique_ptr<Ingest>(new InstallIngest(r, s)); };
    factories.vodWrapper = [r] { return std::unique_ptr<VODWrapper>(new InstallVOD(r)); };
    factories.assetDownloader = [s] {
      struct Downloader : AssetDownloader {
        explicit Downloader(Script* s) : s_(s) {}
        bool downloadApplicationsXml(std::string& path) override {
          return s_->downloadApplicationsXml && s_->downloadApplicationsXml(path);
        }
        bool downloadAsset(const std::string& url, const std::string& folder, bool) override {
          return s_->downloadAsset && s_->downloadAsset(url, folder);
        }
        Script* s_;
      };
      return std::unique_ptr<AssetDownloader>(new Downloader(s));
    };
    factories.installHelperInterface = [r, s] {
      struct Helper : InstallHelperInterface {
        Helper(Record* r, Script* s) : r_(r), s_(s) {}
        bool launchInstallHelper(std::unique_ptr<CommBridge>&, const std::string& pipe) override {
          r_->call("launchInstallHelper:" + pipe);
          return s_->helperLaunched;
        }
        bool performHandshake(std::unique_ptr<CommBridge>&, const std::string& pipe) override {
          r_->call("performHandshake:" + pipe);
          return s_->handshake;
        }
        Record* r_;
        Script* s_;
      };
      return std::unique_ptr<InstallHelperInterface>(new Helper(r, s));
    };
    factories.helperToolCommunicator = [r, s] {
      struct Communicator : HelperToolCommunicator {
        Communicator(Record* r, Script* s) : r_(r), s_(s) {}
        int32_t reBlessHelperToolUsingBOSK() override {
          r_->call("reBless");
          return s_->reBless;
        }
        Record* r_;
        Script* s_;
      };
      return std::unique_ptr<HelperToolCommunicator>(new Communicator(r, s));
    };
    // The shared fixture's builders were made with its own factories.
    Ingest::destroyInstance();
    VODWrapper::destroyInstance();

    ctx_->viewMediator = std::make_unique<InstallMediator>(r, s);
    ctx_->asyncProductInstallManager = std::make_unique<FakeAsync>(r, s);
    ctx_->ludManager = std::make_unique<FakeLud>(r, s);
    ctx_->surveyManager = std::make_unique<FakeSurvey>(r, s);
    ctx_->vivuzoZiduzezHelper = std::make_unique<FakeFerrow>(s);
    ctx_->workflowManager = std::make_unique<ExposedManager>();
    wm_ = ctx_->workflowManager.get();
    wm_->tmpFolderChecks.isAccessible = [] { return true; };
    exposed_ = static_cast<ExposedManager*>(wm_);
  }

  // What a package installation leaves: the desktop application's executable, which the
  // installation checks for once the library says it installed.
  static void placeTheApplication() {
    const std::string path = LUDManager::applicationExecutable();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
  }

  // Runs one step of the given state.
  void step(int32_t state) {
    wm_->setCurrentState(state);
    wm_->runWorkflowLoop();
  }
  // Runs the workflow loop from the current state until the run shuts down (20 steps at most).
  // The two waiting states end when their threads do: the library download's and the
  // installation's are joined after their state's step; `afterLibraryDownload` runs once the
  // download's has ended; `beforeStep` is given the state of each step before it runs.
  void runToTheEnd(const std::function<void()>& afterLibraryDownload = {},
                   const std::function<void(int32_t)>& beforeStep = {}) {
    for (int steps = 0; steps < 20 && !ctx_->shuttingDown; ++steps) {
      const int32_t state = wm_->getCurrentState();
      if (beforeStep) beforeStep(state);
      wm_->runWorkflowLoop();
      if (state == DOWNLOAD_AND_LOAD_QIR) {
        exposed_->qirDownloadThread.join();
        if (afterLibraryDownload) afterLibraryDownload();
      }
      if (state == INSTALL_OLU) exposed_->installThread.join();
    }
  }
  // The code shown by the last error dialog; empty when none was shown.
  std::string lastAlertCode() {
    std::lock_guard<std::mutex> lock(record_.mutex);
    return record_.alerts.empty() ? std::string() : record_.alerts.back().codeText;
  }
  // The state of the last workflow record sent to the other process.
  int32_t lastSentState() {
    std::lock_guard<std::mutex> lock(record_.mutex);
    for (auto it = record_.packets.rbegin(); it != record_.packets.rend(); ++it) {
      // Decoded the way the other process takes it over.
      WorkflowManager receiver;
      if (it->type == kWorkflowDataPacketType && receiver.applyWorkflowDataFromOtherProcess(it->payload))
        return receiver.getCurrentState();
    }
    return STATE_NONE;
  }
  bool hasAnalytics(const std::string& subcategory, const std::string& type, const std::string& subtype) {
    std::lock_guard<std::mutex> lock(record_.mutex);
    for (const Event& e : script_.analytics)
      if (e.subcategory == subcategory && e.type == type && e.subtype == subtype) return true;
    return false;
  }

  Script script_;
  ExposedManager* exposed_ = nullptr;
};

}  // namespace insttest
