/*
 * Tests the ingest block rules: the default rules, the rules that start-up flag items add (with
 * the error lines that bad items leave), the hashed form of the keys and the single process-wide
 * rule set. Each test builds a fresh set through Build and asks IsIngestEventAllowed about chosen
 * sub-category, status and OS-code triples.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string_view>

#include "zyn/ingest/IngestBlockRules.h"
#include "zyn/ingest/tests/IngestTestSupport.h"

namespace orvix::zyn::internal {
namespace {

class BlockRulesTest : public test::IngestTest {
 protected:
  // A rule set built afresh from these start-up flag values.
  IngestBlockRuleSet Build(std::map<std::string, std::string> flags) {
    // The reader answers only for names in `flags` and only for the kStartupFlags snapshot; any
    // other name or snapshot gets the default value and false, so the loaded rules differ from the
    // defaults only by these flags.
    SetFeatureFlagValueReader([flags](const std::string& name, const std::string& defaultValue, std::string& value,
                                      int snapshot) {
      const auto found = flags.find(name);
      value = found != flags.end() && snapshot == kStartupFlags ? found->second : defaultValue;
      return found != flags.end() && snapshot == kStartupFlags;
    });
    // Clearing the log here means ErrorLines afterwards counts only the lines this build writes.
    ClearLog();
    return BuildIngestBlockRuleSet(LoadIngestBlockRules());
  }

  struct Check {
    int32_t subCategory;
    int32_t status;
    const char* osCode;
    bool allowed;
  };
  void Expect(const IngestBlockRuleSet& rules, std::initializer_list<Check> checks, const std::string& label) {
    for (const Check& check : checks) {
      // Each check is asked twice, so a lookup whose answer changed after the first call would
      // fail.
      for (int repeat = 0; repeat < 2; ++repeat) {
        EXPECT_EQ(IsIngestEventAllowed(rules, check.subCategory, check.status, check.osCode), check.allowed)
            << label << ": " << check.subCategory << " " << check.status << " '" << check.osCode << "'";
      }
    }
  }
};

// The default rules block some codes outright: -25299 is blocked under sub-categories 7 and 800.
// Others are blocked only in pairs: sub-category 1 with status 0 or 110 but not 5, sub-category 3
// with status 110, and -25300 with 415 or 410 but not 419.
TEST_F(BlockRulesTest, DefaultsBlockKeychainNoiseAndRoutineProfileAnswers) {
  const IngestBlockRuleSet rules = Build({});
  Expect(rules,
         {{415, 0, "-25300", false},
          {415, 0, "0", true},
          {7, 3, "-25299", false},
          {800, 0, "-25299", false},
          {1, 0, "1", false},
          {1, 110, "1", false},
          {1, 5, "1", true},
          {3, 110, "0", false},
          {3, 0, "0", true},
          {410, 239, "-25300", false},
          {419, 240, "-25300", true}},
         "defaults");
  // Building the defaults writes no error line.
  EXPECT_EQ(ErrorLines("ZynIngestFilterEvent"), 0u);
}

// These cases show what happens to bad items. A non-number ("abc") in the sub-category list is
// skipped and 102 after it still blocks. A bad status ("7-x") or a doubled dash ("410--17") ends
// its flag, so 12-3 and 411-5 are never added. A zero sub-category is skipped and 6-1 still
// counts. A trailing empty OS code adds nothing, but an empty code between commas blocks "".
TEST_F(BlockRulesTest, FlagItemsAddRulesAndBadItemsAreSkippedOrEndTheirFlag) {
  const struct {
    const char* flag;
    const char* value;
    std::initializer_list<Check> checks;
    size_t errorLines;
  } kCases[] = {
      {"IngestBlockSubCategory", "101,abc,0,102", {{101, 0, "0", false}, {102, 7, "x", false}, {103, 0, "0", true}}, 1},
      {"IngestBlockSubCatStatusCode",
       "5-0,7-x,12-3-4,9-1",
       {{5, 0, "0", false}, {5, 1, "0", true}, {7, 0, "0", true}, {12, 3, "0", true}, {9, 1, "0", true}},
       1},
      {"IngestBlockSubCatStatusCode", "0-5,6-1", {{0, 5, "0", true}, {6, 1, "0", false}}, 1},
      {"IngestBlockSubCatOSCode", "410-17", {{410, 0, "17", false}, {411, 0, "17", true}}, 0},
      {"IngestBlockSubCatOSCode", "410--17,411-5", {{410, 0, "-17", true}, {411, 0, "5", true}}, 1},
      {"IngestBlockOsErrorCode", "-17,", {{3, 0, "-17", false}, {3, 0, "", true}}, 0},
      {"IngestBlockOsErrorCode", "-17,,1", {{3, 0, "-17", false}, {3, 0, "", false}, {3, 0, "1", false}}, 0},
  };
  for (const auto& c : kCases) {
    const IngestBlockRuleSet rules = Build({{c.flag, c.value}});
    Expect(rules, c.checks, std::string(c.flag) + "=" + c.value);
    EXPECT_EQ(ErrorLines("ZynIngestFilterEvent"), c.errorLines) << c.flag << "=" << c.value;
    // The defaults stay beside the flag's rules.
    EXPECT_FALSE(IsIngestEventAllowed(rules, 415, 0, "-25300")) << c.flag;
  }
}

// Every key is the decimal text of std::hash<std::string_view> over a key text such as
// "sub_1|zyn_stat_110". The 100-character code shows that long codes are hashed whole.
TEST_F(BlockRulesTest, TheSetHoldsHashedKeyTextsAndIsBuiltOncePerProcess) {
  const auto hashed = [](std::string_view key) { return std::to_string(std::hash<std::string_view>()(key)); };
  EXPECT_EQ(MakeOsErrorBlockKey("-25299"), hashed("-25299"));
  EXPECT_EQ(MakeSubCategoryBlockKey(-4), hashed("sub_-4"));
  EXPECT_EQ(MakeSubCatStatusBlockKey(1, 110), hashed("sub_1|zyn_stat_110"));
  const std::string longCode(100, '7');
  EXPECT_EQ(MakeSubCatOsCodeBlockKey(410, longCode), hashed("sub_410|os_err_" + longCode));
  // A freshly built default set can be searched directly with a made key.
  EXPECT_TRUE(Build({}).count(MakeSubCatStatusBlockKey(1, 110)));

  // Build does not touch the shared set: after building with flag item 77, GetIngestBlockRules
  // returns the same object and 77 stays allowed.
  const IngestBlockRuleSet& first = GetIngestBlockRules();
  Build({{"IngestBlockSubCategory", "77"}});
  EXPECT_EQ(&GetIngestBlockRules(), &first);
  EXPECT_TRUE(IsIngestEventAllowed(GetIngestBlockRules(), 77, 0, "0"));
}

}  // namespace
}  // namespace orvix::zyn::internal
