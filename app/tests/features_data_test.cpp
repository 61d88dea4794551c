// The feature flags: fetching, self-update rules, reference products and the log collector.
#include "app/features/features_data.h"
#include "app/tests/states_test_support.h"
#include "tools/test_http_server/test_http_server.h"

namespace {

using statetest::StatesTest;

// The path the test server answers on, which fetchFeatureList must request for setReply to take
// effect.
constexpr const char* kFeaturesPath = "/orvix-ffc-external/core/v3/features";

// The data is wrapped in CDATA so JSON or XML payloads stay text inside the outer document.
std::string entry(const std::string& id, const std::string& state, const std::string& data) {
  return "<feature-entry id='" + id + "' state='" + state + "'><data><![CDATA[" + data + "]]></data></feature-entry>";
}

std::string response(const std::string& entries) { return "<feature-response>" + entries + "</feature-response>"; }

// A self-update payload whose only rule sits under the osx10 key, where the tests put the
// OS-version range.
std::string selfUpdate(const std::string& version, const std::string& rule) {
  return R"({"version":")" + version + R"(","rules":{"osx10":")" + rule + R"("}})";
}

class FeaturesDataTest : public StatesTest {
 protected:
  void SetUp() override {
    StatesTest::SetUp();
    features_ = ctx_->featuresData.get();
  }
  void setOS(int64_t major, int64_t minor, int64_t patch) {
    auto& facts = compat::Settings::instance().mutableFacts();
    facts.osMajor = major;
    facts.osMinor = minor;
    facts.osPatch = patch;
  }
  // Clearing the version first keeps one case's result from leaking into the next. Then a single
  // enabled entry with version 2.0 is checked, so the rule admitted the current OS only if 2.0 was
  // taken.
  bool admits(const std::string& rule) {
    features_->selfUpdateVersion.clear();
    features_->featureResponse = response(entry("a.lud.fw.update", "ENABLED", selfUpdate("2.0", rule)));
    features_->checkFeatureList();
    return features_->selfUpdateVersion == "2.0";
  }

  FeaturesData* features_ = nullptr;
};

TEST_F(FeaturesDataTest, SelfUpdateRangeRules) {
  struct Case {
    const char* rule;
    int64_t major, minor, patch;
    bool admitted;
  } cases[] = {
      {"[10.15-", 10, 15, 0, true},   {"[10.15-", 14, 1, 0, true},     {"[10.15-", 10, 14, 6, false},
      {"(10.15-11.0]", 10, 15, 0, true /* 10.15.0 is above 10.15 */},
      {"(10.15-11.0]", 10, 16, 2, true},  {"(10.15-11.0]", 11, 1, 0, false},
      {"(10.15.0-11.0]", 10, 15, 0, false /* equal to the exclusive bound */},
      {"[-]", 9, 0, 0, true},         {"", 13, 0, 0, false},           {"10.15", 13, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " on " + std::to_string(c.major) + "." + std::to_string(c.minor) + "." +
                 std::to_string(c.patch));
    // The rule check reads the running OS version from these compat facts.
    setOS(c.major, c.minor, c.patch);
    EXPECT_EQ(admits(c.rule), c.admitted);
  }
}

TEST_F(FeaturesDataTest, HighestAdmittedSelfUpdateVersionWinsAndIsSentToTheOtherProcess) {
  // Running both orders shows the highest version wins by comparison, not position. The DISABLED
  // 9.0 entry between them is skipped despite its higher version.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    features_->selfUpdateVersion.clear();
    record_.calls.clear();
    std::string first = entry("one.lud.fw.update", "ENABLED", selfUpdate("2.15.0", "[-]"));
    std::string second = entry("two.lud.fw.update", "ENABLED", selfUpdate("2.16.1", "[-]"));
    const std::string ignored = entry("three.lud.fw.update", "DISABLED", selfUpdate("9.0", "[-]"));
    if (reversed) std::swap(first, second);
    features_->featureResponse = response(first + ignored + second);
    ASSERT_TRUE(features_->checkFeatureList());
    EXPECT_EQ(features_->selfUpdateVersion, "2.16.1");
    EXPECT_EQ(features_->selfUpdateFeatureId, "two.lud.fw.update");
    // The winner is also sent to the other process, recorded as sendSelfUpdateVersion with the
    // version.
    EXPECT_TRUE(record_.called("sendSelfUpdateVersion:2.16.1"));
  }
}

TEST_F(FeaturesDataTest, ReferenceProductsForThisProduct) {
  // sapCode is lower case while the lists say KQRT, and "Mine" still matches, so matching ignores
  // case.
  ctx_->configXml.setValue("sapCode", "kqrt");
  const std::string data =
      "<refProductList>"
      "<refProduct><name>Any</name><parentProductList>OTHER{|}*</parentProductList></refProduct>"
      "<refProduct><name>Mine</name><parentProductList>ZZZ{|}KQRT</parentProductList></refProduct>"
      "<refProduct><name>Theirs</name><parentProductList>ZZZ{|}YYY</parentProductList></refProduct>"
      "<refProduct><name>Mine</name><parentProductList>KQRT</parentProductList></refProduct>"
      "<refProduct><name></name><parentProductList>*</parentProductList></refProduct>"
      "</refProductList>";
  EXPECT_TRUE(features_->parseReferenceProductList(data));
  // Parent lists are split on {|} and * matches any product. Names keep list order and duplicates,
  // and the entry with an empty name is dropped even though its list is *.
  EXPECT_EQ(features_->refProductList, (std::vector<std::string>{"Any", "Mine", "Mine"}));
  EXPECT_FALSE(features_->parseReferenceProductList(""));
  EXPECT_FALSE(features_->parseReferenceProductList("<broken"));
}

TEST_F(FeaturesDataTest, LogCollectorSwitchesAndErrorCodeList) {
  // enableLct's data has no errorCodeList, so the code list stays empty. lctPrecheckDisable being
  // DISABLED turns precheckLctConsent on, and vcRedistHandlingDisable being ENABLED sets that
  // flag.
  features_->featureResponse =
      response(entry("com.orvix.lui.fg.feature.enableLct", "ENABLED", R"({"other":"x"})") +
               entry("com.orvix.lui.fg.feature.lctPrecheckDisable", "DISABLED", "") +
               entry("com.orvix.lui.fg.feature.vcRedistHandlingDisable", "ENABLED", ""));
  ASSERT_TRUE(features_->checkFeatureList());
  EXPECT_TRUE(features_->enableLct);
  EXPECT_TRUE(features_->lctErrorCodeList.empty());
  EXPECT_TRUE(features_->precheckLctConsent);
  EXPECT_TRUE(features_->vcRedistHandlingDisable);

  // Codes split on '|' match whole, so "4" is not in 41|42. isLctEnabled also needs
  // lctManifestUrl, and until it is set no code counts as listed.
  EXPECT_TRUE(features_->parseLctErrorCodeList(R"({"errorCodeList":"41|42"})"));
  EXPECT_FALSE(features_->isLctEnabled());  // no manifest address yet
  EXPECT_FALSE(features_->isErrorCodeInLctList("41"));
  features_->lctManifestUrl = "https://lct/manifest";
  EXPECT_TRUE(features_->isLctEnabled());
  EXPECT_TRUE(features_->isErrorCodeInLctList("42"));
  EXPECT_FALSE(features_->isErrorCodeInLctList("4"));
}

TEST_F(FeaturesDataTest, ActionListsKeepTheFirstOfEachIdAndPhase) {
  const std::string lists =
      "<actionLists><actionList id='A'><actions phase='pre'><x/></actions><actions phase='pre'><y/></actions>"
      "<actions phase='post'><z/></actions></actionList><actionList id='A'><actions phase='late'/></actionList>"
      "</actionLists>";
  // The actions entry is read although its state is DISABLED. Only the first list per id and the
  // first actions per phase are kept, so "pre" holds <x> rather than <y>, and the second list A
  // with phase late is dropped.
  features_->featureResponse = response(entry("com.orvix.zuvu.olu.v1.appsActions", "DISABLED", lists));
  ASSERT_TRUE(features_->checkFeatureList());
  ASSERT_EQ(features_->actionLists.size(), 1u);
  const auto& phases = features_->actionLists.at("A");
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_NE(phases.at("pre").find("<x"), std::string::npos);
  EXPECT_NE(phases.at("post").find("<z"), std::string::npos);
}

TEST_F(FeaturesDataTest, FetchSendsTheTokenOnlyWhenThereIsOneAndIgnoresErrorPages) {
  test_http::TestHttpServer server;
  ASSERT_TRUE(server.start());
  // Production requests now go to the local test server.
  app::ServiceHosts::instance().setBaseUrl(app::ServiceClass::Production, false, server.url());
  const std::string flags = response(entry("com.orvix.lui.fg.feature.vcRedistHandlingDisable", "ENABLED", ""));

  // With no token, the request carries no Authorization header but still sends the app-version
  // header.
  server.setReply(kFeaturesPath, test_http::reply(200, flags));
  EXPECT_TRUE(features_->fetchFeatureList());
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_FALSE(server.requests()[0].hasHeader("Authorization"));
  EXPECT_EQ(server.requests()[0].header("x-orvix-app-version"), "2.14.0.57");
  EXPECT_TRUE(features_->vcRedistHandlingDisable);

  // With a token the header becomes "Bearer tok". A 503 reply fails, and its body is not applied
  // though it is a valid flag list, so the flag reset to false stays false.
  script_.token = "tok";
  features_->vcRedistHandlingDisable = false;
  server.setReply(kFeaturesPath, test_http::reply(503, flags));
  EXPECT_FALSE(features_->fetchFeatureList());
  EXPECT_EQ(server.requests()[1].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(features_->vcRedistHandlingDisable);

  // A 200 reply with an empty body also fails.
  server.setReply(kFeaturesPath, test_http::reply(200, ""));
  EXPECT_FALSE(features_->fetchFeatureList());
}

}  // namespace
