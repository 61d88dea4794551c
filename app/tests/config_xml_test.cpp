/*
 * Exercises ConfigXml, the configuration key-value store. It covers replacing the store from a
 * config XML root's children and reading embedded JSON: fixed members matched without case,
 * contextParams, static feature flags and per-architecture product size. It also covers named
 * parameter groups such as deep-link parameters, getters that interpret stored text, context GUID
 * creation and the plan-code check. That check reports skipped installs through an Ingest event,
 * which RecordingIngest collects into sentEvents.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/tests/app_test_support.h"

namespace {

class ConfigXmlTest : public apptest::AppTest {};

// Records the analytics events of the configuration store.
struct Event {
  std::string subcategory, type, subtype, value;
  std::map<std::string, std::string> fields;
};
std::vector<Event>& sentEvents() {
  // A function-local static shared by all tests in the process; PlanCodeCheck clears it before
  // each case.
  static std::vector<Event> events;
  return events;
}
// Installed through the ingest factory so the store's analytics calls land in sentEvents and
// always report success.
class RecordingIngest : public Ingest {
 public:
  bool sendAnalyticsEvent(const std::string&, const std::string& subcategory, const std::string& type,
                          const std::string& subtype, const std::string& value,
                          const std::map<std::string, std::string>& fields) override {
    sentEvents().push_back({subcategory, type, subtype, value, fields});
    return true;
  }
};

TEST_F(ConfigXmlTest, ParseConfigXmlTakesTheRootsChildrenFirstOneWins) {
  ConfigXml config;
  // This value must be gone after parsing, so parsing replaces the whole store rather than
  // merging.
  config.setValue("old", "gone");
  EXPECT_TRUE(config.parseConfigXml(
      "<config><sapCode>abc</sapCode><environment>stage</environment><sapCode>second</sapCode>"
      "<empty/><deep><x>1</x></deep></config>"));
  // getSapCode and getEnvironment upper-case the stored text. The first sapCode wins over the
  // second, an empty element is stored as "", and only direct children of the root are kept, so
  // "x" is not.
  EXPECT_EQ(config.getSapCode(), "ABC");
  EXPECT_EQ(config.getEnvironment(), "STAGE");
  EXPECT_TRUE(config.hasValue("empty"));
  EXPECT_EQ(config.getValue("empty"), "");
  EXPECT_FALSE(config.hasValue("old"));
  EXPECT_FALSE(config.hasValue("x"));
}

TEST_F(ConfigXmlTest, MalformedConfigXmlLeavesAnEmptyStoreAndSucceeds) {
  ConfigXml config;
  config.setValue("sapCode", "abc");
  // Malformed or empty XML still returns true but leaves the store empty.
  EXPECT_TRUE(config.parseConfigXml("<config><sapCode>abc</config"));
  EXPECT_FALSE(config.hasValue("sapCode"));
  EXPECT_TRUE(config.parseConfigXml(""));
  EXPECT_EQ(config.getSapCode(), "");
}

TEST_F(ConfigXmlTest, EmbeddedFixedMembersMatchWithoutCase) {
  ConfigXml config;
  ASSERT_TRUE(config.readEmbeddedJsonValues(
      R"({"sapcode":"ppro", "VERSION": 25, "qevFeature": true, "environment": "qe",
          "packageServiceUrl": "", "win32Version": null, /* comments are allowed */ "extra": "x"})"));
  // Members match without case. The number 25 is stored as "25" and the boolean as "true". Empty
  // strings and null are not stored, and members outside the fixed set, such as "extra", are
  // ignored.
  EXPECT_EQ(config.getSapCode(), "PPRO");
  EXPECT_EQ(config.getVersion(), "25");
  EXPECT_EQ(config.getValue("qevFeature"), "true");
  EXPECT_EQ(config.getEnvironment(), "QE");
  EXPECT_FALSE(config.hasValue("packageServiceUrl"));
  EXPECT_FALSE(config.hasValue("win32Version"));
  EXPECT_FALSE(config.hasValue("extra"));
}

TEST_F(ConfigXmlTest, InvalidEmbeddedJsonChangesNothing) {
  ConfigXml config;
  config.setValue("sapCode", "abc");
  // Truncated JSON returns false and keeps the earlier value.
  EXPECT_FALSE(config.readEmbeddedJsonValues("{\"sapCode\": \"x\""));
  EXPECT_EQ(config.getSapCode(), "ABC");
  EXPECT_FALSE(config.hasValue("contextParams"));
  // Nesting past the JSON reader's limit, from a disk image's property list, is no JSON either.
  EXPECT_FALSE(config.readEmbeddedJsonValues("{\"contextParams\":" + std::string(5000, '[')));
  EXPECT_FALSE(config.hasValue("contextParams"));
}

TEST_F(ConfigXmlTest, AbsentContextParamsReadNull) {
  ConfigXml config;
  ASSERT_TRUE(config.readEmbeddedJsonValues("{\"sapCode\":\"abc\"}"));
  // With no contextParams member, the text reads "null" and the map is empty.
  EXPECT_EQ(config.getContextParams(), "null");
  EXPECT_TRUE(config.getContextParamsMap().empty());
}

TEST_F(ConfigXmlTest, ContextParamsAreWrittenStyledAndPercentDecoded) {
  ConfigXml config;
  ASSERT_TRUE(config.readEmbeddedJsonValues(R"({"contextParams": {"k": "a%2Fb%zz+%4"}})"));
  // The stored text comes from a styled JSON writer with values percent-decoded: "%2F" becomes
  // "/", while the invalid "%zz", the trailing "%4" and "+" stay as they are.
  EXPECT_EQ(config.getContextParams(), R"({   "k" : "a/b%zz+%4"})");
  // Member values are stored as they are.
  EXPECT_EQ(config.getValue("k"), "a%2Fb%zz+%4");
}

TEST_F(ConfigXmlTest, ContextParamMembersByType) {
  ConfigXml config;
  ASSERT_TRUE(config.readEmbeddedJsonValues(R"({"contextParams": {
      "userGuid": "U1", "empty": "", "count": 42, "big": 5000000000, "ratio": 1.5, "flag": true, "none": null,
      "list": [1, 2], "b": {"c": "v", "d": true, "e": ""}}})"));
  const ConfigMap params = config.getContextParamsMap();
  // Only non-empty strings, integers (including 5000000000, which is past 32 bits) and arrays are
  // kept; an array is written as compact JSON with a trailing newline. Empty strings, doubles,
  // booleans, null and objects are left out of the map and the store.
  const ConfigMap expected = {{"big", "5000000000"}, {"count", "42"}, {"list", "[1,2]\n"}, {"userGuid", "U1"}};
  EXPECT_EQ(params, expected);
  for (const auto& [key, value] : expected) EXPECT_EQ(config.getValue(key), value) << key;
  EXPECT_EQ(config.getUserGuid(), "U1");
  for (const char* skipped : {"empty", "ratio", "flag", "none", "b"}) EXPECT_FALSE(config.hasValue(skipped)) << skipped;
  // An object member becomes a named group of its own, keeping only non-empty string members, so
  // "d" and "e" are dropped.
  EXPECT_EQ(config.getNamedParams("b"), (ConfigMap{{"c", "v"}}));
}

TEST_F(ConfigXmlTest, StaticFeatureFlagsSetKeysWithThePrefix) {
  apptest::CallbackCapture capture;
  ConfigXml config;
  // Only keys with the full static-feature prefix are stored, under the part after the prefix. A
  // different or too-short prefix is warned and skipped. Empty data is warned and not stored, and
  // an entry with no "feature" member logs "featureKey is empty".
  ASSERT_TRUE(config.readEmbeddedJsonValues(R"({"features": [
      {"feature": "com.orvix.lui.fg.static.detectAndLaunchPlanCodeList", "data": "P1|P2"},
      {"feature": "com.other.lui.fg.static.updateLUD", "data": "true"},
      {"feature": "com.orvix.lui.fg.static.installerWaitTime", "data": ""},
      {"feature": "com.orvix", "data": "x"},
      {"data": "no key"}]})"));
  EXPECT_EQ(config.getValue("detectAndLaunchPlanCodeList"), "P1|P2");
  EXPECT_FALSE(config.hasValue("updateLUD"));
  EXPECT_FALSE(config.hasValue("installerWaitTime"));
  EXPECT_TRUE(capture.contains("Adding param:: detectAndLaunchPlanCodeList : P1|P2", zuvu::LOG_LEVEL_INFO));
  EXPECT_TRUE(capture.contains("featureKeyPrefix mismatch for key:com.other.lui.fg.static.updateLUD",
                               zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(capture.contains("featureKeyPrefix mismatch for key:com.orvix", zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(capture.contains("featureValue is empty for key com.orvix.lui.fg.static.installerWaitTime",
                               zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(capture.contains("featureKey is empty", zuvu::LOG_LEVEL_WARN));
}

TEST_F(ConfigXmlTest, MissingFeatureListIsReported) {
  apptest::CallbackCapture capture;
  ConfigXml config;
  // "features" given as an object rather than a list is reported as an empty list.
  ASSERT_TRUE(config.readEmbeddedJsonValues(R"({"features": {}})"));
  EXPECT_TRUE(capture.contains("Inside readValuesFromFGFeaturesList. featureList is empty", zuvu::LOG_LEVEL_WARN));
}

TEST_F(ConfigXmlTest, ProductSizeFollowsThePlatformPriority) {
  const std::string json =
      R"({"architectures": {"macuniversal": {}, "macarm64": {"productSize": "1234"}, "osx": {"productSize": 99}}})";
  {
    compat::Settings::instance().mutableFacts().translated = true;  // Apple silicon
    ConfigXml config;
    ASSERT_TRUE(config.readEmbeddedJsonValues(json));
    // The priority list is searched in order. "macuniversal" has no productSize and is passed
    // over, so "macarm64" supplies "1234". The list holds upper-case names while the JSON keys are
    // lowercase.
    EXPECT_EQ(config.getValue("productSize"), "1234");
    EXPECT_EQ(config.getProductSize(), 1234u);
  }
  {
    compat::Settings::instance().mutableFacts().translated = false;  // Intel: osx is the first match
    ConfigXml config;
    ASSERT_TRUE(config.readEmbeddedJsonValues(json));
    EXPECT_EQ(config.getValue("productSize"), "99");
  }
  // A size of "0" or non-numeric text does not overwrite the earlier "7".
  for (const char* size : {R"("0")", R"("abc")"}) {
    ConfigXml config;
    config.setValue("productSize", "7");
    ASSERT_TRUE(config.readEmbeddedJsonValues(std::string(R"({"architectures": {"osx10-64": {"productSize": )") +
                                              size + "}}}"));
    EXPECT_EQ(config.getValue("productSize"), "7") << size;
  }
}

TEST_F(ConfigXmlTest, PlatformPriorityListByArchitecture) {
  compat::Settings::instance().mutableFacts().translated = true;
  ConfigXml silicon;
  // On Apple silicon the list has five entries; on Intel it has the same list without MACARM64.
  EXPECT_EQ(silicon.initPlatformPriorityList(),
            (std::vector<std::string>{"MACUNIVERSAL", "MACARM64", "OSX10-64", "OSX10", "OSX"}));
  compat::Settings::instance().mutableFacts().translated = false;
  // Built once: a later change of the machine does not rebuild it.
  EXPECT_EQ(silicon.initPlatformPriorityList().size(), 5u);
  apptest::CallbackCapture capture;
  ConfigXml intel;
  EXPECT_EQ(intel.initPlatformPriorityList(), (std::vector<std::string>{"MACUNIVERSAL", "OSX10-64", "OSX10", "OSX"}));
  // Building the list logs this line at info level.
  EXPECT_TRUE(capture.contains("Inside initPlatformPriorityList ", zuvu::LOG_LEVEL_INFO));
}

TEST_F(ConfigXmlTest, InterpretingGetters) {
  ConfigXml config;
  // An absent or empty wait time reads the default "300".
  EXPECT_EQ(config.getInstallerWaitTime(), "300");
  config.setValue("installerWaitTime", "");
  EXPECT_EQ(config.getInstallerWaitTime(), "300");
  config.setValue("installerWaitTime", "20");
  EXPECT_EQ(config.getInstallerWaitTime(), "20");

  struct Size {
    const char* text;
    uint64_t value;
  };
  // Decimal and 0x/0X hex are parsed, and leading digits before a suffix count, so "12MB" gives
  // 12. Non-numeric, negative and empty text give 0, and the full 64-bit maximum parses exactly.
  for (const Size& s : {Size{"123", 123}, Size{"0x1F", 31}, Size{"0X10", 16}, Size{"12MB", 12}, Size{"abc", 0},
                        Size{"-5", 0}, Size{"", 0}, Size{"18446744073709551615", UINT64_MAX}}) {
    config.setValue("productSize", s.text);
    EXPECT_EQ(config.getProductSize(), s.value) << s.text;
  }

  EXPECT_EQ(config.getContextComName(), "");
  config.setValue("contextComName", "Web");
  // A non-empty name gains ":LUI"; an empty one stays empty.
  EXPECT_EQ(config.getContextComName(), "Web:LUI");

  config.setValue("contextID", "prod-id");
  config.setValue("contextIDSTG", "stage-id");
  config.setValue("environment", "stage");
  // The stage id is used only when isContextIDType2 is "true" and the environment is stage;
  // switching to prod returns to the prod id.
  EXPECT_EQ(config.getContextId(), "prod-id");
  config.setValue("isContextIDType2", "true");
  EXPECT_EQ(config.getContextId(), "stage-id");
  config.setValue("environment", "prod");
  EXPECT_EQ(config.getContextId(), "prod-id");

  EXPECT_FALSE(config.hasUserGuidOrFlag());
  config.signedOnWeb = true;
  // The signedOnWeb flag alone is enough when no user GUID is stored.
  EXPECT_TRUE(config.hasUserGuidOrFlag());
}

TEST_F(ConfigXmlTest, BooleansAreExactlyTrue) {
  struct Case {
    const char* value;
    bool expected;
  };
  // Only the exact lowercase text "true" counts as true.
  for (const Case& c : {Case{"true", true}, Case{"True", false}, Case{"TRUE", false}, Case{"1", false},
                        Case{"", false}}) {
    ConfigXml config;
    for (const char* key : {"updateLUD", "legacyLodrinAvailable", "ignoreProductInstall", "isInAppInstaller",
                            "enableWebSSOMac"})
      config.setValue(key, c.value);
    SCOPED_TRACE(c.value);
    EXPECT_EQ(config.isUpdateLUD(), c.expected);
    EXPECT_EQ(config.isLegacyLodrinAvailable(), c.expected);
    EXPECT_EQ(config.isIgnoreProductInstall(), c.expected);
    EXPECT_EQ(config.isWebSsoEnabledMac(), c.expected);
    EXPECT_FALSE(config.isInAppInstaller());  // ignored product install, or not "true"
  }
}

TEST_F(ConfigXmlTest, LudOnlyAndInAppInstaller) {
  struct Case {
    const char* sapCode;
    bool ignore;
    bool ludOnly;
  };
  // These two codes are LUD-only in any case. Other codes are LUD-only only once product install
  // is ignored.
  for (const Case& c : {Case{"kqrt", false, true}, Case{"KRVT", false, true}, Case{"ppro", false, false},
                        Case{"ppro", true, true}}) {
    ConfigXml config;
    config.setValue("sapCode", c.sapCode);
    if (c.ignore) config.setIgnoreProductInstall();
    EXPECT_EQ(config.isLUDOnly(), c.ludOnly) << c.sapCode;
  }
  ConfigXml config;
  EXPECT_FALSE(config.isInAppInstaller());
  config.setValue("isInAppInstaller", "true");
  EXPECT_TRUE(config.isInAppInstaller());
  config.setIgnoreProductInstall();
  // Ignoring product install turns the in-app installer off even though its value is "true".
  EXPECT_FALSE(config.isInAppInstaller());
}

TEST_F(ConfigXmlTest, WebSignInSwitches) {
  ConfigXml config;
  config.setValue("enableWebSSOMac", "true");
  EXPECT_TRUE(config.isWebSsoEnabledMac());
  // Polling follows web sign-in unless disableSSOPollingMac is exactly "true". signinHereChosen
  // turns both off, while sign-in-here stays on until disableSigninHereMac is "true".
  EXPECT_TRUE(config.isSsoPollingEnabledMac());
  config.setValue("disableSSOPollingMac", "true");
  EXPECT_FALSE(config.isSsoPollingEnabledMac());
  config.setValue("disableSSOPollingMac", "True");
  EXPECT_TRUE(config.isSsoPollingEnabledMac());
  config.signinHereChosen = true;
  EXPECT_FALSE(config.isWebSsoEnabledMac());
  EXPECT_FALSE(config.isSsoPollingEnabledMac());

  EXPECT_TRUE(config.isSigninHereEnabledMac());
  config.setValue("disableSigninHereMac", "true");
  EXPECT_FALSE(config.isSigninHereEnabledMac());
}

TEST_F(ConfigXmlTest, SsoDebugMarkerSwitchesWebSignInOff) {
  const std::string orvix = home_ + "/Library/Application Support/Orvix";
  std::filesystem::create_directories(orvix);
  // The marker file in the user's Application Support folder is read at construction. It sets
  // ssoDebug, which keeps web sign-in and polling off even when enabled.
  scratch_.write("home/Library/Application Support/Orvix/sso.debug", "");
  ConfigXml config;
  EXPECT_TRUE(config.ssoDebug);
  config.setValue("enableWebSSOMac", "true");
  EXPECT_FALSE(config.isWebSsoEnabledMac());
  EXPECT_FALSE(config.isSsoPollingEnabledMac());
}

TEST_F(ConfigXmlTest, ContextGuid) {
  ConfigXml config;
  std::string created = "unset";
  // The first call creates a 36-character GUID without braces and reports "true". Later calls
  // return the same GUID and still report "true".
  const std::string guid = config.getContextGuid(created);
  EXPECT_EQ(created, "true");
  EXPECT_EQ(guid.size(), 36u);
  EXPECT_EQ(guid.find_first_of("{}"), std::string::npos);
  EXPECT_EQ(config.getContextGuid(created), guid);
  EXPECT_EQ(created, "true");
  EXPECT_EQ(config.getContextGuidValue(), guid);

  ConfigXml empty;
  // A stored empty value is returned as is, not replaced, and is reported as "false".
  empty.setValue("context_guid", "");
  EXPECT_EQ(empty.getContextGuid(created), "");
  EXPECT_EQ(created, "false");

  ConfigXml child;
  // The second argument of setContextGuid counts as created only when it is exactly "true".
  child.setContextGuid("G-1", "True");
  EXPECT_EQ(child.getContextGuid(created), "G-1");
  EXPECT_EQ(created, "false");
  child.setContextGuid("G-2", "true");
  EXPECT_EQ(child.getContextGuid(created), "G-2");
  EXPECT_EQ(created, "true");
}

TEST_F(ConfigXmlTest, NamedParamsFromJsonMerge) {
  ConfigXml config;
  // Calls merge into the group, and invalid JSON is ignored. Integers such as -7 are kept, but,
  // unlike in contextParams, 5000000000 is dropped here, as are empty strings and objects.
  config.setNamedParamsFromJson("deepLinkParams", R"({"a": "1", "n": -7, "big": 5000000000, "e": "", "o": {}})");
  config.setNamedParamsFromJson("deepLinkParams", R"({"b": "2"})");
  config.setNamedParamsFromJson("deepLinkParams", "not json");
  EXPECT_EQ(config.getNamedParams("deepLinkParams"), (ConfigMap{{"a", "1"}, {"b", "2"}, {"n", "-7"}}));
  // Without a context there is no deep-link request to wait for.
  EXPECT_EQ(config.getDeepLinkParams(), (ConfigMap{{"a", "1"}, {"b", "2"}, {"n", "-7"}}));
}

TEST_F(ConfigXmlTest, PlanCodeCheck) {
  app::collaboratorFactories().ingest = [] { return std::make_unique<RecordingIngest>(); };
  struct Case {
    const char* user;
    const char* detect;
    bool allowed;
    bool expected;
    const char* errorType;  // nullptr: no event
  };
  // The lists are '|'-separated. Any shared code gives true. An empty detect list gives false with
  // no event. Disjoint lists send "userplancode-mismatch" with the user list as description. An
  // empty user list sends "userplancodes-empty" with no description, unless detectAndLaunchAllowed
  // is set, which makes the result true with no event.
  const Case cases[] = {
      {"A|B", "B", false, true, nullptr},
      {"A|B", "", false, false, nullptr},
      {"", "", false, false, nullptr},
      {"A|C", "B|D", false, false, "userplancode-mismatch"},
      {"", "B", false, false, "userplancodes-empty"},
      {"", "B", true, true, nullptr},
  };
  for (const Case& c : cases) {
    sentEvents().clear();
    ConfigXml config;
    config.setValue("planCodeList", c.user);
    config.setValue("detectAndLaunchPlanCodeList", c.detect);
    config.detectAndLaunchAllowed = c.allowed;
    SCOPED_TRACE(std::string(c.user) + " / " + c.detect);
    EXPECT_EQ(config.isUserPlanInDetectAndLaunchPlanList(), c.expected);
    if (!c.errorType) {
      EXPECT_TRUE(sentEvents().empty());
      continue;
    }
    ASSERT_EQ(sentEvents().size(), 1u);
    const Event& e = sentEvents()[0];
    // Every skip event uses the same subcategory, type, subtype and value; only the error fields
    // differ.
    EXPECT_EQ(e.subcategory, "Boot Strap");
    EXPECT_EQ(e.type, "detect");
    EXPECT_EQ(e.subtype, "non-lud-install");
    EXPECT_EQ(e.value, "skipped");
    EXPECT_EQ(e.fields.at("event.error_type"), c.errorType);
    if (std::string(c.user).empty())
      EXPECT_EQ(e.fields.count("event.error_desc"), 0u);
    else
      EXPECT_EQ(e.fields.at("event.error_desc"), c.user);
  }
}

}  // namespace
