/*
 * Checks the session configuration: the values defaultConfig gives, how environment variables feed
 * the endpoint addresses in builtInText, and how overwriteWith merges a JSON text into an existing
 * Config. Scalars and endpoint entries merge field by field. Lists and the domain map are replaced
 * whole and lose elements of the wrong type. A text that fails to parse keeps what was applied
 * before the failure and logs one error line. Warnings and errors are read through ScopedCapture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "telvor/core/tests/test_support.h"
#include "telvor/ingest/service/config/session_config.h"

namespace telvor::service::config::session {
namespace {

using test::ScopedCapture;

// Sorted keys of a domain allow list, so comparisons do not depend on the unordered map's
// iteration order.
std::vector<std::string> keysOf(const std::unordered_map<std::string, std::vector<boost::regex>>& map) {
  std::vector<std::string> keys;
  for (const auto& [key, list] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(SessionConfig, Defaults) {
  const Config c = defaultConfig();
  const auto& r = c.reserved;
  EXPECT_EQ(r.network.pollInterval, 30000u);
  EXPECT_EQ(r.log.prefix, "telvor");
  EXPECT_EQ(r.log.level, LogLevel::info);
  EXPECT_EQ(r.error.retryInterval, (std::vector<uint64_t>{30000, 60000, 300000, 900000}));
  EXPECT_EQ(r.filerotation.logFileRotationSize, 104857600u);
  EXPECT_EQ(r.filerotation.logFileRetentionPeriod, 7776000000u);
  EXPECT_EQ(r.filerotation.logFolderSize, 1073741824u);
  // Each of these four maps holds exactly one entry for prod and one for stage, each with a
  // non-empty urn and the same one-day ttl.
  for (const ServiceMap* map : {&r.permission.endpoint, &r.identity.endpoint, &r.feedback.legacy.policy,
                                &r.feedback.legacy.localization}) {
    ASSERT_EQ(map->size(), 2u);
    for (Environment e : {Environment::prod, Environment::stage}) {
      EXPECT_FALSE(map->at(e).urn.empty());
      EXPECT_EQ(map->at(e).ttl, 86400000u);
    }
  }
  EXPECT_NE(r.identity.endpoint.at(Environment::prod).urn, r.identity.endpoint.at(Environment::stage).urn);
  EXPECT_EQ(r.feedback.legacy.policy.at(Environment::prod).urn,
            r.feedback.legacy.localization.at(Environment::stage).urn);
  EXPECT_EQ(r.identity.accountTypeAllowList, (std::vector<std::string>{"type1", "type2", "type2e", "type3"}));
  ASSERT_EQ(keysOf(r.identity.accountTypeDomainAllowList), (std::vector<std::string>{"type3"}));
  const auto& domains = r.identity.accountTypeDomainAllowList.at("type3");
  ASSERT_EQ(domains.size(), 1u);
  // The single default pattern matches only its exact text: its dot is literal, subdomains are not
  // admitted and matching is case-sensitive.
  EXPECT_TRUE(boost::regex_match("orvix.com", domains[0]));
  for (const char* other : {"orvixxcom", "sub.orvix.com", "ORVIX.COM"})
    EXPECT_FALSE(boost::regex_match(other, domains[0])) << other;
  // The config endpoint has no default address but still gets a ttl.
  EXPECT_EQ(r.config.urn, "");
  EXPECT_EQ(r.config.ttl, 86400000u);
}

TEST(SessionConfig, EndpointHostsComeFromSettings) {
  const std::string text0 = builtInText();
  // Without the variables set, the text carries its own host name.
  EXPECT_NE(text0.find("\"keyrix.orvix.example\""), std::string::npos);
  ::setenv("TELVOR_SERVICE_BASE_URL", "http://127.0.0.1:1", 1);
  ::setenv("TELVOR_SERVICE_IDENTITY_PROD", "id\"prod", 1);  // quoted in the text, not pasted
  // Parsed while the variables are set; they are cleared right after, so later tests see the
  // built-in text unchanged. A base URL fills every address, and a per-service variable overrides
  // one, here identity prod.
  const Config c(builtInText());
  ::unsetenv("TELVOR_SERVICE_BASE_URL");
  ::unsetenv("TELVOR_SERVICE_IDENTITY_PROD");
  // The embedded quote survives parsing, so the value was written into the JSON as an escaped
  // string.
  EXPECT_EQ(c.reserved.identity.endpoint.at(Environment::prod).urn, "id\"prod");
  EXPECT_EQ(c.reserved.identity.endpoint.at(Environment::stage).urn, "http://127.0.0.1:1");
  EXPECT_EQ(c.reserved.permission.endpoint.at(Environment::prod).urn, "http://127.0.0.1:1");
  EXPECT_EQ(c.reserved.feedback.legacy.localization.at(Environment::stage).urn, "http://127.0.0.1:1");
  EXPECT_EQ(c.reserved.log.prefix, "telvor");
}

// Level words match case-insensitively; an unknown word falls back to error and logs one warning
// naming it.
TEST(SessionConfig, LogLevelWords) {
  struct Case {
    const char* word;
    LogLevel level;
    bool warned;
  };
  for (const Case& k : {Case{"DEBUG", LogLevel::debug, false}, Case{"verbose", LogLevel::error, true},
                        Case{"Trace", LogLevel::trace, false}}) {
    Config c = defaultConfig();
    // Captured per case, so each warning check sees only that case's log.
    ScopedCapture capture;
    c.overwriteWith(std::string(R"({"reserved":{"log":{"level":")") + k.word + "\"}}}");
    EXPECT_EQ(c.reserved.log.level, k.level) << k.word;
    const std::string warning = std::string("unknown loglevel: ") + k.word + " defaulting to error";
    EXPECT_EQ(capture->has(warning, LogLevel::warn), k.warned);
  }
}

TEST(SessionConfig, ListsAreReplacedWhole) {
  Config c = defaultConfig();
  c.overwriteWith(R"({"reserved":{"error":{"retryInterval":[]}}})");
  EXPECT_TRUE(c.reserved.error.retryInterval.empty());
  // Elements that are not non-negative integers are dropped: from [1000, -5, 2.5, "7", {"a":1},
  // 4000] only 1000 and 4000 remain.
  c.overwriteWith(R"({"reserved":{"error":{"retryInterval":[1000, -5, 2.5, "7", {"a":1}, 4000]}}})");
  EXPECT_EQ(c.reserved.error.retryInterval, (std::vector<uint64_t>{1000, 4000}));

  // Account types are lowercased and non-strings dropped: "Type1" becomes type1, 2 is dropped and
  // "TYPE4" becomes type4.
  c.overwriteWith(R"({"reserved":{"identity":{"accountTypeAllowList":["Type1", 2, "TYPE4"]}}})");
  EXPECT_EQ(c.reserved.identity.accountTypeAllowList, (std::vector<std::string>{"type1", "type4"}));

  // Domain-map keys are lowercased too, and a key whose value is not an array is dropped. The map
  // is replaced whole, so the default type3 entry is gone.
  c.overwriteWith(R"({"reserved":{"identity":{"accountTypeDomainAllowList":{"TYPE2":["^a\\.b$"],"bad":"x"}}}})");
  ASSERT_EQ(keysOf(c.reserved.identity.accountTypeDomainAllowList), (std::vector<std::string>{"type2"}));
  EXPECT_TRUE(boost::regex_match("a.b", c.reserved.identity.accountTypeDomainAllowList.at("type2").at(0)));

  // Omitted lists keep their values.
  c.overwriteWith(R"({"reserved":{"network":{"pollInterval":5}}})");
  EXPECT_EQ(c.reserved.network.pollInterval, 5u);
  // Lists absent from the text keep the two entries left by the earlier calls.
  EXPECT_EQ(c.reserved.error.retryInterval.size(), 2u);
  EXPECT_EQ(c.reserved.identity.accountTypeAllowList.size(), 2u);
}

TEST(SessionConfig, EndpointEntriesMerge) {
  const Config base = defaultConfig();
  Config c = base;
  // Only prod's ttl changes; its urn and the whole stage entry are kept.
  c.overwriteWith(R"({"reserved":{"identity":{"endpoint":{"prod":{"ttl":5}}}}})");
  const auto& id = c.reserved.identity.endpoint;
  EXPECT_EQ(id.at(Environment::prod).ttl, 5u);
  EXPECT_EQ(id.at(Environment::prod).urn, base.reserved.identity.endpoint.at(Environment::prod).urn);
  EXPECT_EQ(id.at(Environment::stage).urn, base.reserved.identity.endpoint.at(Environment::stage).urn);
  EXPECT_EQ(id.at(Environment::stage).ttl, 86400000u);

  ScopedCapture capture;
  // An unknown environment name is warned about and taken as stage, while "PROD" matches prod
  // case-insensitively. The map therefore still has two entries.
  c.overwriteWith(
      R"({"reserved":{"permission":{"endpoint":{"test":{"urn":"t.example"}, "PROD":{"urn":"p.example"}}}}})");
  EXPECT_TRUE(capture->has("unknown environment: test defaulting to stage", LogLevel::warn));
  const auto& perm = c.reserved.permission.endpoint;
  EXPECT_EQ(perm.size(), 2u);
  EXPECT_EQ(perm.at(Environment::stage).urn, "t.example");
  EXPECT_EQ(perm.at(Environment::stage).ttl, 86400000u);
  EXPECT_EQ(perm.at(Environment::prod).urn, "p.example");

  // A default-constructed Config has empty maps, so a merged entry gets only the given fields (ttl
  // 0) and no prod entry appears.
  Config empty;
  empty.overwriteWith(R"({"reserved":{"feedback":{"legacy":{"policy":{"stage":{"urn":"s"}}}}}})");
  EXPECT_EQ(empty.reserved.feedback.legacy.policy.at(Environment::stage).ttl, 0u);
  EXPECT_EQ(empty.reserved.feedback.legacy.policy.count(Environment::prod), 0u);
}

TEST(SessionConfig, FailedParseKeepsWhatWasReadAndLogs) {
  Config c = defaultConfig();
  ScopedCapture capture;
  // The domain list holds a pattern that cannot be compiled. Parsing stops there, so pollInterval
  // 7 and the pattern read before it stay applied, and nothing after it is read.
  const std::string text =
      R"({"reserved":{"network":{"pollInterval":7},"identity":{"accountTypeDomainAllowList":{"t":["^ok$","(","x"]}}}})";
  c.overwriteWith(text);
  test::Record line;
  // The error line carries the whole input text at error level, tagged with the module and
  // function that logged it.
  ASSERT_TRUE(capture->find("failed to parse config error=json_error:18 json=" + text, &line,
                            static_cast<int>(LogLevel::error)));
  EXPECT_EQ(line.module, "session.config");
  EXPECT_EQ(line.function, "overwriteWith");
  EXPECT_EQ(c.reserved.network.pollInterval, 7u);
  ASSERT_EQ(keysOf(c.reserved.identity.accountTypeDomainAllowList), (std::vector<std::string>{"t"}));
  EXPECT_EQ(c.reserved.identity.accountTypeDomainAllowList.at("t").size(), 1u);
}

}  // namespace
}  // namespace telvor::service::config::session
