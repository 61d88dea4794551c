// The messaging library wrapper against the library stand-in (signature check, exports,
// records, dispatch), and the in-app road from the desktop service's launch through the async
// products and the product installation to the desktop application's launch, with the
// desktop service and application stand-ins playing their side through the library.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/qir/qir_interface.h"
#include "compat/platform/settings.h"
#include "foundation/ipc/comm_bridge.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/string_utils.h"
#include "install/handover/async_product_install_manager.h"
#include "install/handover/ferrow_interface.h"
#include "install/handover/lud_manager.h"
#include "install/handover/product_install_manager.h"
#include "install/handover/vivuzo_ziduzez_helper.h"
#include "install/tests/channel_test_support.h"
#include "install/tests/handover_test_support.h"
#include "tools/codesign/tests/test_pki.h"

namespace {

namespace fs = std::filesystem;
using handovertest::eventually;

// Paths of build outputs below the folder named by TEST_BINARY_DIR.
std::string built(const std::string& relative) { return std::string(std::getenv("TEST_BINARY_DIR")) + "/" + relative; }

// What the managers were handed by the wrapper.
struct Dispatched {
  // The mutex lets the test thread poll all() while the wrapper's dispatch adds calls.
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// Each recording manager turns the single call the wrapper makes on it into a string in the shared
// Dispatched list, e.g. processAppsBLMsg(1, "<d/>") becomes "appsBL:1:<d/>".
struct RecordingLud : LUDManager {
  explicit RecordingLud(Dispatched* d) : d_(d) {}
  void handleAppsLoadedMessage() override { d_->add("appsLoaded"); }
  Dispatched* d_;
};
struct RecordingAsync : AsyncProductInstallManager {
  explicit RecordingAsync(Dispatched* d) : d_(d) {}
  void processAsyncMessage(const std::string& data) override { d_->add("async:" + data); }
  Dispatched* d_;
};
struct RecordingProducts : ProductInstallManager {
  explicit RecordingProducts(Dispatched* d) : d_(d) {}
  void processAppsBLMsg(int kind, const std::string& data) override { d_->add("appsBL:" + std::to_string(kind) + ":" + data); }
  Dispatched* d_;
};

// A client of the bus in this process: the library stand-in loaded from its build folder (the
// wrapper loads a copy of its own, so the two are separate clients).
class Peer {
 public:
  // Loaded with RTLD_LOCAL from the build folder, a different path from the installed copy the
  // wrapper loads, so the two images keep separate state; open fails if any of the three exports
  // is missing or init returns non-zero.
  bool open(const std::string& name) {
    library_ = ::dlopen(built("tools/lib/VivuzoZiduzez.dylib").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) return false;
    auto init = reinterpret_cast<FerrowInitializeFn>(::dlsym(library_, ferrow_entry::kInitialize));
    send_ = reinterpret_cast<FerrowSendMessageFn>(::dlsym(library_, ferrow_entry::kSendMessage));
    close_ = reinterpret_cast<FerrowCloseFn>(::dlsym(library_, ferrow_entry::kClose));
    // current_ is set before init so a message arriving at once already finds this peer.
    current_ = this;
    return init && send_ && close_ && init(nullptr, name.c_str(), &Peer::onMessage) == 0;
  }
  // The library is closed before current_ is cleared and the code unloaded, so no callback can
  // reach a null peer or unmapped code.
  ~Peer() {
    if (close_) close_();
    current_ = nullptr;
    if (library_) ::dlclose(library_);
  }
  void send(const std::string& name, const std::string& data) {
    // The message holds only the c_str pointers of the arguments and always names "ODS" as its
    // sender.
    const FerrowOutgoingMessage message{name.c_str(), data.c_str(), "ODS", "", 0};
    send_(&message);
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  // Static because the library takes a plain function pointer; it reaches the peer through
  // current_, so only one Peer may be open at a time, and each message is kept as
  // "name|data|sender".
  static void onMessage(const FerrowIncomingMessage* m) {
    std::lock_guard<std::mutex> lock(current_->mutex_);
    current_->received_.push_back(std::string(m->name) + "|" + m->data + "|" + m->sender);
  }
  static inline Peer* current_ = nullptr;
  void* library_ = nullptr;
  FerrowSendMessageFn send_ = nullptr;
  FerrowCloseFn close_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

class HandOverRoadTest : public handovertest::HandOverTest {
 protected:
  // A test PKI whose maker identity is kQirSignerIdentity plus an unrelated signer; the codesign
  // tool and CA go into the tools folder given to Settings, and a private bus folder is handed to
  // the library through VIVUZO_ZIDUZEZ_BUS.
  void SetUp() override {
    HandOverTest::SetUp();
    const std::string keys = scratch_.sub("keys"), tools = scratch_.sub("tools");
    fs::create_directories(keys);
    fs::create_directories(tools);
    pki_ = test_pki::makePki(keys, kQirSignerIdentity, "Demo Other Company");
    fs::copy_file(built("tools/bin/codesign"), tools + "/codesign");
    fs::copy_file(pki_.caPem, tools + "/codesign-ca.pem");
    compat::Settings::instance().setToolsDir(tools);
    std::string bus = (std::filesystem::temp_directory_path() / "vzbusXXXXXX").string();
    bus_ = ::mkdtemp(bus.data());
    ::setenv("VIVUZO_ZIDUZEZ_BUS", bus_.c_str(), 1);
  }
  void TearDown() override {
    // The context's helper is released before the base teardown and the environment variables and
    // bus folder are removed after it.
    ctx_->vivuzoZiduzezHelper.reset();
    HandOverTest::TearDown();
    ::unsetenv("VIVUZO_ZIDUZEZ_BUS");
    ::unsetenv("VIVUZO_ZIDUZEZ_INIT_RESULT");
    ::unsetenv("DESKTOP_STANDIN_CONTROL");
    fs::remove_all(bus_);
  }
  // Puts a build of the library stand-in where the family installs it, signed by signer.
  void installLibrary(const std::string& build, const test_pki::Signer* signer) {
    // Old library and .p7s signature are removed first, so a signature from an earlier install
    // cannot stay attached; with no signer the library stays unsigned, otherwise it is signed as
    // root.
    const std::string path = install::VivuzoZiduzezHelper::libraryPath();
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    fs::remove(path + ".p7s");
    fs::copy_file(built("tools/lib/" + build), path);
    if (!signer) return;
    std::string out;
    int status = -1;
    ASSERT_TRUE(zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, test_pki::signCommand(built("tools/bin/codesign"), *signer, path), out, status));
    ASSERT_EQ(status, 0) << out;
  }

  test_pki::Pki pki_;
  std::string bus_;
  // Removes the temporary folders of every channel name added during the test.
  channeltest::ChannelFolders channels_;
};

// Loading is refused step by step: nothing installed, unsigned, signed by the other company,
// missing closeFerrow export, and initializeFerrow returning an error.
TEST_F(HandOverRoadTest, TheLibraryLoadsOnlyWhenTheMakerSignedItAndAllItsExportsAnswer) {
  install::VivuzoZiduzezHelper helper;
  EXPECT_FALSE(helper.initializeFerrow());  // nothing installed
  installLibrary("VivuzoZiduzez.dylib", nullptr);
  EXPECT_FALSE(helper.initializeFerrow());
  installLibrary("VivuzoZiduzez.dylib", &pki_.other);
  EXPECT_FALSE(helper.initializeFerrow());
  EXPECT_TRUE(recorder_.find("does not carry the maker's signature; not loading it"));

  {
    // A separate helper is used for the incomplete build, and it is destroyed at the end of the
    // block.
    install::VivuzoZiduzezHelper incomplete;
    installLibrary("VivuzoZiduzezNoClose.dylib", &pki_.maker);
    EXPECT_FALSE(incomplete.initializeFerrow());
    EXPECT_TRUE(recorder_.find("Could not get handle to VivuzoZiduzez.dylib lib function closeFerrow() !"));
  }
  installLibrary("VivuzoZiduzez.dylib", &pki_.maker);
  ::setenv("VIVUZO_ZIDUZEZ_INIT_RESULT", "1", 1);
  EXPECT_FALSE(helper.initializeFerrow());
  EXPECT_FALSE(helper.isInitialized());
  EXPECT_TRUE(recorder_.find("VivuzoZiduzez.dylib lib function initializeFerrow() returned error!"));
  ::unsetenv("VIVUZO_ZIDUZEZ_INIT_RESULT");
  // Once it succeeds, a repeat call returns true at once and logs that it is already initialized.
  EXPECT_TRUE(helper.initializeFerrow());
  EXPECT_TRUE(helper.initializeFerrow());
  EXPECT_TRUE(recorder_.find("Already initialized. return"));
}

TEST_F(HandOverRoadTest, MessagesGoOutAsTheInstallerAndComeInToTheirManager) {
  Dispatched dispatched;
  // The recording managers are in the context before the wrapper starts, so every dispatch reaches
  // them.
  ctx_->ludManager = std::make_unique<RecordingLud>(&dispatched);
  ctx_->asyncProductInstallManager = std::make_unique<RecordingAsync>(&dispatched);
  ctx_->productInstallManager = std::make_unique<RecordingProducts>(&dispatched);
  installLibrary("VivuzoZiduzez.dylib", &pki_.maker);
  auto helper = std::make_unique<install::VivuzoZiduzezHelper>();
  auto* wrapper = helper.get();
  ctx_->vivuzoZiduzezHelper = std::move(helper);
  ASSERT_TRUE(wrapper->initializeFerrow());
  Peer peer;
  ASSERT_TRUE(peer.open("ODS"));

  // Outgoing messages reach the peer with sender "ODCS".
  wrapper->sendMessageToAppBL(ferrow_message::kPerformAppAction, "<data/>");
  wrapper->sendMessageToAppBL(ferrow_message::kRegister, "");
  ASSERT_TRUE(eventually([&] { return peer.received().size() == 2; }));
  EXPECT_EQ(peer.received(), (std::vector<std::string>{std::string(ferrow_message::kPerformAppAction) + "|<data/>|ODCS",
                                                       std::string(ferrow_message::kRegister) + "||ODCS"}));

  // Of the six names only four reach a manager: the two "oluc.apps" names are dropped, and
  // RegistrationAck arrives as kind 0 with its data left out.
  for (const char* name : {"ferrow.SuiteMessage.oluc.apps.Status", "ferrow.SuiteMessage.oluc.apps.stat",
                           ferrow_message::kProductDeploymentEvent, ferrow_message::kAppsUILoaded,
                           ferrow_message::kRegistrationAck, ferrow_message::kStatus})
    peer.send(name, "<d/>");
  ASSERT_TRUE(eventually([&] { return dispatched.all().size() == 4; }));
  // The pause gives a late or extra dispatch time to show up before the exact list is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(dispatched.all(), (std::vector<std::string>{"async:<d/>", "appsLoaded", "appsBL:0:", "appsBL:1:<d/>"}));
}

TEST_F(HandOverRoadTest, AnInAppInstallationRunsFromTheServiceLaunchToTheApplication) {
  // The installer is root, as the machine is, with root itself at the console: the service and
  // the application start as the console user, with the environment built for that user.
  auto& settings = compat::Settings::instance();
  settings.setRootOverride(std::nullopt);
  settings.setConsoleUser(compat::lookupUser(::geteuid()));
  ASSERT_TRUE(settings.isRoot() && settings.consoleUser());
  // The family's components where it installs them, and the scripts of their side.
  installLibrary("VivuzoZiduzez.dylib", &pki_.maker);
  for (const auto& [tool, path] : {std::pair{"desktop_service", install::LUDManager::odsPath()},
                                   std::pair{"desktop_app", install::LUDManager::oluPath()}}) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(channeltest::toolsDir() + "/" + tool, path);
  }
  const std::string control = scratch_.sub("standins");
  fs::create_directories(control);
  ::setenv("DESKTOP_STANDIN_CONTROL", control.c_str(), 1);
  const auto deployment = [](const std::string& inner) { return "<message><productCode>ASYNC</productCode>" + inner + "</message>"; };
  handovertest::writeFile(control + "/start.xml", deployment("<eventType>Start</eventType>"));
  handovertest::writeFile(control + "/half.xml", deployment("<eventType>Progress</eventType><progress>50</progress>"));
  handovertest::writeFile(control + "/end.xml", deployment("<eventType>End</eventType>"));
  const auto productStatus = [](const std::string& inner) {
    return "<response><sapCode>ZVRA</sapCode><status><command>install</command>" + inner + "</status></response>";
  };
  handovertest::writeFile(control + "/extracting.xml", productStatus("<status>Extracting</status>"));
  handovertest::writeFile(control + "/forty.xml",
                           productStatus("<status>inProgress</status><totalProgressPercent>40</totalProgressPercent>"));
  handovertest::writeFile(control + "/done.xml", productStatus("<status>Completed</status>"));
  const std::string deploy = ferrow_message::kProductDeploymentEvent, status = ferrow_message::kStatus;
  // The service waits for Register, sends three deployment events and RegistrationAck, waits for
  // the "installing" file, sends three product statuses and finally waits for Deregister.
  handovertest::writeFile(control + "/service.script",
                           std::string("wait ") + ferrow_message::kRegister + "\n" + "send " + deploy + " start.xml\n" +
                               "send " + deploy + " half.xml\n" + "send " + deploy + " end.xml\n" + "send " +
                               ferrow_message::kRegistrationAck + "\n" + "waitfile installing\n" + "send " + status +
                               " extracting.xml\n" + "send " + status + " forty.xml\n" + "send " + status +
                               " done.xml\n" + "wait " + ferrow_message::kDeregister + "\n");

  // The installer's side: its real managers, an opened install-helper channel, an installed
  // desktop application and a self-update version with async products.
  auto wm = std::make_unique<handovertest::ChannelManager>();
  auto* channelManager = wm.get();
  ctx_->workflowManager = std::move(wm);
  wm_ = channelManager;
  std::string guid;
  StringUtils::createGUID(guid);
  // Eight characters of a fresh GUID keep the channel name unique, and channels_ removes its
  // folders afterwards.
  const std::string pipe = channels_.add("road" + guid.substr(1, 8));
  CommBridge helperSide;
  // The helper end is opened on its own thread so both ends initialise at the same time before
  // ours is handed to the channel manager.
  std::thread helper([&] { helperSide.initCommBridge(3, pipe, true, 10000, nullptr, nullptr); });
  auto ours = std::make_unique<CommBridge>();
  ASSERT_EQ(ours->initCommBridge(1, pipe, true, 10000, nullptr, nullptr), kCBOk);
  helper.join();
  channelManager->installHelperChannel = std::move(ours);
  auto lud = std::make_unique<install::LUDManager>();
  lud->productInfoPath = scratch_.sub("productInfo.xml");
  ctx_->ludManager = std::move(lud);
  ctx_->asyncProductInstallManager = std::make_unique<install::AsyncProductInstallManager>();
  ctx_->productInstallManager = std::make_unique<install::ProductInstallManager>();
  ctx_->vivuzoZiduzezHelper = std::make_unique<install::VivuzoZiduzezHelper>();
  ctx_->selfUpdateVersion = "6.0";
  wm_->updateWorkflowData([](WorkflowData& d) { d.oluInstallPerformed = 1; });

  // The workflow is driven by hand, one runWorkflowLoop per step, checking the state reached after
  // each.
  wm_->setCurrentState(LAUNCH_ODS);
  wm_->runWorkflowLoop();
  ASSERT_EQ(wm_->getCurrentState(), INSTALL_ASYNC_PRODUCT);
  // The service joins the bus before the installer registers with its apps back end.
  ASSERT_TRUE(eventually([&] { return fs::exists(bus_ + "/ODS.sock"); }));
  wm_->runWorkflowLoop();
  ASSERT_TRUE(eventually([&] { return wm_->getCurrentState() == INSTALL_PRODUCT; }));
  wm_->runWorkflowLoop();
  EXPECT_EQ(wm_->getCurrentState(), INSTALLING_PRODUCT);
  // Creating this file releases the service script's waitfile step so the product statuses flow.
  handovertest::writeFile(control + "/installing", "");
  ASSERT_TRUE(eventually([&] { return wm_->getCurrentState() == POST_PRODUCT_INSTALL; }));
  wm_->runWorkflowLoop();
  ASSERT_EQ(wm_->getCurrentState(), LAUNCH_LUD);
  wm_->runWorkflowLoop();
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);

  ASSERT_TRUE(eventually([&] { return fs::exists(control + "/service.1.done") && fs::exists(control + "/app.1.done"); }));
  EXPECT_EQ(channeltest::readText(control + "/service.1.done"), "0\n") << channeltest::readText(control + "/service.1.error");
  const std::string serviceArgs = channeltest::readText(control + "/service.1.args");
  EXPECT_NE(serviceArgs.find("--subMode=singleApp\n"), std::string::npos) << serviceArgs;
  EXPECT_NE(serviceArgs.find("--helperBridgeName="), std::string::npos) << serviceArgs;
  const std::string appArgs = channeltest::readText(control + "/app.1.args");
  EXPECT_NE(appArgs.find("--showwindow=false\n"), std::string::npos) << appArgs;
  EXPECT_NE(appArgs.find("--odsPrelaunched=true\n"), std::string::npos) << appArgs;
  // Only the service receives the helper bridge name; the application is started hidden and told
  // the service already runs.
  EXPECT_EQ(appArgs.find("--helperBridgeName="), std::string::npos) << appArgs;
  // The asynchronous product reports a single progress value of 55, and the product reports 40
  // from its status then 100 on completion; Extracting adds none.
  EXPECT_EQ(seen_.copy(seen_.asyncProgress), std::vector<int>{55});
  EXPECT_EQ(seen_.copy(seen_.productProgress), (std::vector<int>{40, 100}));
  const std::string received = channeltest::readText(control + "/service.received");
  // Received lines are tab-separated name and data, so Deregister arrived with empty data.
  EXPECT_NE(received.find(std::string(ferrow_message::kDeregister) + "\t\n"), std::string::npos) << received;
  helperSide.closeBridge();
}

}  // namespace
