// The product compatibility check: OS ranges, the walk over the product's versions with
// compatibility scripts, and the values it reports. Suites that run scripts are named
// CompatibilityScript*, so the ThreadSanitizer run can leave the script engine out.
#include "install/compatibility/compatibility_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/script/js_utils.h"
#include "install/tests/install_test_support.h"

namespace {

using install::CompatibilityCheck;
using install::CompatibilityDetails;
using install::CompatibilityResult;
using install::ScriptOutcome;
using installtest::FeedVersion;
using Fields = std::map<std::string, std::string>;

// A script whose function answers with this JSON text.
std::string answering(const std::string& json) {
  // The JSON text sits inside single quotes in the generated source, so it must hold no single
  // quote or backslash, and the function returns it as a string rather than an object.
  return "function checkCompatibility(clientInfo, hardware) { return '" + json + "'; }";
}
// A "success" result, which ScriptOutcomes maps to Pass with verdict -1 and no failing types.
const std::string kPass = answering(R"({"checkResult":"success"})");
// A fail with action "block" and one failing entry: outcome Block, verdict 1, types "cpu" and the
// single message "CPU too old".
const std::string kBlock =
    answering(R"({"checkResult":"fail","action":"block","failingList":[{"type":"cpu","message":"CPU too old"}]})");
// A fail with action "skip" and two entries; their types come back joined as "cpu ,gpu" (space
// before the comma) and the messages in list order.
const std::string kFail = answering(
    R"({"checkResult":"fail","action":"skip","failingList":[{"type":"cpu","message":"m1"},{"type":"gpu","message":"m2"}]})");
// A warn result with no action member, giving Warn and verdict 0.
const std::string kWarn = answering(R"({"checkResult":"warn","failingList":[{"type":"ram","message":"low memory"}]})");
// A script that throws; on its own it is NotEvaluated, and in the version walk it lets its version
// install with executionError set.
const std::string kThrows = "function checkCompatibility() { throw new Error('x'); }";

// Each test gets a fresh check_, and the feed it reads is whatever serveProducts last served.
class CompatibilityTest : public installtest::InstallTest {
 protected:
  // Gathers every out-parameter of checkProductCompatibility in one value; result starts at -1 and
  // is overwritten by the return value.
  struct Outcome {
    int32_t result = -1;
    CompatibilityDetails details;
    std::string minimumOs;
    Fields vod;
    // vod and fields carry the same facts under two key schemes, camelCase in vod and dotted
    // "lui." or "event." keys in fields, and the tests compare them in pairs.
    Fields fields;
  };
  // The tests list versions newest first; each FeedVersion gives a version, its compatibility
  // script and an optional OS range.
  Outcome check(const std::vector<FeedVersion>& versions) {
    serveProducts(installtest::productsFeed(versions));
    Outcome o;
    o.result = check_.checkProductCompatibility(o.details, o.minimumOs, o.vod, o.fields);
    return o;
  }
  // One check object serves every call in a test, so a hardware-summary thread started by one call
  // is still owned when a later call runs.
  CompatibilityCheck check_;
};

using CompatibilityRangesTest = CompatibilityTest;
using CompatibilityScriptTest = CompatibilityTest;

// checkOsRange answers whether os falls in any of the ranges and reports in minimum the lowest
// lower bound found, e.g. {"12.0-","10.14-10.15"} gives "10.14"; ranges with only an upper bound
// add nothing, so "-12.0" leaves it empty, and an empty list is satisfied.
TEST_F(CompatibilityRangesTest, RangesAgainstTheCurrentOs) {
  struct Case {
    std::vector<std::string> ranges;
    std::string os;
    bool satisfied;
    std::string minimum;
  } cases[] = {
      {{}, "10.9.0", true, ""},
      {{"10.13-10.15"}, "10.14.6", true, "10.13"},
      {{"10.13-10.15"}, "10.15.7", false, "10.13"},  // 10.15.7 is above 10.15
      {{"10.15"}, "10.15.0", false, "10.15"},        // a single version matches only itself
      {{"11.0-"}, "11.0.0", true, "11.0"},
      {{"11.0-"}, "14.2.1", true, "11.0"},
      {{"11.0-"}, "10.15.7", false, "11.0"},
      {{"-12.0"}, "11.6.0", true, ""},
      {{"-12.0"}, "12.0.0", false, ""},  // 12.0.0 is above 12.0
      {{"10.14-10.15", "12.0-"}, "11.2.0", false, "10.14"},
      {{"12.0-", "10.14-10.15"}, "10.14.1", true, "10.14"},
      {{"", "10.9-"}, "10.9.1", true, "10.9"},
      {{"10.12-10.13-10.14"}, "10.12.5", true, "10.12"},  // pieces after the second are ignored
      {{"10.12-10.13-10.14"}, "10.13.5", false, "10.12"},
  };
  // minimum is fresh for every case so a value left by an earlier row cannot pass by chance; the
  // messages name the OS and the range count to tell failing rows apart.
  for (const Case& c : cases) {
    std::string minimum;
    EXPECT_EQ(check_.checkOsRange(c.ranges, c.os, minimum), c.satisfied) << c.os << " " << c.ranges.size();
    EXPECT_EQ(minimum, c.minimum) << c.os;
  }
}

// With OS 13.6.0, 7.0.0 needs "14.0-" and is skipped, so its lower bound 14.0 is handed out as the
// minimum, while 6.0.0 ("10.15-") installs, giving OlderVersionCompatible.
TEST_F(CompatibilityRangesTest, NewestVersionAboveTheOsHandsOutItsMinimumAndAnOlderOneInstalls) {
  setOs(13, 6, 0);
  const Outcome o = check({{"7.0.0", "", "14.0-"}, {"6.0.0", "", "10.15-"}});
  EXPECT_EQ(o.result, static_cast<int32_t>(CompatibilityResult::OlderVersionCompatible));
  EXPECT_EQ(o.minimumOs, "14.0");
  EXPECT_EQ(o.vod.at("latestApplicableVersion"), "7.0.0");
  EXPECT_EQ(o.fields.at("lui.latest_applicable_version"), "7.0.0");
  // Skipped lists keep a trailing comma after every version, and each error_desc entry ends in "
  // {{|}} ".
  EXPECT_EQ(o.vod.at("versionsSkippedDueToOSRange"), "7.0.0,");
  EXPECT_EQ(o.fields.at("lui.versions_skipped_due_to_os_range"), "7.0.0,");
  EXPECT_EQ(o.vod.at("versionGettingInstalled"), "6.0.0");
  EXPECT_EQ(o.fields.at("event.error_type"), "qev");
  EXPECT_EQ(o.fields.at("event.error_code"), "707");
  EXPECT_EQ(o.fields.at("event.error_desc"), "VersionSkippedDueToOSRange:7.0.0 {{|}} ");
  EXPECT_TRUE(recorder_.contains("Minimum required OS is '14.0'", zuvu::LOG_LEVEL_WARN));
}

// OS 11.2.0 lies above both ranges, so no lower bound can be offered: minimum stays empty and
// nothing is installed.
TEST_F(CompatibilityRangesTest, OsBetweenTheRangesGivesNoMinimumAndEveryVersionSkippedIsIncompatible) {
  setOs(11, 2, 0);
  const Outcome o = check({{"7.0.0", "", "10.14-10.15"}, {"6.0.0", "", "10.13-10.14"}});
  EXPECT_EQ(o.result, static_cast<int32_t>(CompatibilityResult::NotCompatible));
  EXPECT_EQ(o.minimumOs, "");
  EXPECT_EQ(o.vod.at("versionsSkippedDueToOSRange"), "7.0.0,6.0.0,");
  // error_desc lists the skipped versions oldest first, the reverse of the skipped list above.
  EXPECT_EQ(o.fields.at("event.error_desc"),
            "VersionSkippedDueToOSRange:6.0.0 {{|}} VersionSkippedDueToOSRange:7.0.0 {{|}} ");
  EXPECT_EQ(o.vod.count("versionGettingInstalled"), 0u);
  EXPECT_TRUE(recorder_.contains("it lies in between required OS ranges", zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(recorder_.contains("All the versions are incompatibile. Showing Error.", zuvu::LOG_LEVEL_WARN));
}

// An empty feed is LatestCompatible and leaves both maps empty.
TEST_F(CompatibilityRangesTest, NoVersionsIsCompatible) {
  Outcome o = check({});
  EXPECT_EQ(o.result, static_cast<int32_t>(CompatibilityResult::LatestCompatible));
  EXPECT_TRUE(o.vod.empty());
  EXPECT_TRUE(o.fields.empty());
}

// Without a script to run the hardware summary is still complete once the script step joins
// its thread.
TEST_F(CompatibilityRangesTest, ScriptStepWaitsForTheHardwareSummaryThread) {
  // The second fetch joins the first thread, and with an empty script runCompatibilityScript still
  // returns NotEvaluated only after the summary holds an "os" member and the done line was logged.
  ASSERT_TRUE(check_.fetchHardwareSummary(true));
  ASSERT_TRUE(check_.fetchHardwareSummary(true));  // joins the first
  CompatibilityDetails details;
  std::string types;
  EXPECT_EQ(check_.runCompatibilityScript("", details, types), ScriptOutcome::NotEvaluated);
  EXPECT_NE(check_.hardwareSummary().find("\"os\""), std::string::npos) << check_.hardwareSummary();
  EXPECT_TRUE(recorder_.contains("Fetching Hardware Summary done", zuvu::LOG_LEVEL_INFO));
}

// The context's locale reaches the script's clientInfo argument; the script echoes both arguments
// back as failing messages so their exact text can be compared.
TEST_F(CompatibilityScriptTest, ScriptGetsTheClientInformationAndTheHardwareSummary) {
  ctx_->locale = "de_DE";
  ASSERT_TRUE(check_.fetchHardwareSummary(true));
  const std::string script =
      "function checkCompatibility(clientInfo, hardware) { return JSON.stringify({checkResult: 'warn', "
      "failingList: [{type: 'client', message: clientInfo}, {type: 'hardware', message: hardware}]}); }";
  CompatibilityDetails details;
  std::string types;
  EXPECT_EQ(check_.runCompatibilityScript(script, details, types), ScriptOutcome::Warn);
  EXPECT_EQ(details.scriptVerdict, 0);
  ASSERT_EQ(details.failingMessages.size(), 2u);
  // clientInfo is a newline-terminated JSON object with context "Qev" and the locale.
  EXPECT_EQ(details.failingMessages[0], "{\"context\":\"Qev\",\"locale\":\"de_DE\"}\n");
  EXPECT_FALSE(check_.hardwareSummary().empty());
  // The hardware argument is exactly the text hardwareSummary() returns.
  EXPECT_EQ(details.failingMessages[1], check_.hardwareSummary());
  EXPECT_EQ(types, "client ,hardware");
}

// Verdict is -1 for Pass and NotEvaluated, 0 for Warn and 1 for Block or Fail; result values match
// case-sensitively, member names do not, and any non-string, non-object, missing-function,
// throwing or empty script is NotEvaluated.
TEST_F(CompatibilityScriptTest, ScriptOutcomes) {
  struct Case {
    std::string script;
    ScriptOutcome outcome;
    int32_t verdict;
    std::string types;
  } cases[] = {
      {kPass, ScriptOutcome::Pass, -1, ""},
      {kWarn, ScriptOutcome::Warn, 0, "ram"},
      {kBlock, ScriptOutcome::Block, 1, "cpu"},
      {kFail, ScriptOutcome::Fail, 1, "cpu ,gpu"},
      {answering(R"({"checkResult":"fail"})"), ScriptOutcome::Fail, 1, ""},
      {answering(R"({"checkResult":"Success"})"), ScriptOutcome::NotEvaluated, -1, ""},  // values are exact
      {answering(R"({"CHECKRESULT":"warn"})"), ScriptOutcome::Warn, 0, ""},              // member names are not
      {answering("not json"), ScriptOutcome::NotEvaluated, -1, ""},
      {answering("[1,2]"), ScriptOutcome::NotEvaluated, -1, ""},
      {kThrows, ScriptOutcome::NotEvaluated, -1, ""},
      {"function checkCompatibility() { return 42; }", ScriptOutcome::NotEvaluated, -1, ""},
      {"function other() { return 'x'; }", ScriptOutcome::NotEvaluated, -1, ""},
      {"", ScriptOutcome::NotEvaluated, -1, ""},
  };
  for (const Case& c : cases) {
    CompatibilityDetails details;
    std::string types;
    EXPECT_EQ(check_.runCompatibilityScript(c.script, details, types), c.outcome) << c.script;
    EXPECT_EQ(details.scriptVerdict, c.verdict) << c.script;
    EXPECT_EQ(types, c.types) << c.script;
  }
}

// The time limit is process-wide, so the old value is saved and put back; EXPECT_EQ does not
// return early, so the restore always runs.
TEST_F(CompatibilityScriptTest, ScriptThatRunsPastTheLimitIsNotEvaluated) {
  const double limit = JSUtils::scriptTimeLimit();
  JSUtils::setScriptTimeLimit(0.3);
  CompatibilityDetails details;
  std::string types;
  // An endless loop cut off at 0.3 seconds counts as NotEvaluated.
  EXPECT_EQ(check_.runCompatibilityScript("function checkCompatibility() { for (;;) {} }", details, types),
            ScriptOutcome::NotEvaluated);
  JSUtils::setScriptTimeLimit(limit);
}

// A block on the newest version stops the walk, so 6.0.0's throwing script never runs and no
// executionError appears.
TEST_F(CompatibilityScriptTest, NewestBlockingVersionEndsTheWalk) {
  const Outcome o = check({{"6.1.0", kBlock}, {"6.0.0", kThrows}});
  EXPECT_EQ(o.result, static_cast<int32_t>(CompatibilityResult::NotCompatible));
  EXPECT_EQ(o.details.scriptVerdict, 1);
  EXPECT_EQ(o.details.failingMessages, std::vector<std::string>{"CPU too old"});
  EXPECT_EQ(o.vod.at("versionBlocking"), "6.1.0");
  EXPECT_EQ(o.fields.at("lui.version_blocking"), "6.1.0");
  // The per-version key replaces the dots of the version with underscores: 6.1.0 becomes
  // failingParams_6_1_0.
  EXPECT_EQ(o.vod.at("failingParams_6_1_0"), "cpu");
  EXPECT_EQ(o.fields.at("lui.failing_params_6_1_0"), "cpu");
  EXPECT_EQ(o.fields.at("event.error_code"), "706");
  EXPECT_EQ(o.fields.at("event.error_desc"), "VersionBlocking:6.1.0 {{|}} ");
  // The older version's script never ran.
  EXPECT_EQ(o.vod.count("executionError"), 0u);
}

// A script skip moves on to the next version; latestApplicableVersion stays the newest one while
// versionGettingInstalled names 6.0.0.
TEST_F(CompatibilityScriptTest, NewestSkippedByItsScriptOlderPasses) {
  const Outcome o = check({{"6.1.0", kFail}, {"6.0.0", kPass}});
  EXPECT_EQ(o.result, static_cast<int32_t>(CompatibilityResult::OlderVersionCompatible));
  EXPECT_EQ(o.vod.at("versionsSkippedDueToScript"), "6.1.0,");
  EXPECT_EQ(o.fields.at("lui.versions_skipped_due_to_script"), "6.1.0,");
  EXPECT_EQ(o.vod.at("versionGettingInstalled"), "6.0.0");
  EXPECT_EQ(o.vod.at("latestApplicableVersion"), "6.1.0");
  EXPECT_EQ(o.vod.at("failingParams_6_1_0"), "cpu ,gpu");
  EXPECT_EQ(o.details.scriptVerdict, 1);
  // The passing version adds no details, so those of the skipped 6.1.0 remain.
  EXPECT_EQ(o.details.failingMessages, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(o.fields.at("event.error_desc"), "VersionSkippedDueToScript:6.1.0 {{|}} ");
}

// A warning on the newest version gives LatestPermissive, and its error_desc entry has no " {{|}}
// " ending.
TEST_F(CompatibilityScriptTest, WarningsOfTheNewestAndOfAnOlderVersion) {
  Outcome latest = check({{"6.1.0", kWarn}, {"6.0.0", kPass}});
  EXPECT_EQ(latest.result, static_cast<int32_t>(CompatibilityResult::LatestPermissive));
  EXPECT_EQ(latest.vod.at("versionPermissive"), "6.1.0");
  EXPECT_EQ(latest.vod.at("failingParams_6_1_0"), "ram");
  EXPECT_EQ(latest.details.scriptVerdict, 0);
  EXPECT_EQ(latest.fields.at("event.error_desc"), "versionPermissive:6.1.0");

  // Newest skipped, older warns: OlderVersionPermissive, with the permissive entry placed before
  // the skip entries and joined by " | ".
  Outcome older = check({{"6.1.0", kFail}, {"6.0.0", kWarn}});
  EXPECT_EQ(older.result, static_cast<int32_t>(CompatibilityResult::OlderVersionPermissive));
  EXPECT_EQ(older.fields.at("lui.version_permissive"), "6.0.0");
  // The warning's details replace those of the skipped newest version.
  EXPECT_EQ(older.details.failingMessages, std::vector<std::string>{"low memory"});
  EXPECT_EQ(older.fields.at("event.error_desc"), "versionPermissive:6.0.0 | VersionSkippedDueToScript:6.1.0 {{|}} ");
  EXPECT_EQ(older.fields.at("event.error_code"), "706");
}

// A script that cannot be evaluated does not skip its version: 6.1.0 installs and 6.0.0's blocking
// script is never reached, so the verdict stays -1.
TEST_F(CompatibilityScriptTest, ScriptThatCannotBeEvaluatedLetsTheVersionInstall) {
  const Outcome o = check({{"6.1.0", kThrows}, {"6.0.0", kBlock}});
  EXPECT_EQ(o.result, static_cast<int32_t>(CompatibilityResult::LatestCompatible));
  EXPECT_EQ(o.vod.at("executionError"), "true");
  EXPECT_EQ(o.fields.at("lui.execution_error"), "true");
  EXPECT_EQ(o.vod.at("versionGettingInstalled"), "6.1.0");
  EXPECT_EQ(o.fields.at("event.error_code"), "706");
  EXPECT_EQ(o.fields.at("event.error_desc"), "ExecutionError:6.1.0 {{|}} ");
  EXPECT_EQ(o.details.scriptVerdict, -1);
}

// A disabled version leaves no trace at all; 6.1.0 is then the newest, and vod holds only the two
// install keys.
TEST_F(CompatibilityScriptTest, UnavailableVersionsPassSilentlyAndTheNextCountsAsNewest) {
  FeedVersion disabled{"7.0.0", kBlock};
  disabled.disabled = true;
  const Outcome o = check({disabled, {"6.1.0", kPass}});
  EXPECT_EQ(o.result, static_cast<int32_t>(CompatibilityResult::LatestCompatible));
  EXPECT_EQ(o.vod.at("latestApplicableVersion"), "6.1.0");
  EXPECT_EQ(o.vod.at("versionGettingInstalled"), "6.1.0");
  EXPECT_EQ(o.vod.size(), 2u);
  EXPECT_EQ(o.fields.count("event.error_desc"), 0u);
}

// The workflow's form takes the verdict as the failure record's index.
TEST_F(CompatibilityScriptTest, WorkflowFormFillsTheFailureRecord) {
  // Called through the generic ::CompatibilityCheck form, which fills a CompatibilityFailure whose
  // index is the block verdict 1 and whose failed list holds the block's message.
  serveProducts(installtest::productsFeed({{"6.1.0", kBlock}}));
  ::CompatibilityCheck& generic = check_;
  CompatibilityFailure failure;
  std::string minimumOs;
  Fields vod;
  Fields fields;
  EXPECT_EQ(generic.checkProductCompatibility(failure, minimumOs, vod, fields), 1);
  EXPECT_EQ(failure.index, 1);
  EXPECT_EQ(failure.failed, std::vector<std::string>{"CPU too old"});
}

}  // namespace
