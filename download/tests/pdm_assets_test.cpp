/*
 * Tests of the package manager's records, asset factory and asset actions. They cover default
 * parameters and status, how engine error types map to manager codes, which asset XML the factory
 * accepts and which URLs it picks, CDN URL rewriting, action order, zip extraction, repeated copy
 * failure and the user-agent prefix. assetXml and extractAction build the XML the factory parses.
 * A created asset is then given source and destination paths before its actions run.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "compat/platform/clock.h"
#include "download/pdm/assets/action_base.h"
#include "download/pdm/assets/asset_base.h"
#include "download/pdm/assets/asset_factory.h"
#include "download/pdm/assets/copy_assets.h"
#include "download/pdm/assets/dmg_asset.h"
#include "download/pdm/assets/zip_asset.h"
#include "download/pdm/pdm_instance.h"
#include "download/pdm/pdm_records.h"
#include "download/tests/pdm_test_support.h"
#include "foundation/tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace orvix::PackageDownloadManager;

namespace {

// Wraps the type and extra elements with sequence 1 and size 10, which the factory requires;
// actions come last.
std::string assetXml(const std::string& type, const std::string& extra, const std::string& actions = "") {
  return "<asset><asset_type>" + type + "</asset_type>" + extra +
         "<sequence_no>1</sequence_no><asset_size>10</asset_size>" + actions + "</asset>";
}

// An extract action with a single key/value data item and the given sequence number.
std::string extractAction(int sequence) {
  return "<action><name>extract</name><type>x</type><sequence_no>" + std::to_string(sequence) +
         "</sequence_no><action_data><data key=\"k\" value=\"v\"/></action_data></action>";
}

}  // namespace

TEST(PdmRecordsTest, DefaultsAreThoseOfAFreshOperation) {
  PdmInitParams params;
  EXPECT_EQ(params.operationType, 1);
  EXPECT_TRUE(params.initiatorUrl.empty() && params.operationLocation.empty() && params.targetFileName.empty());
  EXPECT_EQ(params.extractionMode, -1);
  EXPECT_TRUE(params.validateSignature);
  EXPECT_FALSE(params.addUserAgentHeader);
  EXPECT_EQ(params.intercept, nullptr);
  EXPECT_EQ(params.expectedFileSize, 0u);
  PdmInstance instance;
  const PdmStatus status = instance.statusCopy();
  EXPECT_EQ(status.progressPercent, -1);
  EXPECT_EQ(status.assetSize, 0u);
  EXPECT_EQ(status.state, 8);
  EXPECT_EQ(status.extractedBytes, 0u);
  const PdmErrorInfo error = instance.errorCopy();
  EXPECT_EQ(error.errorCode, 0);
  EXPECT_TRUE(error.userRetryable);
  EXPECT_TRUE(error.errorCodeChain.empty() && error.failedDownloadUrl.empty());
}

// The table expects -100 to -70 to become -190. -60, -45 and -4 are kept, and -55, -40 and 0
// become -210.
TEST(PdmRecordsTest, EngineErrorTypesFoldIntoTheManagersCodes) {
  const std::pair<int32_t, int32_t> cases[] = {{-100, -190}, {-90, -190}, {-80, -190}, {-70, -190}, {-60, -60},
                                               {-45, -45},   {-4, -4},     {-55, -210},  {-40, -210}, {0, -210}};
  for (const auto& [engine, expected] : cases) EXPECT_EQ(PdmInstance::mapEngineError(engine), expected) << engine;
}

// Only the exact upper-case types are accepted: "zip" is refused. BINARY yields an asset that is
// not compressed.
TEST(PdmAssetTest, FactoryMakesExactlyTheThreeTypes) {
  AssetFactory factory;
  const std::string url = "<asset_rel_path>a.zip</asset_rel_path><validation_data>http://h/v.xml</validation_data>";
  EXPECT_NE(dynamic_cast<ZIPAsset*>(factory.createAsset(assetXml("ZIP", url), "").get()), nullptr);
  EXPECT_NE(dynamic_cast<DMGAsset*>(factory.createAsset(assetXml("DMG", url), "").get()), nullptr);
  auto binary = factory.createAsset(assetXml("BINARY", url), "");
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(dynamic_cast<CompressedAssetBase*>(binary.get()), nullptr);
  EXPECT_EQ(factory.createAsset(assetXml("zip", url), ""), nullptr);
  EXPECT_EQ(factory.createAsset("not xml", ""), nullptr);
}

// The table expects the following. A relative validation URL, prefixed with "pre/", beats
// validation_urls. Within those, type2 beats type1, and type1 beats validation_data, which is used
// alone as the last choice. asset_rel_path, prefixed, beats asset_path.
TEST(PdmAssetTest, UrlsFollowTheirPrecedence) {
  struct Case {
    std::string extra;
    std::string validation;
    std::string asset;
  };
  const Case cases[] = {
      {"<validation_data_rel_url>v.xml</validation_data_rel_url><validation_urls><type2>http://t2</type2>"
       "</validation_urls><asset_rel_path>a.zip</asset_rel_path>",
       "pre/v.xml", "pre/a.zip"},
      {"<validation_urls><type1>http://t1</type1><type2>http://t2</type2></validation_urls>"
       "<asset_path>http://x/a.zip</asset_path>",
       "http://t2", "http://x/a.zip"},
      {"<validation_urls><type1>http://t1</type1></validation_urls><validation_data>http://vd</validation_data>"
       "<asset_path>http://x/a.zip</asset_path><asset_rel_path>r.zip</asset_rel_path>",
       "http://t1", "pre/r.zip"},
      {"<validation_data>http://vd</validation_data><asset_path>http://x/a.zip</asset_path>", "http://vd",
       "http://x/a.zip"},
  };
  AssetFactory factory;
  for (const Case& c : cases) {
    auto asset = factory.createAsset(assetXml("BINARY", c.extra), "pre/");
    ASSERT_NE(asset, nullptr) << c.extra;
    EXPECT_EQ(asset->getValidationUrl(), c.validation);
    EXPECT_EQ(asset->getAssetUrl(), c.asset);
    EXPECT_EQ(asset->size(), 10);
  }
}

// The factory refuses an asset with no validation source or no asset path. It also refuses
// sequence 0, a missing size, a negative size down to the int64 minimum, and an unknown action
// name.
TEST(PdmAssetTest, RequiredElementsAndInlineValidation) {
  AssetFactory factory;
  // Inline validation data makes a validation URL unnecessary.
  auto inlineAsset = factory.createAsset(
      assetXml("BINARY", "<validation_data_string>doc</validation_data_string><asset_rel_path>a</asset_rel_path>"), "");
  ASSERT_NE(inlineAsset, nullptr);
  EXPECT_TRUE(inlineAsset->hasValidationString());
  EXPECT_EQ(inlineAsset->getValidationString(), "doc");
  EXPECT_EQ(factory.createAsset(assetXml("BINARY", "<asset_rel_path>a</asset_rel_path>"), ""), nullptr);
  EXPECT_EQ(factory.createAsset(assetXml("BINARY", "<validation_data>v</validation_data>"), ""), nullptr);
  EXPECT_EQ(factory.createAsset("<asset><asset_type>BINARY</asset_type><validation_data>v</validation_data>"
                                "<asset_rel_path>a</asset_rel_path><sequence_no>0</sequence_no>"
                                "<asset_size>5</asset_size></asset>",
                                ""),
            nullptr);
  EXPECT_EQ(factory.createAsset("<asset><asset_type>BINARY</asset_type><validation_data>v</validation_data>"
                                "<asset_rel_path>a</asset_rel_path><sequence_no>3</sequence_no></asset>",
                                ""),
            nullptr);
  // So does a size below 0.
  for (const char* size : {"-1", "-9223372036854775808"}) {
    EXPECT_EQ(factory.createAsset("<asset><asset_type>BINARY</asset_type><validation_data>v</validation_data>"
                                  "<asset_rel_path>a</asset_rel_path><sequence_no>3</sequence_no><asset_size>" +
                                      std::string(size) + "</asset_size></asset>",
                                  ""),
              nullptr)
        << size;
  }
  // An unknown action refuses the asset.
  EXPECT_EQ(factory.createAsset(assetXml("ZIP", "<validation_data>v</validation_data><asset_rel_path>a</asset_rel_path>",
                                         "<actions><action><name>run</name><sequence_no>1</sequence_no></action>"
                                         "</actions>"),
                                ""),
            nullptr);
}

// The table expects the following. Plain http on the first host becomes https with the host
// changed as shown. https URLs are kept. The second host only changes scheme, and other hosts are
// untouched. The hosts are set through a static call, so they stay set for later tests in the
// process.
TEST(PdmAssetTest, CdnUrlsMoveToHttps) {
  AssetBase::setCdnHosts("cdn.example.test", "stage.example.test");
  EXPECT_EQ(AssetBase::rewriteCdnUrl("http://cdn.example.test/p/a.zip"), "https://cdns.example.test/p/a.zip");
  EXPECT_EQ(AssetBase::rewriteCdnUrl("https://cdn.example.test/p/a.zip"), "https://cdn.example.test/p/a.zip");
  EXPECT_EQ(AssetBase::rewriteCdnUrl("http://stage.example.test/a.zip"), "https://stage.example.test/a.zip");
  EXPECT_EQ(AssetBase::rewriteCdnUrl("http://127.0.0.1/a.zip"), "http://127.0.0.1/a.zip");
}

// Both actions are extract, listed with sequence 5 before 2. The run reports the extract type, and
// the zip's file lands in "out". An asset without actions succeeds. A BINARY asset fails the same
// extract action.
TEST(PdmAssetTest, ActionsRunBySequenceAndBinaryCannotBeExtracted) {
  ScratchDir dir;
  pdm_test::writeZip(dir.sub("a.zip"), {{"f.txt", "payload"}});
  AssetFactory factory;
  const std::string urls = "<validation_data>v</validation_data><asset_rel_path>a.zip</asset_rel_path>";
  auto zip = factory.createAsset(assetXml("ZIP", urls, "<actions>" + extractAction(5) + extractAction(2) + "</actions>"), "");
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->actionCount(), 2u);
  zip->setPaths(dir.sub("a.zip"), dir.sub("out"));
  int32_t lastType = 0;
  EXPECT_EQ(zip->executeActions(&lastType), ACTION_DONE);
  EXPECT_EQ(lastType, ACTION_TYPE_EXTRACT);
  EXPECT_TRUE(fs::exists(dir.sub("out/f.txt")));

  auto none = factory.createAsset(assetXml("ZIP", urls), "");
  EXPECT_EQ(none->executeActions(), ACTION_DONE);
  auto binary = factory.createAsset(assetXml("BINARY", urls, "<actions>" + extractAction(1) + "</actions>"), "");
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->executeActions(), ACTION_FAILED);
}

// An entry whose name climbs out of the destination makes the extraction fail, and nothing is
// written beside it.
TEST(PdmAssetTest, ZipAssetRefusesEntriesLeavingTheDestination) {
  ScratchDir dir;
  pdm_test::writeZip(dir.sub("evil.zip"), {{"../escaped.txt", "x"}});
  ZIPAsset asset;
  asset.setPaths(dir.sub("evil.zip"), dir.sub("out"));
  EXPECT_EQ(asset.extract(), ACTION_FAILED);
  EXPECT_FALSE(fs::exists(dir.sub("escaped.txt")));
}

// The fake clock stands in for the platform clock while the copies are attempted.
TEST(PdmAssetTest, CopyThatKeepsFailingIsAFailure) {
  compat::FakeClock fake;
  compat::ScopedClock clock(&fake);
  ScratchDir dir;
  dir.write("src/a.txt", "a");
  EXPECT_TRUE(copyAssets(dir.sub("src"), dir.sub("dst"), false));
  EXPECT_TRUE(fs::exists(dir.sub("dst/a.txt")));
  // A destination that is not empty stays, so every attempt fails.
  EXPECT_FALSE(copyAssets(dir.sub("src"), dir.sub("dst"), false));
  EXPECT_FALSE(copyAssets(dir.sub("src"), dir.sub("dst"), true));
  // A missing source fails as well.
  EXPECT_FALSE(copyAssets(dir.sub("missing"), dir.sub("other"), false));
}

// rfind at position 0 checks only the prefix: the fixed client name and version, then the system
// part.
TEST(PdmAssetTest, UserAgentNamesTheClientAndSystem) {
  EXPECT_EQ(buildUserAgent().rfind("Lumora/6.5.0.348/Mac-", 0), 0u);
}
