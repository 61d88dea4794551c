/*
 * Tests OluApplication's parsing of an applications document holding a bootstrapper (LUBOSK) and a
 * Lumora entry, with an optional CDN element and a log collector (DAVAZ). The fixture installs a
 * gateway that records each log-collector manifest address in a shared list, cleared in every
 * SetUp, so tests can see what was sent. Helpers build package and application elements by string
 * concatenation, and document() wraps the body and writes it to the scratch folder. Each test
 * parses and then checks the read fields, the result code or the logged error line.
 */
#include "app/config/olu_application.h"

#include <gtest/gtest.h>

#include "app/collaborators/message_gateway.h"
#include "app/features/features_data.h"
#include "app/tests/preinit_test_support.h"

namespace {

using namespace apptest;

// A function-local static lets the factory-made gateway and the tests share one list without the
// gateway holding a pointer into the fixture.
std::vector<std::string>& sentLctUrls() {
  static std::vector<std::string> urls;
  return urls;
}

// Only the manifest address is recorded; init reports failure and blessing does nothing.
class LctGateway : public MessageGateway {
 public:
  bool InitMessageGateway(const CommandLineParser&) override { return false; }
  void blessHelperTool() override {}
  void sendLctManifestUrl(const std::string& url) override { sentLctUrls().push_back(url); }
};

// The size stays text so that a hex form such as "0x10" can be fed in.
std::string package(const std::string& size, const std::string& manifest, const std::string& version = "1.2.3") {
  return "<package><assetSize>" + size + "</assetSize><version>" + version + "</version><manifestUrl>" + manifest +
         "</manifestUrl></package>";
}

std::string application(const std::string& name, const std::string& packages, const std::string& extra = "") {
  return "<application><name>" + name + "</name>" + extra + "<packageSets><packageSet><packages>" + packages +
         "</packages></packageSet></packageSets></application>";
}

const std::string kCdn = "<cdn><secure>https://cdn.example.test</secure></cdn>";
// Its size "0x10" is hex: the first test's total of 166 shows it is read as 16.
const std::string kBootstrapper = application("LUBOSK", package("0x10", "/boot/manifest.xml", "3.1.0"));
const std::string kLumora =
    application("Lumora", package("100", "/app/manifest.xml") + package("50", "/app/two.xml"),
                "<version>6.4.0</version><platform>osx10</platform>");

class OluApplicationTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    sentLctUrls().clear();
    // The factory must be set before makeContext so that the context gets the recording gateway.
    app::collaboratorFactories().messageGateway = [] { return std::unique_ptr<MessageGateway>(new LctGateway); };
    context_ = makeContext();
    // The parse appends this configured address after the copied CDN element, as the first test's
    // tail checks.
    context_->configXml.setValue("manifestUrl", "https://packages.example.test/m.xml");
  }
  std::string document(const std::string& body) {
    return scratch_.write("applications.xml", "<applications>" + body + "</applications>");
  }
  ApplicationContext* context_ = nullptr;
  OluApplication info_;
};

TEST_F(OluApplicationTest, ReadsVersionsAddressesSizesAndTheApplicationElement) {
  ASSERT_EQ(info_.parseApplicationInfoXML(document(kCdn + kBootstrapper + kLumora)), kOluParseOk);
  EXPECT_EQ(info_.bootstrapperVersion, "3.1.0");
  // The relative "/boot/manifest.xml" is prefixed with the CDN's secure address.
  EXPECT_EQ(info_.bootstrapperManifestUrl, "https://cdn.example.test/boot/manifest.xml");
  EXPECT_EQ(info_.applicationVersion, "6.4.0");
  EXPECT_EQ(info_.platform, "osx10");
  // 0x10 from the bootstrapper plus 100 and 50 from Lumora's two packages gives 166, so sizes are
  // summed across applications and packages.
  EXPECT_EQ(info_.totalAssetSize, 16 + 100 + 50);
  // The application element ends with the copied CDN element, then the configured manifest.
  const std::string tail = kCdn + "<manifestUrl>https://packages.example.test/m.xml</manifestUrl></application>";
  ASSERT_GE(info_.applicationXml.size(), tail.size());
  EXPECT_EQ(info_.applicationXml.substr(info_.applicationXml.size() - tail.size()), tail);
  EXPECT_NE(info_.applicationXml.find("<name>Lumora</name>"), std::string::npos);
}

TEST_F(OluApplicationTest, FailuresGiveTheirResult) {
  const std::string translatedLumora = application("Lumora", package("1", "/a"), "<platform>macarm64</platform>");
  struct Case {
    const char* name;
    std::string body;
    int expected;
    const char* logLine;
  };
  // One application alone and four applications both give the count error; the other cases fail on
  // a missing tag, a missing entry or a platform mismatch.
  const Case cases[] = {
      {"one application", kBootstrapper, kOluParseBadApplicationCount, "Invalid number of application nodes"},
      {"four applications", kBootstrapper + kLumora + kLumora + kLumora, kOluParseBadApplicationCount,
       "application info xml: 4"},
      {"package without size", application("LUBOSK", "<package><version>1</version></package>") + kLumora,
       kOluParseFailed, "package size tag not found"},
      {"application without name", "<application/>" + kLumora, kOluParseFailed, "Application name tag not found"},
      {"no bootstrapper", application("Other", package("1", "/x")) + kLumora, kOluParseFailed,
       "LUBOSK or Lumora application info not present"},
      {"another platform", kBootstrapper + translatedLumora, kOluParseFailed,
       "The requestedOLUPlatform(osx10) is different from the receivedOLUPlatform(macarm64), showing error."},
  };
  for (const Case& c : cases) {
    // A fresh capture and parser for each case, so one case's log or state cannot satisfy the
    // next.
    CallbackCapture capture;
    OluApplication info;
    EXPECT_EQ(info.parseApplicationInfoXML(document(c.body)), c.expected) << c.name;
    EXPECT_TRUE(capture.contains(c.logLine, zuvu::LOG_LEVEL_ERROR)) << c.name;
  }
  OluApplication missing;
  // A missing file gives the general failure rather than a count error.
  EXPECT_EQ(missing.parseApplicationInfoXML(scratch_.sub("none.xml")), kOluParseFailed);
}

TEST_F(OluApplicationTest, AbsoluteManifestAddressesAreKeptAndTranslatedProcessesAskForArm) {
  // With translated set, the requested platform becomes macarm64, so Lumora's macarm64 matches;
  // the absolute manifest address is kept without the CDN prefix.
  compat::Settings::instance().mutableFacts().translated = true;
  const std::string boot = application("LUBOSK", package("1", "https://elsewhere.test/m.xml"));
  const std::string lumora = application("Lumora", package("1", "/a"), "<platform>macarm64</platform>");
  ASSERT_EQ(info_.parseApplicationInfoXML(document(kCdn + boot + lumora)), kOluParseOk);
  EXPECT_EQ(info_.bootstrapperManifestUrl, "https://elsewhere.test/m.xml");
}

TEST_F(OluApplicationTest, TheLogCollectorIsReadOnlyWhenEnabled) {
  const std::string collector = application("DAVAZ", package("7", "/lct/manifest.xml"));
  ASSERT_EQ(info_.parseApplicationInfoXML(document(kCdn + kBootstrapper + kLumora + collector)), kOluParseOk);
  // The collector is present but the feature is off, so nothing is sent.
  EXPECT_TRUE(sentLctUrls().empty());

  context_->featuresData->enableLct = true;
  // A new parser, so the earlier parse's state is not reused.
  OluApplication enabled;
  ASSERT_EQ(enabled.parseApplicationInfoXML(document(kCdn + kBootstrapper + kLumora + collector)), kOluParseOk);
  EXPECT_EQ(sentLctUrls(), std::vector<std::string>{"https://cdn.example.test/lct/manifest.xml"});

  // Without a manifest address the collector is switched off and the parse still succeeds.
  const std::string bare = "<application><name>DAVAZ</name><packageSets/></application>";
  OluApplication noManifest;
  EXPECT_EQ(noManifest.parseApplicationInfoXML(document(kCdn + kBootstrapper + kLumora + bare)), kOluParseOk);
  // The parse switches the feature off when the collector has no manifest address.
  EXPECT_FALSE(context_->featuresData->enableLct);
}

TEST_F(OluApplicationTest, ALocalApplicationFileGivesVersionAndPlatform) {
  const std::string path =
      scratch_.write("ApplicationInfo.xml", "<application><version>6.4.0</version><platform>osx10</platform></application>");
  EXPECT_TRUE(info_.parseApplicationInfoXMLFromPath(path));
  EXPECT_EQ(info_.applicationVersion, "6.4.0");
  EXPECT_EQ(info_.platform, "osx10");
  // A missing local file makes the path reader return false.
  EXPECT_FALSE(info_.parseApplicationInfoXMLFromPath(scratch_.sub("none.xml")));
}

}  // namespace
