/*
 * Tests the command-line parser: each case builds an argv array, parses it, and then checks the
 * stored name and value pairs and the log lines written while parsing. The first entry is the
 * program path and is never stored as an argument. Malformed entries are logged at level 50 and
 * skipped, but parsing still succeeds.
 */
#include "foundation/cmdline/command_line_parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/tests/support/log_capture.h"

namespace {

// The vector's size and data stand in for argc and argv, so the first string acts as the program
// path.
bool parseArgs(CommandLineParser& p, std::vector<const char*> args) {
  return p.parse(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineParser, StoresNamesAndValues) {
  LogCapture log;
  CommandLineParser p;
  // "--test" has no '=' and stores an empty value. "--a=b=c" is split at its first '='. "--empty="
  // is stored with an empty value.
  ASSERT_TRUE(parseArgs(p, {"/app", "--locale=fr_FR", "--test", "--a=b=c", "--empty="}));
  std::string v;
  EXPECT_TRUE(p.getArgumentValue("locale", v));
  EXPECT_EQ(v, "fr_FR");
  EXPECT_TRUE(p.getArgumentValue("test", v));
  EXPECT_EQ(v, "");
  EXPECT_TRUE(p.getArgumentValue("a", v));
  EXPECT_EQ(v, "b=c");
  EXPECT_TRUE(p.hasArgument("empty"));
  EXPECT_EQ(p.arguments().size(), 4u);
  // The count logged includes the program path: 5 strings give 4 stored arguments.
  EXPECT_TRUE(log.contains("Number of command line arguments is 5", 30));
  EXPECT_EQ(log.lines().front().module, "CommandLineParser");
  EXPECT_EQ(log.lines().front().library, "ZUVUUtils");
}

TEST(CommandLineParser, MalformedArgumentsAreLoggedAndSkipped) {
  LogCapture log;
  CommandLineParser p;
  // A single dash, an empty key and a repeated name are each logged. "--Locale" differs from
  // "locale" only by case, so it is stored as a separate name.
  ASSERT_TRUE(parseArgs(p, {"/app", "-locale=fr_FR", "--=x", "--mode=silent", "--mode=RVT", "-psn_0_12345",
                            "--Locale=x"}));
  std::string v = "unchanged";
  // On a miss, the output string keeps the value it held before the call.
  EXPECT_FALSE(p.getArgumentValue("locale", v));
  EXPECT_EQ(v, "unchanged");
  EXPECT_TRUE(p.getArgumentValue("mode", v));
  // The first "--mode" wins, and the second is refused.
  EXPECT_EQ(v, "silent");
  EXPECT_TRUE(p.hasArgument("Locale"));
  EXPECT_TRUE(log.contains("The \"--\" is not there for the argument.", 50));
  EXPECT_TRUE(log.contains("The argument key is empty for --=x", 50));
  EXPECT_TRUE(log.contains("The argument mode already sepecified", 50));
  // Three level-50 lines: the "-psn" argument is skipped silently.
  EXPECT_EQ(log.countAtLevel(50), 3);
}

TEST(CommandLineParser, ArgumentCountEdges) {
  LogCapture log;
  CommandLineParser zero;
  // A zero count with no argv fails and logs, while a lone program path succeeds with nothing
  // stored.
  EXPECT_FALSE(zero.parse(0, nullptr));
  EXPECT_TRUE(log.contains("Argument count is zero.", 50));
  CommandLineParser one;
  EXPECT_TRUE(parseArgs(one, {"/app"}));
  EXPECT_TRUE(one.arguments().empty());
}

}  // namespace
