/*
 * Tests JSUtils::runScriptFunction, which evaluates a script and calls a named function in it with
 * string arguments. On success it writes the function's string return into result; on failure it
 * writes a tag such as "JSFunctionCallError|" with an optional message, and it returns whether the
 * call succeeded. A table of cases covers call outcomes, and separate tests cover syntax errors,
 * logging, a fresh context per call and the time limit.
 */
#include "foundation/script/js_utils.h"

#include <gtest/gtest.h>

#include "foundation/log/log_levels.h"
#include "foundation/tests/support/log_capture.h"

namespace {

// ok and result are the expected return value and result string. Failed calls expect an error tag
// in place of a string.
struct CallCase {
  const char* name;
  const char* script;
  const char* function;
  std::vector<std::string> arguments;
  bool ok;
  const char* result;
};

class JSUtilsCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(JSUtilsCall, ResultMatches) {
  const CallCase& c = GetParam();
  // Starts as "stale", so every case, failures included, must overwrite it.
  std::string result = "stale";
  EXPECT_EQ(JSUtils::runScriptFunction(c.script, c.function, c.arguments, result), c.ok);
  EXPECT_EQ(result, c.result);
}

// Each case's name becomes its test name. Only a string return counts as success, so 42 fails. A
// function name that holds code is refused rather than run. A throw at top level keeps its message
// after the tag, whereas call failures end at "|".
INSTANTIATE_TEST_SUITE_P(
    Cases, JSUtilsCall,
    ::testing::Values(
        CallCase{"TwoArguments", "function check(a, b) { return a + '/' + b; }", "check", {"x", "y"}, true, "x/y"},
        CallCase{"NoArguments", "function f() { return 'none:' + arguments.length; }", "f", {}, true, "none:0"},
        CallCase{"Utf8RoundTrip", "function echo(s) { return s + '\u00e9'; }", "echo", {"\u00fc"}, true,
                 "\u00fc\u00e9"},
        CallCase{"ArgumentsAreStrings", "function t(a) { return typeof a; }", "t", {"12"}, true, "string"},
        CallCase{"NumberResult", "function n() { return 42; }", "n", {}, false, "JSFunctionCallError|"},
        CallCase{"Throws", "function t() { throw new Error('boom'); }", "t", {}, false, "JSFunctionCallError|"},
        CallCase{"Missing", "function other() { return 'x'; }", "check", {}, false, "JSFunctionCallError|"},
        CallCase{"NameIsNotIdentifier", "function f() { return 'x'; }", "f(); globalThis.pwned = 1; f", {}, false,
                 "JSFunctionCallError|"},
        CallCase{"EvaluationThrows", "throw new Error('top');", "f", {}, false, "JSEvaluateError|Error: top"}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// The syntax error tag must be followed by the engine's own message, and two error lines are
// logged.
TEST(JSUtils, SyntaxErrorCarriesEngineMessage) {
  LogCapture log;
  std::string result;
  EXPECT_FALSE(JSUtils::runScriptFunction("function f( { return 1; }", "f", {}, result));
  EXPECT_EQ(result.rfind("JSSyntaxError|", 0), 0u) << result;
  EXPECT_GT(result.size(), std::string("JSSyntaxError|").size());
  EXPECT_TRUE(log.contains("JS Error: Incorrect Syntax.", zuvu::LOG_LEVEL_ERROR));
  EXPECT_TRUE(log.contains("JS Error: Incorrect Syntax Exception: ", zuvu::LOG_LEVEL_ERROR));
}

// A non-string return logs two errors, each tagged with the ZUVUUtils library and JSUtils module.
TEST(JSUtils, NonStringResultIsLogged) {
  LogCapture log;
  std::string result;
  EXPECT_FALSE(JSUtils::runScriptFunction("function n() { return 1; }", "n", {}, result));
  EXPECT_TRUE(log.contains("Return value of JScript is not a string or an exception occured in JSScript passed for "
                           "execution.",
                           zuvu::LOG_LEVEL_ERROR));
  EXPECT_TRUE(log.contains("JS Error: Failed in function execution.", zuvu::LOG_LEVEL_ERROR));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.library, "ZUVUUtils");
    EXPECT_EQ(line.module, "JSUtils");
  }
}

// counter would reach 2 on the second call if the first call's globals survived, so both calls
// must return "1".
TEST(JSUtils, EachCallHasAFreshContext) {
  const char* script = "var counter = (typeof counter === 'undefined') ? 0 : counter; "
                       "function bump() { counter += 1; return '' + counter; }";
  std::string first, second;
  ASSERT_TRUE(JSUtils::runScriptFunction(script, "bump", {}, first));
  ASSERT_TRUE(JSUtils::runScriptFunction(script, "bump", {}, second));
  EXPECT_EQ(first, "1");
  EXPECT_EQ(second, "1");
}

// The limit is shared by all calls, so it is restored at the end. An endless loop inside the
// function gives a call error, while one at top level gives an evaluation error.
TEST(JSUtils, EndlessScriptIsStopped) {
  double saved = JSUtils::scriptTimeLimit();
  JSUtils::setScriptTimeLimit(0.05);
  std::string result;
  EXPECT_FALSE(JSUtils::runScriptFunction("function spin() { for (;;) {} }", "spin", {}, result));
  EXPECT_EQ(result.rfind("JSFunctionCallError|", 0), 0u) << result;
  EXPECT_FALSE(JSUtils::runScriptFunction("for (;;) {}", "f", {}, result));
  EXPECT_EQ(result.rfind("JSEvaluateError|", 0), 0u) << result;
  JSUtils::setScriptTimeLimit(saved);
}

}  // namespace
