// The asset downloader with the real download manager against the local web services program:
// the application-information XML from the package service and a package by its manifest URL
// from the CDN folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/config/service_hosts.h"
#include "download/tests/pdm_test_support.h"
#include "install/assets/asset_downloader.h"
#include "install/tests/install_test_support.h"
#include "tools/services/services_process.h"

namespace {

namespace fs = std::filesystem;
using install::AssetDownloader;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AssetDownloaderServicesTest : public installtest::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    fixtures_ = scratch_.sub("fixtures");
    fs::create_directories(fixtures_ + "/cdn");
  }

  // Starts the services on the fixtures and points the package service and CDN at them.
  void startServices() {
    ASSERT_TRUE(services_.start(fixtures_));
    auto& hosts = app::ServiceHosts::instance();
    hosts.setBaseUrl(app::ServiceClass::Production, true, services_.url());
    hosts.setBaseUrl(app::ServiceClass::Production, false, services_.url());
  }

  // A ZIP package below cdn/<name> holding one file, unpacked into the operation's folder: the
  // asset, its validation data and the manifest.
  std::string publish(const std::string& name, const std::string& file, const std::string& content) {
    const std::string folder = fixtures_ + "/cdn/" + name;
    fs::create_directories(folder);
    pdm_test::writeZip(folder + "/package.zip", {{file, content}});
    pdm_test::validationFor(folder + "/package.zip", folder + "/v.xml", 65536);
    const std::string base = services_.url() + "/cdn/" + name;
    std::ofstream(folder + "/manifest.xml")
        << "<manifest><version>1.0</version><asset_list><asset><asset_type>ZIP</asset_type><validation_data>" << base
        << "/v.xml</validation_data><asset_rel_path>package.zip</asset_rel_path><sequence_no>1</sequence_no>"
        << "<asset_size>" << fs::file_size(folder + "/package.zip") << "</asset_size><actions><action><name>extract"
        << "</name><type>0</type><sequence_no>1</sequence_no></action></actions></asset></asset_list></manifest>";
    return base + "/manifest.xml";
  }

  std::string fixtures_;
  services_test::ServicesProcess services_;
};

TEST_F(AssetDownloaderServicesTest, ApplicationsXmlAndAPackageByItsManifest) {
  const std::string applications =
      "<applications><application><name>LUBOSK</name><version>3.1.0</version></application></applications>";
  std::ofstream(fixtures_ + "/applications.xml") << applications;
  startServices();
  std::string payload(200000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) ^ (i >> 7));
  const std::string manifest = publish("lib", "OrvixQIR.dylib", payload);

  AssetDownloader downloader;
  std::string path;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(downloader.downloadApplicationsXml(path));
  EXPECT_EQ(path, ctx_->getTempExtractionPath() + "/applications.xml");
  EXPECT_EQ(readAll(path), applications);

  const std::string folder = ctx_->getTempExtractionPath() + "/LUBOSK";
  fs::create_directories(folder);
  EXPECT_TRUE(downloader.downloadAsset(manifest, folder, false));
  const std::string progress = testing::internal::GetCapturedStdout();
  EXPECT_NE(progress.find("Progress of PDM is 100\n"), std::string::npos) << progress;
  EXPECT_EQ(workflowError(), 0);
  EXPECT_TRUE(recorder_.contains("PDM completed with error in downloading QIR with error 0", zuvu::LOG_LEVEL_INFO));

  EXPECT_TRUE(readAll(folder + "/OrvixQIR.dylib") == payload);
}

TEST_F(AssetDownloaderServicesTest, MissingFilesBecomeInstallerErrors) {
  startServices();
  ctx_->silentMode = true;
  AssetDownloader downloader;
  std::string path;
  // No applications.xml fixture: the package service answers 404, and nothing is retried.
  EXPECT_FALSE(downloader.downloadApplicationsXml(path));
  // The download engine decides which download error a refused request is.
  EXPECT_GE(workflowError(), 201);
  EXPECT_LE(workflowError(), 214);
  EXPECT_FALSE(fs::exists(path));

  // A package whose manifest is missing fails.
  ctx_->workflowManager->setWorkflowError(0, false);
  EXPECT_FALSE(downloader.downloadAsset(services_.url() + "/cdn/none/manifest.xml",
                                        ctx_->getTempExtractionPath() + "/none", false));
  EXPECT_GE(workflowError(), 201);
  EXPECT_LE(workflowError(), 214);
}

}  // namespace
