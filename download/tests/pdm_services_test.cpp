// Packages served from the CDN folder of the local web services program: each package's
// manifest, validation data and asset are downloaded, validated and its actions run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "compat/platform/settings.h"
#include "download/pdm/pdm_facade.h"
#include "download/pdm/pdm_instance.h"
#include "download/tests/pdm_test_support.h"
#include "foundation/tests/support/scratch_dir.h"
#include "tools/services/services_process.h"

namespace fs = std::filesystem;
using namespace orvix::PackageDownloadManager;

namespace {

using services_test::ServicesProcess;

std::string buildDir() {
  const char* dir = std::getenv("TEST_BINARY_DIR");
  return dir ? dir : ".";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Package {
  std::string type;      // the asset type of the manifest
  std::string file;      // the asset's file name
  std::string actions;   // the manifest's actions element
};

class PdmServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::Settings::instance().setSystemRoot(root.path());
    compat::Settings::instance().setHomeRoot(root.sub("home"));
    compat::Settings::instance().setToolsDir(buildDir() + "/tools/bin");
  }
  void TearDown() override { compat::Settings::instance().reset(); }

  // Puts the asset, its validation data and a manifest into the CDN folder below pkg/<name>.
  void publish(const std::string& cdn, const std::string& name, const Package& package,
               const std::string& assetPath) {
    const std::string folder = fixtures.sub("cdn/pkg/" + name);
    fs::create_directories(folder);
    fs::copy_file(assetPath, folder + "/" + package.file);
    pdm_test::validationFor(assetPath, folder + "/v.xml", 65536);
    std::ofstream(folder + "/manifest.xml")
        << "<manifest><version>1.0</version><asset_list><asset><asset_type>" << package.type
        << "</asset_type><validation_data>" << cdn << "/pkg/" << name
        << "/v.xml</validation_data><asset_rel_path>" << package.file
        << "</asset_rel_path><sequence_no>1</sequence_no><asset_size>" << fs::file_size(assetPath)
        << "</asset_size>" << package.actions << "</asset></asset_list></manifest>";
  }

  // Runs a type 0 operation on the published package into the destination; its end state.
  int32_t install(const std::string& cdn, const std::string& name, const std::string& destination) {
    PdmInstance* handle = nullptr;
    createPdmInstance(&handle);
    PdmInitBlock block;
    block.params.operationType = 0;
    block.params.initiatorUrl = cdn + "/pkg/" + name + "/manifest.xml";
    block.params.operationLocation = destination;
    EXPECT_EQ(initPdmInstance(&handle, &block), 0);
    EXPECT_EQ(runPdmInstance(&handle), 0);
    PdmStatus status;
    EXPECT_TRUE(pdm_test::waitUntil([&] {
      getPdmStatus(&handle, &status);
      return status.state == 2 || status.state == 4 || status.state == 32;
    }));
    downloaded = readAll(handle->filePath);
    destroyPdmInstance(&handle);
    return status.state;
  }

  std::string downloaded;  // the asset file of the last operation
  ScratchDir root;
  ScratchDir fixtures;
  ScratchDir work;
};

TEST_F(PdmServicesTest, ZipDmgAndBinaryPackagesFromTheCdn) {
  const std::string extract =
      "<actions><action><name>extract</name><type>0</type><sequence_no>1</sequence_no></action></actions>";
  fs::create_directories(fixtures.sub("cdn"));
  ServicesProcess services;
  ASSERT_TRUE(services.start(fixtures.path()));
  const std::string cdn = services.url() + "/cdn";
  // A ZIP of several segments.
  std::string big(150000, '\0');
  uint32_t x = 88675123u;
  for (char& c : big) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  pdm_test::writeZip(work.sub("a.zip"), {{"lib/", "", 040755}, {"lib/big.bin", big}, {"readme.txt", "zip"}});
  publish(cdn, "zip", {"ZIP", "a.zip", extract}, work.sub("a.zip"));
  // A disk image made by the disk-image tool.
  work.write("dmgsrc/Payload/info.txt", "from the image");
  int exitStatus = -1;
  ASSERT_TRUE(zuvu::proc::spawnAndWait(zuvu::proc::RunAs::kRoot, 
      {buildDir() + "/tools/bin/hdiutil", "create", "-srcfolder", work.sub("dmgsrc"), work.sub("b.dmg")}, exitStatus));
  ASSERT_EQ(exitStatus, 0);
  publish(cdn, "dmg", {"DMG", "b.dmg", extract}, work.sub("b.dmg"));
  // A plain file, only downloaded and validated.
  work.write("c.bin", std::string(70000, 'c'));
  publish(cdn, "bin", {"BINARY", "c.bin", ""}, work.sub("c.bin"));

  EXPECT_EQ(install(cdn, "zip", work.sub("out/zip")), 32);
  EXPECT_EQ(readAll(work.sub("out/zip/readme.txt")), "zip");
  EXPECT_TRUE(readAll(work.sub("out/zip/lib/big.bin")) == big);

  EXPECT_EQ(install(cdn, "dmg", work.sub("out/dmg")), 32);
  EXPECT_EQ(readAll(work.sub("out/dmg/Payload/info.txt")), "from the image");

  EXPECT_EQ(install(cdn, "bin", work.sub("out/bin")), 32);
  EXPECT_TRUE(downloaded == readAll(work.sub("c.bin")));
}

}  // namespace
