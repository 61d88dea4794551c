// The log collector workflow end to end: the stand-in tool, signed by the maker at run time,
// packed as a ZIP package with its manifest and validation data below the local services'
// CDN folder, downloaded by the installer's asset downloader through the real download manager,
// checked, configured and run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/config/service_hosts.h"
#include "app/features/features_data.h"
#include "download/tests/pdm_test_support.h"
#include "install/assets/asset_downloader.h"
#include "telemetry/lct_workflow_handler.h"
#include "telemetry/tests/lct_test_support.h"
#include "tools/services/services_process.h"

namespace {

namespace fs = std::filesystem;
using lcttest::built;
using lcttest::readAll;

class LctServicesTest : public lcttest::LctFixture {
 protected:
  void SetUp() override {
    LctFixture::SetUp();
    app::collaboratorFactories().assetDownloader = [] {
      return std::unique_ptr<::AssetDownloader>(new install::AssetDownloader());
    };
  }

  // The tool's bundle, signed by the maker, as the package below cdn/lct; its manifest URL.
  std::string publishTool(const std::string& fixtures, const std::string& cdn) {
    const std::string work = scratch_.sub("work");
    fs::create_directories(work);
    const std::string tool = work + "/tool";
    fs::copy_file(built("tools/bin/Zaz Erizodada ruve"), tool);
    EXPECT_TRUE(lcttest::sign(tool, pki_.maker));
    const std::string macos = "Zaz Erizodada ruve.app/Contents/MacOS/";
    const std::string package = fixtures + "/cdn/lct";
    fs::create_directories(package);
    pdm_test::writeZip(package + "/package.zip", {{"Zaz Erizodada ruve.app/", "", 040755},
                                                  {"Zaz Erizodada ruve.app/Contents/", "", 040755},
                                                  {macos, "", 040755},
                                                  {macos + "Zaz Erizodada ruve", readAll(tool), 0100755},
                                                  {macos + "Zaz Erizodada ruve.p7s", readAll(tool + ".p7s")}});
    pdm_test::validationFor(package + "/package.zip", package + "/v.xml", 65536);
    std::ofstream(package + "/manifest.xml")
        << "<manifest><version>1.0</version><asset_list><asset><asset_type>ZIP</asset_type><validation_data>" << cdn
        << "/lct/v.xml</validation_data><asset_rel_path>package.zip</asset_rel_path><sequence_no>1</sequence_no>"
        << "<asset_size>" << fs::file_size(package + "/package.zip") << "</asset_size><actions><action><name>"
        << "extract</name><type>0</type><sequence_no>1</sequence_no></action></actions></asset></asset_list>"
        << "</manifest>";
    return cdn + "/lct/manifest.xml";
  }
};

TEST_F(LctServicesTest, ToolServedAsAPackageIsDownloadedCheckedAndRun) {
  const std::string fixtures = scratch_.sub("fixtures");
  // The services serve the CDN folder when it exists at their start.
  fs::create_directories(fixtures + "/cdn");
  services_test::ServicesProcess services;
  ASSERT_TRUE(services.start(fixtures));
  auto& hosts = app::ServiceHosts::instance();
  hosts.setBaseUrl(app::ServiceClass::Production, true, services.url());
  hosts.setBaseUrl(app::ServiceClass::Production, false, services.url());
  ctx_->featuresData->lctManifestUrl = publishTool(fixtures, services.url() + "/cdn");

  telemetry::LctWorkflowHandler handler;
  testing::internal::CaptureStdout();
  handler.startLctWorkflow("716");
  handler.joinWorker();
  testing::internal::GetCapturedStdout();

  ASSERT_EQ(script_.events.size(), 1u);
  const statetest::Event& event = script_.events[0];
  const auto sub = event.fields.find("lui.sub_error_code");
  EXPECT_EQ(event.type, "success") << (sub == event.fields.end() ? "" : sub->second);
  EXPECT_EQ(event.value.rfind("OrvixLogs_", 0), 0u) << event.value;
  EXPECT_EQ(event.fields.at("event.error_code"), "716");
}

}  // namespace
