/*
 * Checks the process-wide logger slot and the logging macros through a CaptureLogger whose Sink
 * collects records: installing, keeping and resetting a logger, skipping message building when no
 * logger or a higher level rules a statement out, and LogScope's Begin and End lines. The first
 * test empties the slot again at its end.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "telvor/core/logging/log.h"
#include "telvor/core/logging/log_scope.h"
#include "test_support.h"

namespace telvor {
namespace {

using test::CaptureLogger;
using test::Record;
using test::ScopedCapture;
using test::Sink;

// Counts calls to counted, so a test can tell whether a message argument was evaluated.
int evaluated = 0;
std::string counted(const char* text) {
  ++evaluated;
  return text;
}

// Throws while a message is built, to check that the macro swallows it.
std::string throwing() { throw std::runtime_error("while building"); }

TEST(LoggerSlot, InstallKeepResetAndSkip) {
  auto sink = std::make_shared<Sink>();
  // Installing writes a start line to the new logger's sink.
  setLogger(std::make_unique<CaptureLogger>(sink, LogLevel::info));
  EXPECT_TRUE(sink->has("start logger", LogLevel::info));

  // A second logger does not replace the installed one; the caller keeps it.
  auto otherSink = std::make_shared<Sink>();
  std::unique_ptr<Logger> other = std::make_unique<CaptureLogger>(otherSink, LogLevel::trace);
  Logger* otherRaw = other.get();
  setLoggerIfUnset(other);
  // The caller's pointer is unchanged, so other still owns its logger and its sink stays empty.
  EXPECT_EQ(other.get(), otherRaw);
  TELVOR_LOG(info, "m", "to the first %d", 1);
  EXPECT_TRUE(sink->has("to the first 1", LogLevel::info));
  EXPECT_TRUE(otherSink->records().empty());

  resetLogger();
  EXPECT_TRUE(sink->has("stop logger", LogLevel::info));
  // Reset stops the logger once, writes a stop line and leaves the slot empty.
  EXPECT_EQ(sink->stops, 1);
  EXPECT_EQ(globalLogger()->get(), nullptr);

  // With no logger statements are skipped without building their message.
  const size_t before = sink->records().size();
  evaluated = 0;
  TELVOR_SLOG(error, "m", counted("skipped"));
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(sink->records().size(), before);

  // An empty slot takes the offered logger.
  setLoggerIfUnset(other);
  // With the slot empty, setLoggerIfUnset moves the logger out of other.
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(globalLogger()->get(), otherRaw);
  resetLogger();
}

TEST(LoggerSlot, LevelIsCheckedAtTheCallSite) {
  ScopedCapture capture(LogLevel::warn);
  evaluated = 0;
  TELVOR_SLOG(info, "m", counted("too detailed"));
  TELVOR_SLOG(warn, "m", counted("kept ") << 7);
  // Only the warn statement built its message, so evaluated ends at one.
  EXPECT_EQ(evaluated, 1);

  Record r;
  ASSERT_TRUE(capture->find("kept 7", &r));
  EXPECT_EQ(r.level, static_cast<int>(LogLevel::warn));
  EXPECT_EQ(r.module, "m");
  // The record carries the enclosing function, gtest's TestBody, and the file's name without its
  // folder.
  EXPECT_EQ(r.function, "TestBody");
  EXPECT_EQ(r.file, "logger_test.cpp");
  EXPECT_GT(r.line, 0);

  // Level always writes only always statements; an exception while building is swallowed.
  (*globalLogger())->setLevel(static_cast<int>(LogLevel::always));
  TELVOR_LOG(error, "m", "not written");
  TELVOR_LOG(always, "m", "written");
  EXPECT_FALSE(capture->find("not written"));
  EXPECT_TRUE(capture->find("written"));
  EXPECT_NO_THROW(TELVOR_SLOG(always, "m", throwing()));
}

TEST(LogScope, BeginEndAppendAndMove) {
  ScopedCapture capture(LogLevel::info);
  const int x = 0;
  {
    // The scope gathers its text through operator<< and writes it with Begin when begin() is
    // called.
    TELVOR_LOG_SCOPE(scope, info, "api");
    scope << "call " << std::string("submit") << " at " << static_cast<const void*>(&x);
    scope.begin();
    {
      LogScope moved(std::move(scope));  // only the new scope writes the End line
    }
  }
  // The address is formatted by addressText so the expected line matches the logged one.
  const std::string text = "call submit at " + test::addressText(&x);
  std::vector<Record> records;
  for (const auto& r : capture->records())
    if (r.module == "api") records.push_back(r);
  // Exactly two api lines show the moved-from scope wrote no End line.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Begin " + text);
  EXPECT_EQ(records[1].message, "End " + text);
  EXPECT_EQ(records[1].module, "api");
  EXPECT_EQ(records[1].file, "logger_test.cpp");

  // Below the logger's level a scope writes nothing.
  {
    TELVOR_LOG_SCOPE(quiet, debug, "api");
    quiet << "hidden";
    quiet.begin();
  }
  EXPECT_FALSE(capture->find("hidden"));
}

}  // namespace
}  // namespace telvor
