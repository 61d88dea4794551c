#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "app/collaborators/async_product_install_manager.h"
#include "app/preinit/main_bundle.h"
#include "app/qir/qir_library.h"
#include "app/tests/preinit_test_support.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/files/file_utils.h"
#include "foundation/strings/base64.h"

namespace {

using namespace apptest;

std::string folderPath(FolderType type) {
  std::string path;
  FileUtils::getFolderPath(type, path);
  return path;
}

std::string base64(const std::string& text) {
  std::string out;
  utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int32_t>(text.size()), out);
  return out;
}

std::string sharedConfig(const std::string& properties) {
  return "<M3Config><config><namespace name='qev.bootstrapper'>" + properties +
         "</namespace><namespace name='other'><property name='otherKey'>x</property></namespace></config></M3Config>";
}

std::string fakeQirPath() { return testBinaryDir() + "/tools/lib/OrvixQIR.dylib"; }

std::vector<std::string>& productFolders() {
  static std::vector<std::string> folders;
  return folders;
}

class RecordingAsyncProducts : public AsyncProductInstallManager {
 public:
  void setProductsFolder(const std::string& folder) override { productFolders().push_back(folder); }
};

class PreInitializeTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    productFolders().clear();
    app::collaboratorFactories().asyncProductInstallManager = [] {
      return std::unique_ptr<AsyncProductInstallManager>(new RecordingAsyncProducts);
    };
    control_ = scratch_.sub("qir-control");
    writeText(control_, "");
    ::setenv("FAKE_QIR_CONTROL", control_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FAKE_QIR_CONTROL");
    StartupTest::TearDown();
  }

  // Pre-initialises a new context with these options; stdout receives what it printed.
  bool preInitialize(std::vector<std::string> options, std::string* stdoutText = nullptr) {
    destroyContext();
    context_ = makeContext();
    std::vector<std::string> args{"installer"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    const bool ok = context_->preInitialize(static_cast<int>(argv.size()), argv.data());
    const std::string out = testing::internal::GetCapturedStdout();
    if (stdoutText) *stdoutText = out;
    return ok;
  }

  // The packages and the library shipped beside the bundle.
  void layOutEsd(const std::string& folder) {
    writeText(folder + "/packages/ApplicationInfo.xml",
              "<application><version>6.4.0</version><platform>osx10</platform></application>");
    writeText(folder + "/resources/OrvixQIR.dylib", "");
  }
  std::string beside() const { return scratch_.sub("dist"); }
  VODWrapper* vod() { return VODWrapper::getInstance(); }

  std::string control_;
  ApplicationContext* context_ = nullptr;
};

TEST_F(PreInitializeTest, CommandLineOptionsSetTheRoleAndTheRunValues) {
  CallbackCapture capture;
  ASSERT_TRUE(preInitialize({"--pipename=abc", "--workflowId=w1", "--boskInstallerWorkflowID=b2", "--locale=fr_FR",
                             "--parentPID=12"}));
  EXPECT_TRUE(context_->childProcess);
  EXPECT_FALSE(context_->cleanupMode);  // parentPID alone is no clean-up
  EXPECT_EQ(context_->workflowId, "w1");
  EXPECT_EQ(context_->boskInstallerWorkflowId, "b2");
  EXPECT_EQ(context_->locale, "fr_FR");
  EXPECT_TRUE(capture.contains("OS locale set to: fr_FR", zuvu::LOG_LEVEL_TRACE));
  EXPECT_EQ(context_->kwzWorkflow, "false");
  EXPECT_EQ(context_->installHelperPipeName.get().size(), 36u);
  EXPECT_EQ(context_->sessionId.get().size(), 36u);
  EXPECT_EQ(context_->sessionId.get().find_first_of("{}"), std::string::npos);
  EXPECT_EQ(recorded().initializeCalls, 1);
  EXPECT_FALSE(recorded().initializeEsd);

  ASSERT_TRUE(preInitialize({"--parentPID=12", "--volumeName=/Volumes/x"}));
  EXPECT_TRUE(context_->cleanupMode);
  EXPECT_FALSE(context_->childProcess);
}

TEST_F(PreInitializeTest, ATestProductCodeMakesAnOrdinaryUserAdministrator) {
  setBundleConfig({{"sapCode", "test"}});
  ASSERT_TRUE(preInitialize({}));
  EXPECT_TRUE(context_->testWorkflow);
  EXPECT_TRUE(context_->isAdmin);
}

TEST_F(PreInitializeTest, SourcesApplyInOrderWithTheEnvironmentOptionLast) {
  setBundleConfig({{"environment", "bundle"}, {"keyA", "bundle"}, {"keyB", "bundle"}, {"browser", "bundle"}});
  writeText(bundle_ + "/Contents/Resources/config.json", R"({"binary_to_browser_names": {"00000": "chrome"}})");
  const std::string shared = folderPath(folder_type::kDazuzUdurodApp) + "/M3Config.xml";
  writeText(shared, sharedConfig("<property name='keyB'>shared &amp; more</property>"
                                 "<property name='keyC'><inner>x</inner></property>"));
  // No embedded parameters: the codes of the image name count, then the shared file.
  runFromImage("Lumora_Installer_x4y4.dmg", "", "Named");
  ASSERT_TRUE(preInitialize({}));
  ConfigXml& store = context_->configXml;
  EXPECT_EQ(store.getValue("keyA"), "bundle");
  EXPECT_EQ(store.getValue("browser"), "chrome");
  EXPECT_EQ(store.getValue("environment"), "STAGE");  // bit 5 of "4" (no table entry: 0)
  EXPECT_EQ(store.getValue("keyB"), "shared &amp; more");
  EXPECT_EQ(store.getValue("keyC"), "<inner>x</inner>");
  EXPECT_FALSE(store.hasValue("otherKey"));

  ASSERT_TRUE(preInitialize({"--environment=cli"}));
  EXPECT_EQ(context_->configXml.getValue("environment"), "cli");
}

TEST_F(PreInitializeTest, EmbeddedParametersReplaceTheImageNameCodes) {
  setBundleConfig({{"environment", "bundle"}, {"browser", "bundle"}});
  runFromImage("Lumora_Installer_x4y4.dmg", productDetailsPlist(base64(R"({"environment":"embedded"})")), "Emb");
  ASSERT_TRUE(preInitialize({}));
  EXPECT_EQ(context_->configXml.getValue("environment"), "embedded");
  EXPECT_EQ(context_->configXml.getValue("browser"), "bundle");  // the name was not decoded

  writeText(folderPath(folder_type::kDazuzUdurodApp) + "/M3Config.xml",
            sharedConfig("<property name='environment'>shared</property>"));
  ASSERT_TRUE(preInitialize({}));
  EXPECT_EQ(context_->configXml.getValue("environment"), "shared");
}

TEST_F(PreInitializeTest, SharedConfigurationFileProblemsAreLogged) {
  const std::string shared = folderPath(folder_type::kDazuzUdurodApp) + "/M3Config.xml";
  struct Case {
    const char* name;
    const char* text;  // null: no file
    bool result;
    const char* logLine;
  };
  const Case cases[] = {
      {"missing", nullptr, false, nullptr},
      {"malformed", "<M3Config><config>", false, "Could not initialize M3Config xml"},
      {"no property", "<M3Config><config/></M3Config>", false, "No qev property node found in M3Config xml"},
      {"one property", "<M3Config><config><namespace name='qev.bootstrapper'><property name='k'>v</property>"
                       "</namespace></config></M3Config>",
       true, "Inside parseOluConfigXml. Added key:k with value:v"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(folderPath(folder_type::kDazuzUdurodApp));
    if (c.text) writeText(shared, c.text);
    destroyContext();
    context_ = makeContext();
    CallbackCapture capture;
    EXPECT_EQ(context_->parseOluConfigXml(), c.result) << c.name;
    if (c.logLine) {
      EXPECT_TRUE(capture.contains(c.logLine)) << c.name;
    } else {
      EXPECT_TRUE(capture.lines().empty()) << c.name;
    }
  }
}

// A shared configuration file another user can change is not read by root, and the log names it
// as it names the bundle's own configuration.
TEST_F(PreInitializeTest, ASharedConfigurationFileRootRefusesIsNamedInTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  compat::Settings::instance().setRootOverride(true);
  const std::string shared = folderPath(folder_type::kDazuzUdurodApp) + "/M3Config.xml";
  writeText(shared, sharedConfig("<property name='environment'>users</property>"));
  ASSERT_EQ(::chown(shared.c_str(), compat::test::kOtherUid, compat::test::kOtherGid), 0);
  destroyContext();
  context_ = makeContext();
  CallbackCapture capture;
  EXPECT_FALSE(context_->parseOluConfigXml());
  EXPECT_NE(context_->configXml.getValue("environment"), "users");
  const std::string named = std::filesystem::path(shared).lexically_normal().string();
  EXPECT_TRUE(capture.contains(named + " can be changed by another user; root does not read it"));
}

// The shared configuration may hold passwords and addresses with credentials: its trace lines
// show them as any logged value, while the configuration keeps them whole.
TEST_F(PreInitializeTest, SharedConfigurationSecretsStayOutOfTheTrace) {
  writeText(folderPath(folder_type::kDazuzUdurodApp) + "/M3Config.xml",
            sharedConfig("<property name='ProxyPassword'>pw-secret-1</property>"
                         "<property name='telemetryApiKey'>key-secret-2</property>"
                         "<property name='ServiceBaseUrl'>https://ann:pw-secret-3@h.example/p?token=tok-4</property>"
                         "<property name='environment'>stage</property>"));
  destroyContext();
  context_ = makeContext();
  CallbackCapture capture;
  ASSERT_TRUE(context_->parseOluConfigXml());
  EXPECT_EQ(context_->configXml.getValue("ProxyPassword"), "pw-secret-1");
  EXPECT_EQ(context_->configXml.getValue("ServiceBaseUrl"), "https://ann:pw-secret-3@h.example/p?token=tok-4");
  for (const char* line : {"Added key:ProxyPassword with value:****", "Added key:telemetryApiKey with value:****",
                           "Added key:ServiceBaseUrl with value:https://h.example/p?token=****",
                           "Added key:environment with value:stage"})
    EXPECT_TRUE(capture.contains(line)) << line;
  for (const Line& line : capture.lines())
    for (const char* secret : {"secret", "ann:", "tok-4"})
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
}

TEST_F(PreInitializeTest, AnInstalledFamilyIsAnUpdateWithTheInstalledCoreVersion) {
  const std::string core = folderPath(folder_type::kDidizIvorediRedira) + "/Core";
  std::filesystem::create_directories(core);
  std::filesystem::copy_file(fakeQirPath(), core + "/OrvixQIR.dylib");
  writeText(control_, "installed_version=5.1.0\ncalls_log=" + scratch_.sub("calls") + "\n");
  ASSERT_TRUE(preInitialize({}));
  EXPECT_TRUE(context_->updateWorkflow);
  EXPECT_EQ(vod()->workflowType, "Update");
  EXPECT_EQ(vod()->installedVersion, "5.1.0");
  EXPECT_TRUE(Ingest::getInstance()->updateWorkflow);
  EXPECT_EQ(Ingest::getInstance()->currentVersion, "5.1.0");
  EXPECT_EQ(readText(scratch_.sub("calls")),
            "createLibraryRef " + folderPath(folder_type::kDazuzUdurodApp) +
                "\ngetInstalledPackagesInfo\nfreeLibraryRef\n");
}

TEST_F(PreInitializeTest, EveryStepOfTheVersionQueryCanFail) {
  const std::string core = folderPath(folder_type::kDidizIvorediRedira) + "/Core";
  struct Case {
    const char* control;
    const char* logLine;
  };
  const Case cases[] = {
      {"create_status=3", "getInstalledApplicationVersion: error in qir_createLibraryRef"},
      {"info_status=2", "getInstalledApplicationVersion: error in qir_getInstalledPackagesInfo"},
      {"installed_xml=<broken", "getInstalledApplicationVersion: invalid xml"},
      {"installed_version=", "getInstalledApplicationVersion: no package for 'OLUC' found."},
  };
  ApplicationContext* context = makeContext();
  {
    // First, before the loader has seen a library at that path.
    CallbackCapture capture;
    std::string version;
    EXPECT_FALSE(context->getInstalledApplicationVersion(version));
    EXPECT_TRUE(capture.contains("getInstalledApplicationVersion: Failed to load QIR library at path: " + core));
  }
  std::filesystem::create_directories(core);
  std::filesystem::copy_file(fakeQirPath(), core + "/OrvixQIR.dylib");
  for (const Case& c : cases) {
    writeText(control_, std::string(c.control) + "\n");
    CallbackCapture capture;
    std::string version;
    EXPECT_FALSE(context->getInstalledApplicationVersion(version)) << c.control;
    EXPECT_TRUE(capture.contains(c.logLine, zuvu::LOG_LEVEL_WARN)) << c.control;
  }
}

TEST_F(PreInitializeTest, EsdLayoutsSetTheInstallerMode) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int mode;
    const char* workflowType;
  };
  const Case cases[] = {
      {"esd", {}, kInstallerModeEsd, "ESD"},
      {"delayed launch", {"--delayLaunch=true"}, kInstallerModeOemEsd, "ESD"},
      {"delayed launch in upper case", {"--delayLaunch=TRUE"}, kInstallerModeEsd, "ESD"},
  };
  setBundleConfig({{"sapCode", "KQRT"}});
  layOutEsd(beside());
  std::filesystem::create_directories(beside() + "/products");
  for (const Case& c : cases) {
    recorded().clear();
    productFolders().clear();
    CallbackCapture capture;
    ASSERT_TRUE(preInitialize(c.options)) << c.name;
    EXPECT_EQ(context_->installerMode, c.mode) << c.name;
    EXPECT_EQ(vod()->workflowType, c.workflowType) << c.name;
    EXPECT_TRUE(recorded().initializeEsd) << c.name;
    EXPECT_FALSE(context_->silentMode) << c.name;
    EXPECT_TRUE(capture.contains("Parsing of applications xml recieved with 6.4.0 on osx10 platform")) << c.name;
    EXPECT_EQ(productFolders(), std::vector<std::string>{beside() + "/products"}) << c.name;
    VODWrapper::destroyInstance();
  }
}

TEST_F(PreInitializeTest, WithoutTheWholeLayoutOrAnInstallOfTheAppItselfThereIsNoEsd) {
  struct Case {
    const char* name;
    const char* sapCode;
    bool libraryIsFolder;
    bool packages;
  };
  const Case cases[] = {
      {"product install", "PHSP", false, true},
      {"library is a folder", "KQRT", true, true},
      {"no packages", "KQRT", false, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(beside() + "/packages");
    std::filesystem::remove_all(beside() + "/resources");
    setBundleConfig({{"sapCode", c.sapCode}});
    if (c.packages) writeText(beside() + "/packages/ApplicationInfo.xml", "<application/>");
    if (c.libraryIsFolder)
      std::filesystem::create_directories(beside() + "/resources/OrvixQIR.dylib");
    else
      writeText(beside() + "/resources/OrvixQIR.dylib", "");
    recorded().clear();
    std::string out;
    ASSERT_TRUE(preInitialize({"--mode=silent"}, &out)) << c.name;
    EXPECT_EQ(context_->installerMode, kInstallerModeNormal) << c.name;
    EXPECT_FALSE(context_->silentMode) << c.name;
    EXPECT_FALSE(recorded().initializeEsd) << c.name;
    EXPECT_EQ(out, "") << c.name;
  }
}

TEST_F(PreInitializeTest, SilentModesNeedAnAdministrator) {
  struct Case {
    const char* name;
    const char* sapCode;
    const char* mode;
    bool root;
    bool result;
    bool silentUpdate;
    const char* workflowType;
    const char* out;
  };
  const Case cases[] = {
      {"silent as root", "KQRT", "silent", true, true, false, "ESD", "Starting installer...\n"},
      {"RVT as root", "KQRT", "RVT", true, true, true, "RVT", "Starting installer...\n"},
      {"silent with KRVT", "KRVT", "silent", true, true, true, "RVT", "Starting installer...\n"},
      {"silent as a user", "KQRT", "silent", false, false, false, "Fresh",
       "Starting installer...\nPlease run in admin mode. Quitting.\n"},
  };
  layOutEsd(beside());
  for (const Case& c : cases) {
    setBundleConfig({{"sapCode", c.sapCode}});
    compat::Settings::instance().setRootOverride(c.root);
    recorded().clear();
    VODWrapper::destroyInstance();
    CallbackCapture capture;
    std::string out;
    EXPECT_EQ(preInitialize({std::string("--mode=") + c.mode}, &out), c.result) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(context_->silentMode, true) << c.name;
    EXPECT_EQ(context_->silentUpdate, c.silentUpdate) << c.name;
    EXPECT_EQ(vod()->workflowType, c.workflowType) << c.name;
    EXPECT_EQ(recorded().initializeCalls, c.result ? 1 : 0) << c.name;
    EXPECT_EQ(capture.contains("Installer not in admin mode. Quitting.", zuvu::LOG_LEVEL_ERROR), !c.result) << c.name;
  }
}

TEST_F(PreInitializeTest, TheChildTakesThePackagesFromItsSourcePath) {
  setBundleConfig({{"sapCode", "KQRT"}});
  writeText(beside() + "/resources/OrvixQIR.dylib", "");
  const std::string source = scratch_.sub("source");
  layOutEsd(source);
  std::filesystem::create_directories(source + "/products");
  ASSERT_TRUE(preInitialize({"--pipename=p", "--sourcePath=" + source}));
  EXPECT_EQ(context_->installerMode, kInstallerModeEsd);
  EXPECT_EQ(productFolders(), std::vector<std::string>{source + "/products"});

  // An empty source path means the folders beside the installer, which hold no packages.
  ASSERT_TRUE(preInitialize({"--pipename=p", "--sourcePath="}));
  EXPECT_EQ(context_->installerMode, kInstallerModeNormal);
}

// The elevated child runs as root for whoever drives its parent: a bundle configuration,
// packages and a products list that another user can change are neither read nor installed
// by it. The same layout in a place only root changes is used, and the parent uses it anyway.
TEST_F(PreInitializeTest, TheElevatedChildTakesNothingFromAPlaceAnotherUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the elevated child runs as root";
  compat::Settings::instance().setRootOverride(true);
  setBundleConfig({{"sapCode", "KQRT"}});
  layOutEsd(beside());
  ASSERT_TRUE(preInitialize({"--pipename=p"}));
  EXPECT_EQ(context_->installerMode, kInstallerModeEsd);
  EXPECT_EQ(context_->configXml.getSapCode(), "KQRT");
  std::filesystem::create_directories(beside() + "/products");
  ASSERT_TRUE(preInitialize({"--pipename=p"}));
  EXPECT_EQ(context_->installerMode, kInstallerModeEsd);
  EXPECT_EQ(productFolders(), std::vector<std::string>{beside() + "/products"});

  // Packages that a user may change, beside a bundle of root's.
  ASSERT_EQ(::chown((beside() + "/packages").c_str(), 65534, 65534), 0);
  productFolders().clear();
  CallbackCapture capture;
  ASSERT_TRUE(preInitialize({"--pipename=p"}));
  EXPECT_EQ(context_->configXml.getSapCode(), "KQRT");
  EXPECT_EQ(context_->installerMode, kInstallerModeNormal);
  EXPECT_TRUE(productFolders().empty());
  EXPECT_TRUE(capture.contains("can be changed by another user; not installing them as root"));

  ASSERT_EQ(::chown(beside().c_str(), 65534, 65534), 0);  // the folder around the bundle is a user's
  productFolders().clear();
  ASSERT_TRUE(preInitialize({"--pipename=p"}));
  EXPECT_EQ(context_->installerMode, kInstallerModeNormal);
  EXPECT_EQ(context_->configXml.getSapCode(), "");
  EXPECT_TRUE(productFolders().empty());

  // The seam's word that the process is not root changes nothing in one that is.
  compat::Settings::instance().setRootOverride(false);
  productFolders().clear();
  ASSERT_TRUE(preInitialize({}));
  EXPECT_EQ(context_->installerMode, kInstallerModeNormal);
  EXPECT_EQ(context_->configXml.getSapCode(), "");
  EXPECT_TRUE(productFolders().empty());

  // An ordinary user's parent (a real process of uid 65534) uses what that user could change
  // anyway.
  EXPECT_TRUE(compat::test::asOtherUser([&] {
    compat::Settings::instance().setRootOverride(std::nullopt);
    return app::usableAsRoot(beside() + "/packages") && app::usableAsRootThroughout(beside() + "/packages/x");
  }));
}

// Every root process, not only the elevated child, loads the installed version-check library
// and installs packages only from where root alone can change them; an ordinary user (65534)
// owns the family's Core folder and the packages beside the bundle here. Whether the process is
// root is its own answer, so the rule holds with no context published too.
TEST_F(PreInitializeTest, RootProcessesTakeNothingFromAPlaceAnotherUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a folder away";
  setBundleConfig({{"sapCode", "KQRT"}});
  const std::string core = folderPath(folder_type::kDidizIvorediRedira) + "/Core";
  std::filesystem::create_directories(core);
  std::filesystem::copy_file(fakeQirPath(), core + "/OrvixQIR.dylib");
  ASSERT_EQ(::chown(core.c_str(), 65534, 65534), 0);
  const std::string calls = scratch_.sub("calls");
  writeText(control_, "installed_version=5.1.0\ncalls_log=" + calls + "\n");
  layOutEsd(beside());
  ASSERT_EQ(::chown((beside() + "/packages").c_str(), 65534, 65534), 0);

  struct Role {
    const char* name;
    std::vector<std::string> options;
  };
  const Role roles[] = {{"silent job", {"--mode=silent"}}, {"root parent", {}}, {"elevated child", {"--pipename=p"}}};
  compat::Settings::instance().setRootOverride(true);
  for (const Role& role : roles) {
    productFolders().clear();
    ASSERT_TRUE(preInitialize(role.options)) << role.name;
    EXPECT_TRUE(vod()->installedVersion.empty()) << role.name;
    EXPECT_EQ(context_->installerMode, kInstallerModeNormal) << role.name;
    EXPECT_FALSE(FileUtils::fileExists(calls)) << role.name << ": the user's library was loaded as root";
  }
  destroyContext();
  EXPECT_FALSE(app::usableAsRoot(core + "/OrvixQIR.dylib"));

  // Root whatever the seam says: the user's library is not loaded either.
  compat::Settings::instance().setRootOverride(false);
  EXPECT_FALSE(app::usableAsRoot(core + "/OrvixQIR.dylib"));
  productFolders().clear();
  ASSERT_TRUE(preInitialize({}));
  EXPECT_TRUE(vod()->installedVersion.empty());
  EXPECT_EQ(context_->installerMode, kInstallerModeNormal);
  EXPECT_FALSE(FileUtils::fileExists(calls));

  // The same layout serves an ordinary user's parent (a real process of uid 65534).
  EXPECT_TRUE(compat::test::asOtherUser([&] {
    compat::Settings::instance().setRootOverride(std::nullopt);
    return app::usableAsRoot(core + "/OrvixQIR.dylib") && app::usableAsRootThroughout(beside() + "/packages");
  }));
}

// A root run with no packages beside its bundle says that there are none, not that they are
// another user's; a silent one says it on its error output too. Only a folder that is there is
// judged by who can change it.
TEST_F(PreInitializeTest, ARootRunWithoutPackagesSaysThereAreNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root judges who can change the packages";
  setBundleConfig({{"sapCode", "KQRT"}});
  writeText(beside() + "/resources/OrvixQIR.dylib", "");
  compat::Settings::instance().setRootOverride(true);
  const std::string none = "There are no packages beside " + beside();
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "windowed");
    CallbackCapture capture;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(preInitialize(silent ? std::vector<std::string>{"--mode=silent"} : std::vector<std::string>{}));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(context_->installerMode, kInstallerModeNormal);
    EXPECT_TRUE(capture.contains(none));
    CapturedLine said_; EXPECT_FALSE(capture.contains("can be changed by another user", 0, &said_)) << said_.message;
    EXPECT_EQ(said.find(none) != std::string::npos, silent) << said;
    EXPECT_EQ(said.find("can be changed by another user"), std::string::npos) << said;
  }
}

TEST_F(PreInitializeTest, RootTouchesCapsDb) {
  const std::string caps = folderPath(folder_type::kOrvixLocal) + "/caps/caps.db";
  ASSERT_TRUE(preInitialize({}));
  EXPECT_FALSE(FileUtils::fileExists(caps));

  compat::Settings::instance().setRootOverride(true);
  ASSERT_TRUE(preInitialize({}));
  ASSERT_TRUE(FileUtils::fileExists(caps));
  EXPECT_EQ(std::filesystem::file_size(caps), 0u);
  const timeval old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(caps.c_str(), old), 0);
  ASSERT_TRUE(preInitialize({}));
  struct stat st {};
  ::stat(caps.c_str(), &st);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
}

// Root sets the times of caps.db only on its own file reached without a link: a link there or a
// file of another user's keeps its times.
TEST_F(PreInitializeTest, RootTouchesOnlyItsOwnCapsDb) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  compat::Settings::instance().setRootOverride(true);
  const std::string folder = folderPath(folder_type::kOrvixLocal) + "/caps";
  std::filesystem::create_directories(folder);
  const std::string caps = folder + "/caps.db";
  const std::string elsewhere = scratch_.sub("elsewhere.db");
  writeText(elsewhere, "");
  struct Case {
    const char* name;
    std::function<bool()> plant;
    std::string watched;  // what must keep its times
  } cases[] = {
      {"a link", [&] { return ::symlink(elsewhere.c_str(), caps.c_str()) == 0; }, elsewhere},
      {"another user's file",
       [&] {
         writeText(caps, "");
         return ::chown(caps.c_str(), compat::test::kOtherUid, compat::test::kOtherGid) == 0;
       },
       caps},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(caps);
    ASSERT_TRUE(c.plant()) << c.name;
    const timeval old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimes(c.watched.c_str(), old), 0) << c.name;
    ASSERT_TRUE(preInitialize({})) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(c.watched.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mtim.tv_sec, 1000) << c.name;
  }
}

TEST(FakeQirTest, TheStartEntryReportsTheScriptedProgressAndStatus) {
  ScratchDir scratch;
  const std::string control = scratch.write("control", "start_status=215\nprogress=1,4:50,5:60:212:1:7\ncalls_log=" +
                                                           scratch.sub("calls") + "\n");
  ::setenv("FAKE_QIR_CONTROL", control.c_str(), 1);
  QirLibrary library;
  ASSERT_TRUE(library.load(fakeQirPath()));
  EXPECT_TRUE(library.hasVersionQuery());
  ASSERT_TRUE(library.hasStartEntry());
  static std::vector<QirProgressInfo> seen;
  seen.clear();
  QirStartParams params{1, [](QirProgressInfo* info) -> int32_t {
                          seen.push_back(*info);
                          if (info->errorCode == 212) info->proxyUserName = "user";
                          return info->errorCode == 212 ? kQirAnswerRetry : kQirAnswerContinue;
                        },
                        "<application/>", "proxy", "secret"};
  void* slot = reinterpret_cast<void*>(1);
  EXPECT_EQ(library.startWorkflow(&params, &slot), kQirStatusCancelled);
  EXPECT_EQ(slot, nullptr);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].kind, kQirProgress);
  EXPECT_FLOAT_EQ(seen[1].progress, 50.0f);
  EXPECT_EQ(seen[2].kind, kQirInstallStarted);
  EXPECT_EQ(seen[2].errorCode, 212);
  EXPECT_EQ(seen[2].retryable, 1);
  EXPECT_EQ(seen[2].subErrorCode, 7);
  char* result = nullptr;
  library.getInstallStatus(&result);
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result, "<install_result/>");
  library.freeString(&result);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(readText(scratch.sub("calls")),
            "startWorkflow mode=1 data=(null) proxyUser=proxy xml=<application/>\n"
            "callback kind=1 answer=0 proxyUser=(null)\ncallback kind=4 answer=0 proxyUser=(null)\n"
            "callback kind=5 answer=5 proxyUser=user\ngetInstallStatus\nfreeString\n");
  ::unsetenv("FAKE_QIR_CONTROL");
}

}  // namespace
