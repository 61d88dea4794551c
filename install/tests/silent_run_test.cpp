// A silent run from the application-information state to its end with this component's asset
// downloader, the real download manager and the local web services: applications.xml from the
// package service, the signed package-installation library by its manifest from the CDN, then
// the installation through the library stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/config/service_hosts.h"
#include "app/tests/install_test_support.h"
#include "app/workflow/workflow_state.h"
#include "compat/platform/clock.h"
#include "compat/platform/tests/planted_links.h"
#include "download/tests/pdm_test_support.h"
#include "foundation/process/spawn.h"
#include "install/assets/asset_downloader.h"
#include "tools/codesign/tests/test_pki.h"
#include "tools/services/services_process.h"

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relative) { return std::string(std::getenv("TEST_BINARY_DIR")) + "/" + relative; }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The regular files below folder (links are not followed) whose content holds text.
std::vector<std::string> filesHolding(const fs::path& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (fs::is_regular_file(it->symlink_status()) && readAll(it->path()).find(text) != std::string::npos)
      found.push_back(it->path());
  }
  return found;
}

std::set<fs::path> entriesOf(const fs::path& folder) {
  std::set<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.insert(it->path());
  return entries;
}

class SilentRunTest : public insttest::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    // This component's asset downloader in place of the fixture's scripted one.
    app::collaboratorFactories().assetDownloader = [] {
      return std::unique_ptr<::AssetDownloader>(new install::AssetDownloader());
    };
    compat::Settings::instance().setRootOverride(true);
    ctx_->isAdmin = true;
    ctx_->silentMode = true;
    const std::string keys = scratch_.sub("keys");
    const std::string tools = scratch_.sub("tools");
    fs::create_directories(keys);
    fs::create_directories(tools);
    pki_ = test_pki::makePki(keys, kQirSignerIdentity, "Demo Other Company");
    fs::copy_file(built("tools/bin/codesign"), tools + "/codesign");
    fs::copy_file(pki_.caPem, tools + "/codesign-ca.pem");
    compat::Settings::instance().setToolsDir(tools);
  }

  // The library stand-in signed by the maker, as the bootstrapper package below cdn/lubosk: a
  // ZIP of a package folder holding the library, its signature and the package file.
  void publishLibrary(const std::string& fixtures, const std::string& cdn) {
    const std::string work = scratch_.sub("work");
    fs::create_directories(work);
    const std::string library = work + "/OrvixQIR.dylib";
    fs::copy_file(built("tools/lib/OrvixQIR.dylib"), library);
    std::string out;
    int status = -1;
    ASSERT_TRUE(zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, test_pki::signCommand(built("tools/bin/codesign"), pki_.maker, library), out,
                                       status));
    ASSERT_EQ(status, 0) << out;
    const std::string package = fixtures + "/cdn/lubosk";
    fs::create_directories(package);
    pdm_test::writeZip(package + "/package.zip", {{"pkg/", "", 040755},
                                                  {"pkg/core.qirx", "package"},
                                                  {"pkg/OrvixQIR.dylib", readAll(library), 0100755},
                                                  {"pkg/OrvixQIR.dylib.p7s", readAll(library + ".p7s")}});
    pdm_test::validationFor(package + "/package.zip", package + "/v.xml", 65536);
    std::ofstream(package + "/manifest.xml")
        << "<manifest><version>1.0</version><asset_list><asset><asset_type>ZIP</asset_type><validation_data>" << cdn
        << "/lubosk/v.xml</validation_data><asset_rel_path>package.zip</asset_rel_path><sequence_no>1</sequence_no>"
        << "<asset_size>" << fs::file_size(package + "/package.zip") << "</asset_size><actions><action><name>"
        << "extract</name><type>0</type><sequence_no>1</sequence_no></action></actions></asset></asset_list>"
        << "</manifest>";
    std::ofstream(fixtures + "/applications.xml")
        << "<applications><cdn><secure>" << cdn << "</secure></cdn>"
        << "<application><name>LUBOSK</name><packageSets><packageSet><packages><package><assetSize>10</assetSize>"
        << "<version>3.1.0</version><manifestUrl>/lubosk/manifest.xml</manifestUrl></package></packages>"
        << "</packageSet></packageSets></application><application><name>Lumora</name><version>6.4.0</version>"
        << "<platform>osx10</platform><packageSets><packageSet><packages><package><assetSize>100</assetSize>"
        << "<version>6.4.0</version><manifestUrl>/app/m.xml</manifestUrl></package></packages></packageSet>"
        << "</packageSets></application></applications>";
  }

  void TearDown() override {
    compat::setClock(nullptr);
    InstallTest::TearDown();
  }

  // Serves the feeds and the signed library, runs the silent installation from the download of
  // the applications' list to its end and expects it installed.
  void runAndExpectAnInstallation();
  // An address of the services as the run is given it: with userInfo_ when one is set.
  std::string given(const std::string& url) const {
    if (userInfo_.empty()) return url;
    const size_t authority = url.find("://") + 3;
    return url.substr(0, authority) + userInfo_ + "@" + url.substr(authority);
  }

  std::string userInfo_;
  std::string printed_;  // the run's standard output
  test_pki::Pki pki_;
  compat::FakeClock clock_;
};

TEST_F(SilentRunTest, DownloadsFromTheServicesAndInstallsToTheEnd) { runAndExpectAnInstallation(); }

// Every address the run is given carries a user name and password (the services' base and the
// CDN the package service names): the run downloads and installs, and no file it leaves below
// the home, the machine's root or the temporary folder, no log line and nothing it prints
// holds the password. Failures name files, never the password.
TEST_F(SilentRunTest, APasswordInTheServicesAddressesIsInNoFileTheRunLeaves) {
  const std::string password = "pw-" + fs::path(scratch_.path()).filename().string() + "-Kq7";
  userInfo_ = "operator:" + password;
  const std::set<fs::path> tmpBefore = entriesOf("/tmp");
  testing::internal::CaptureStderr();
  runAndExpectAnInstallation();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(password), std::string::npos) << "the standard error holds the password";
  EXPECT_EQ(printed_.find(password), std::string::npos) << "the standard output holds the password";
  EXPECT_FALSE(recorder_.find(password)) << "a log line holds the password";
  // The run ends as the process does: its context goes, with what it removes at its end.
  destroyContext();
  // The temporary folder is the machine's: only what appeared there during the run is the run's.
  std::vector<std::string> holding;
  for (const fs::path& place : {fs::path(home_), fs::path(root_)})
    for (const std::string& file : filesHolding(place, password)) holding.push_back(file);
  for (const fs::path& entry : entriesOf("/tmp"))
    if (!tmpBefore.count(entry))
      for (const std::string& file : filesHolding(entry, password)) holding.push_back(file);
  // The run's log files, the installer's and the download engine's, are among the files looked at.
  EXPECT_TRUE(fs::exists(logFilePath()));
  EXPECT_FALSE(filesHolding(home_, "The file to be downloaded is").empty());
  EXPECT_TRUE(holding.empty()) << "files holding the password: " << testing::PrintToString(holding);
}

// The administrator's silent installation as root while an ordinary user (uid 65534) sits at the
// console, who made their Application Support a link to the machine's before the installer
// started: the installation ends as usual and root makes or hands over nothing outside the
// user's home.
class SilentRunWithLinkedSupportTest : public SilentRunTest {
 protected:
  void prepareMachine() override {
    if (::geteuid() != 0) return;
    // A failed look-up of the user's folder once gave its bare suffix, made from "/".
    realRootHadOne_ = fs::exists("/Orvix");
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    fs::create_directories(machineSupport());
    rootOnly_.emplace(scratch_.sub("root-only"));
    ASSERT_TRUE(rootOnly_->ok());
    const std::string home = scratch_.sub("console-home");
    fs::create_directories(home);
    ASSERT_TRUE(compat::test::makeOtherUsersHome(home));
    ASSERT_TRUE(compat::test::asOtherUser([&] { return ::mkdir((home + "/Library").c_str(), 0755) == 0; }));
    ASSERT_TRUE(compat::test::plantLink(linkTarget(), home + "/Library/Application Support"));
  }
  virtual std::string linkTarget() const { return machineSupport(); }
  std::string machineSupport() const { return root_ + "/Library/Application Support"; }

  void runAndExpectNothingOutsideTheHome() {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    runAndExpectAnInstallation();
    std::vector<std::string> theUsers;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      struct stat st{};
      if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == compat::test::kOtherUid)
        theUsers.push_back(entry.path());
    }
    EXPECT_TRUE(theUsers.empty()) << theUsers.front();
    EXPECT_FALSE(fs::exists(machineSupport() + "/Orvix/ZUVU"));
    EXPECT_TRUE(rootOnly_->untouched());
    if (!realRootHadOne_) {
      EXPECT_FALSE(fs::exists("/Orvix")) << "made at the machine's real root";
    }
  }

  std::optional<compat::test::RootOnlyPlace> rootOnly_;
  bool realRootHadOne_ = true;
};

// The same with the link at a root-only folder.
class SilentRunWithSupportLinkedToRootOnlyTest : public SilentRunWithLinkedSupportTest {
 protected:
  std::string linkTarget() const override { return rootOnly_->folder(); }
};

TEST_F(SilentRunWithLinkedSupportTest, RootMakesNothingOutsideTheUsersHome) { runAndExpectNothingOutsideTheHome(); }
TEST_F(SilentRunWithSupportLinkedToRootOnlyTest, RootMakesNothingOutsideTheUsersHome) {
  runAndExpectNothingOutsideTheHome();
}

void SilentRunTest::runAndExpectAnInstallation() {
  const std::string fixtures = scratch_.sub("fixtures");
  fs::copy(services_test::ServicesProcess::committedFixtures(), fixtures, fs::copy_options::recursive);
  services_test::ServicesProcess services;
  ASSERT_TRUE(services.start(fixtures));
  auto& hosts = app::ServiceHosts::instance();
  hosts.setBaseUrl(app::ServiceClass::Production, true, given(services.url()));
  hosts.setBaseUrl(app::ServiceClass::Production, false, given(services.url()));
  publishLibrary(fixtures, given(services.url()) + "/cdn");
  const std::string control = scratch_.write("qir-control", "progress=1,2,5:0,4:100\n");
  ::setenv("FAKE_QIR_CONTROL", control.c_str(), 1);
  placeTheApplication();

  wm_->setCurrentState(DOWNLOAD_OLU_APPLICATION_XML);
  testing::internal::CaptureStdout();
  // The downloads run in real time; the installation's waits need not.
  runToTheEnd([this] { compat::setClock(&clock_); });
  const std::string out = testing::internal::GetCapturedStdout();
  printed_ = out;
  ::unsetenv("FAKE_QIR_CONTROL");
  EXPECT_NE(out.find("Progress of PDM is 100\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Installation successful.\n"), std::string::npos) << out;
  EXPECT_EQ(wm_->getWorkflowData().errorCode, 0);
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
  EXPECT_TRUE(recorder_.find("Successfully downloaded application xml at path"));
  EXPECT_TRUE(recorder_.find("PDM completed with error in downloading QIR with error 0"));
  EXPECT_TRUE(recorder_.find("QIR validation successful"));
  EXPECT_TRUE(hasAnalytics("LUI Install", "install", "end"));
}

}  // namespace
