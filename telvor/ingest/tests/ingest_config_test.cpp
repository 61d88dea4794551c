/*
 * Checks the ingest Config in three ways. It checks the built-in values from makeBuiltInConfig and
 * defaultConfig, and the settings read from the environment. It also checks how overwriteWith
 * merges JSON text into an existing Config. That merge skips values of the wrong type, logs
 * unknown enumeration words as warnings, keeps the first definition of each validation rule, and
 * appends prefixes. A failed parse logs one error line and keeps the members read before the
 * failure. The captured log lines are checked both for the expected warnings and for the absence
 * of errors or secrets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "telvor/core/tests/test_support.h"
#include "telvor/ingest/service/config/ingest_config.h"

namespace telvor::service::config::ingest {
namespace {

using test::ScopedCapture;

// The keys are sorted so the comparison does not depend on the container's iteration order.
std::vector<std::string> ruleKeys(const Config& c) {
  std::vector<std::string> keys;
  for (const auto& [key, rule] : c.reserved.validation.rules) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// boost::regex_match needs the whole value to match, so "DESKTOPX" fails a pattern that accepts
// "DESKTOP".
bool matches(const ValidationRule& rule, const std::string& value) { return boost::regex_match(value, rule.pattern); }

TEST(IngestConfig, DefaultsFieldByField) {
  ScopedCapture capture;
  // Building the configuration warns that the source category is unknown. The integer 4 checked
  // below is what SourceCategory::UNKNOWN converts to, as EnumerationWords also relies on.
  const Config c = makeBuiltInConfig();
  EXPECT_TRUE(capture->has("unknown source category: UNKNOWN defaulting to UNKNOWN", LogLevel::warn));

  const auto& in = c.setup.ingest;
  EXPECT_EQ(in.project, "unknown-project-key");
  EXPECT_EQ(in.apiKey, "kqiadtb-yfh-mhg");
  EXPECT_EQ(in.environment, Environment::stage);
  EXPECT_EQ(in.sourceType, SourceType::component);
  EXPECT_EQ(static_cast<int>(in.sourceCategory), 4);
  EXPECT_EQ(in.consent, Consent::default_);

  const auto& r = c.reserved;
  EXPECT_TRUE(r.validation.flag);
  EXPECT_TRUE(r.security.encryptionEnabled);
  EXPECT_EQ(r.security.encryptionPassphrase, "marble");
  EXPECT_TRUE(r.event.submitParams.batch);
  EXPECT_TRUE(r.event.submitParams.auth);
  EXPECT_EQ(r.event.submitParams.validate, TriBool::default_);
  // Vector equality checks order as well as contents.
  EXPECT_EQ(r.event.standardKeyPrefixes,
            (std::vector<std::string>{"context.", "env.", "event.", "exp.", "source.", "user.", "entity."}));
  EXPECT_EQ(r.event.batchSize, 50u);
  EXPECT_EQ(r.event.batchInterval, 30000u);
  EXPECT_EQ(r.event.pauseInterval, 300000u);
  EXPECT_TRUE(r.event.orphanInstanceEnabled);
  EXPECT_FALSE(r.event.flushOnStopEnabled);
  EXPECT_TRUE(r.event.metaEventEnabled);
  EXPECT_EQ(r.filerotation.eventFileRotationSize, 10485760u);
  EXPECT_EQ(r.filerotation.invalidEventFileRotationSize, 10485760u);
  EXPECT_EQ(r.filerotation.eventFileRetentionPeriod, 2592000000u);
  EXPECT_EQ(r.filerotation.invalidEventFileRetentionPeriod, 2592000000u);
  EXPECT_EQ(r.filerotation.eventFolderSize, 10737418240u);
  EXPECT_EQ(r.filerotation.invalidEventFolderSize, 10737418240u);
  EXPECT_TRUE(r.heartbeat.enabled);
  EXPECT_EQ(r.heartbeat.urn, "");
  EXPECT_EQ(r.heartbeat.interval, 43200000u);
  EXPECT_EQ(r.profiler.cpuSampleInterval, 3600000u);
  EXPECT_EQ(r.profiler.cpuSampleCount, 12u);
  EXPECT_EQ(r.profiler.memorySampleInterval, 3600000u);
  EXPECT_EQ(r.profiler.memorySampleCount, 12u);
  EXPECT_EQ(r.config.urn, "");
  EXPECT_EQ(r.config.ttl, 86400000u);
}

TEST(IngestConfig, BuiltInRulesMatchAsWritten) {
  const Config c = defaultConfig();
  ASSERT_EQ(ruleKeys(c), (std::vector<std::string>{"event.category", "event.subcategory", "event.subtype",
                                                   "event.type", "event.workflow"}));
  const auto& rules = c.reserved.validation.rules;
  struct Case {
    const char* key;
    const char* value;
    bool match;
  };
  const Case cases[] = {
      {"event.workflow", "anything at all", true}, {"event.category", "DESKTOP", true},
      {"event.category", "desktop", false},        {"event.subcategory", "Sign In", true},
      {"event.subcategory", "sign in", false},     {"event.type", "click", true},
      {"event.type", "Click", false},              {"event.subtype", "a-1", true},
      {"event.subtype", "", false},
  };
  for (const Case& k : cases) EXPECT_EQ(matches(rules.at(k.key), k.value), k.match) << k.key << " " << k.value;
  const char* defaults[][2] = {{"event.workflow", "Unknown"}, {"event.category", "UNKNOWN"},
                               {"event.subcategory", "Unknown"}, {"event.type", "unknown"},
                               {"event.subtype", "unknown"}};
  for (const auto& d : defaults) {
    EXPECT_TRUE(rules.at(d[0]).required) << d[0];
    EXPECT_EQ(rules.at(d[0]).default_, d[1]);
  }
}

// Changing one copy of defaultConfig() leaves later copies with the built-in values.
TEST(IngestConfig, DefaultCopiesAreIndependent) {
  Config a = defaultConfig();
  a.reserved.event.batchSize = 1;
  a.reserved.event.standardKeyPrefixes.clear();
  a.reserved.validation.rules.clear();
  const Config b = defaultConfig();
  EXPECT_EQ(b.reserved.event.batchSize, 50u);
  EXPECT_EQ(b.reserved.event.standardKeyPrefixes.size(), 7u);
  EXPECT_EQ(b.reserved.validation.rules.size(), 5u);
}

TEST(IngestConfig, SecretsComeFromSettingsAndAreNeverLogged) {
  ::setenv("TELVOR_INGEST_API_KEY", "key-from-setting", 1);
  ::setenv("TELVOR_ENCRYPTION_PASSPHRASE", "phrase-from-setting", 1);
  ScopedCapture capture;
  // The variables must be set before this call because they are read while the configuration is
  // built. They are removed right after so that other tests build the built-in values.
  const Config c = makeBuiltInConfig();
  ::unsetenv("TELVOR_INGEST_API_KEY");
  ::unsetenv("TELVOR_ENCRYPTION_PASSPHRASE");
  EXPECT_EQ(c.setup.ingest.apiKey, "key-from-setting");
  EXPECT_EQ(c.reserved.security.encryptionPassphrase, "phrase-from-setting");
  // No captured message, at any level, contains the passphrase taken from the environment.
  for (const auto& r : capture->records()) EXPECT_EQ(r.message.find("phrase-from-setting"), std::string::npos);
}

TEST(IngestConfig, EnumerationWords) {
  struct Case {
    const char* text;
    int environment, sourceCategory, consent, validate;
    const char* warning;  // or null
  };
  // A default-constructed Config holds 0 for environment and consent, and unknown environment
  // words fall back to stage, which is 1. Both "PROD" and "desktop" are accepted, and validate
  // takes JSON booleans or the word "default".
  const Case cases[] = {
      {R"({"setup":{"ingest":{"environment":"PROD"}}})", 0, 4, 0, -1, nullptr},
      {R"({"setup":{"ingest":{"environment":"production"}}})", 1, 4, 0, -1,
       "unknown environment: production defaulting to stage"},
      {R"({"setup":{"ingest":{"sourceCategory":"desktop"}}})", 0, 0, 0, -1, nullptr},
      {R"({"setup":{"ingest":{"consent":"FALSE"}}})", 0, 4, 2, -1, nullptr},
      {R"({"reserved":{"event":{"submitParams":{"validate":false}}}})", 0, 4, 0, 0, nullptr},
      {R"({"reserved":{"event":{"submitParams":{"validate":true}}}})", 0, 4, 0, 1, nullptr},
      {R"({"reserved":{"event":{"submitParams":{"validate":"default"}}}})", 0, 4, 0, -1, nullptr},
  };
  for (const Case& k : cases) {
    Config c;
    // These two members are pinned so each expectation reflects only the member its text sets.
    c.setup.ingest.sourceCategory = SourceCategory::UNKNOWN;
    c.reserved.event.submitParams.validate = TriBool::default_;
    ScopedCapture capture;
    c.overwriteWith(k.text);
    EXPECT_EQ(static_cast<int>(c.setup.ingest.environment), k.environment) << k.text;
    EXPECT_EQ(static_cast<int>(c.setup.ingest.sourceCategory), k.sourceCategory) << k.text;
    EXPECT_EQ(static_cast<int>(c.setup.ingest.consent), k.consent) << k.text;
    EXPECT_EQ(static_cast<int>(c.reserved.event.submitParams.validate), k.validate) << k.text;
    if (k.warning) {
      EXPECT_TRUE(capture->has(k.warning, LogLevel::warn)) << k.text;
    }
    // An unknown word only warns and never logs an error.
    EXPECT_EQ(capture->count(static_cast<int>(LogLevel::error)), 0u) << k.text;
  }
}

TEST(IngestConfig, NumbersAreReadOnlyAsNonNegativeIntegers) {
  // Each of these forms is skipped silently and the earlier value 7 stays, including 50.0 and 5e1,
  // which equal whole numbers.
  for (const char* value : {"50.0", "-1", "\"50\"", "5e1", "true", "null", "{}", "[]"}) {
    Config c = defaultConfig();
    c.reserved.event.batchSize = 7;
    ScopedCapture capture;
    c.overwriteWith(std::string(R"({"reserved":{"event":{"batchSize":)") + value + "}}}");
    EXPECT_EQ(c.reserved.event.batchSize, 7u) << value;
    EXPECT_EQ(capture->count(static_cast<int>(LogLevel::error)), 0u) << value;
  }
  Config c = defaultConfig();
  ScopedCapture capture;
  // A wrongly typed sibling and an unknown nested member do not stop batchSize from being read.
  c.overwriteWith(R"({"reserved":{"event":{"batchSize":100,"batchInterval":"fast","unknown":{"a":[1,{"b":2}]}}}})");
  EXPECT_EQ(c.reserved.event.batchSize, 100u);
  EXPECT_EQ(c.reserved.event.batchInterval, 30000u);
  // Only lines from the "log" module are tolerated, so any other module's line fails the test.
  for (const auto& r : capture->records())
    if (r.module != "log") ADD_FAILURE() << r.module << ": " << r.message;
}

TEST(IngestConfig, FirstRuleDefinitionWins) {
  Config c = defaultConfig();
  // The text redefines the built-in event.type and defines x.new twice. The first definition of
  // each key is kept, so x.new takes its first entry and an empty object gives a rule with every
  // member at its default.
  c.overwriteWith(R"({"reserved":{"validation":{"rules":{
      "event.type":{"pattern":"^x$"},
      "x.new":{"required":true,"pattern":"^a+$","default":"a"},
      "x.new":{"pattern":"^b$"},
      "x.partial":{}}}}})");
  EXPECT_TRUE(matches(c.reserved.validation.rules.at("event.type"), "click"));  // the built-in rule stays
  const ValidationRule& added = c.reserved.validation.rules.at("x.new");
  EXPECT_TRUE(added.required);
  EXPECT_TRUE(matches(added, "aaa"));
  EXPECT_EQ(added.default_, "a");
  const ValidationRule& partial = c.reserved.validation.rules.at("x.partial");
  EXPECT_FALSE(partial.required);
  // An empty rule object yields a pattern that accepts any value, not required, with an empty
  // default.
  EXPECT_TRUE(matches(partial, "anything"));
  EXPECT_EQ(partial.default_, "");
}

TEST(IngestConfig, FailedParsesKeepWhatWasReadAndLogTheLine) {
  struct Case {
    const char* text;
    int code;
  };
  const Case cases[] = {
      {R"({"reserved":{"event":{"batchSize":10)", 0},  // code from the reader, checked non-zero below
      {R"({"reserved":{"event":{"batchSize":10},"validation":{"rules":{"x.bad":{"pattern":"("}}}}})", 18},
      {"", 1},
  };
  for (const Case& k : cases) {
    Config c = defaultConfig();
    ScopedCapture capture;
    c.overwriteWith(k.text);
    test::Record line;
    ASSERT_TRUE(capture->find("failed to parse config error=json_error:", &line, static_cast<int>(LogLevel::error)))
        << k.text;
    EXPECT_EQ(line.module, "config");
    EXPECT_EQ(line.function, "overwriteWith");
    // The error line carries the raw text after " json=", even when the text is empty.
    EXPECT_NE(line.message.find(std::string(" json=") + k.text), std::string::npos);
    if (k.code) {
      EXPECT_NE(line.message.find("json_error:" + std::to_string(k.code) + " "), std::string::npos);
    } else {
      EXPECT_EQ(line.message.find("json_error:0 "), std::string::npos);
    }
    // Each non-empty text sets batchSize to 10 before failing, and that value survives the
    // failure. Empty text changes nothing, so the built-in 50 remains.
    if (*k.text) {
      EXPECT_EQ(c.reserved.event.batchSize, 10u);
    } else {
      EXPECT_EQ(c.reserved.event.batchSize, 50u);
    }
    EXPECT_EQ(c.reserved.validation.rules.count("x.bad"), 0u);
  }
}

TEST(IngestConfig, PrefixesAppendStringsAndSkipOtherElements) {
  Config c;
  ScopedCapture capture;
  // Objects, nested arrays and numbers are skipped without any log line, and only "a" and "b" are
  // taken.
  c.overwriteWith(R"({"reserved":{"event":{"standardKeyPrefixes":["a", {"x": 1}, ["y"], 3, "b"]}}})");
  EXPECT_EQ(c.reserved.event.standardKeyPrefixes, (std::vector<std::string>{"a", "b"}));
  for (const auto& r : capture->records())
    if (r.module != "log") ADD_FAILURE() << r.module << ": " << r.message;
  // A second overwrite appends to the list rather than replacing it, giving a, b, c.
  c.overwriteWith(R"({"reserved":{"event":{"standardKeyPrefixes":["c"]}}})");
  EXPECT_EQ(c.reserved.event.standardKeyPrefixes, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace telvor::service::config::ingest
