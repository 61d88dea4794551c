/*
 * Exercises NativeLibrary against a fixture library whose path NATIVE_LIBRARY_FIXTURE supplies and
 * which exports native_library_fixture_answer returning 42. The tests pin the object's life cycle:
 * nothing resolves before load or after unload, a failed load is logged as one warning, and a move
 * leaves the source unloaded while the target keeps resolving symbols.
 */
#include <gtest/gtest.h>

#include <utility>

#include "foundation/dynlib/native_library.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/scratch_dir.h"

namespace {

using AnswerFn = int (*)();

TEST(NativeLibrary, LoadsAndFindsASymbol) {
  NativeLibrary lib;
  EXPECT_FALSE(lib.isLoaded());
  ASSERT_TRUE(lib.load(NATIVE_LIBRARY_FIXTURE));
  EXPECT_TRUE(lib.isLoaded());
  auto answer = reinterpret_cast<AnswerFn>(lib.getSymbol("native_library_fixture_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
}

TEST(NativeLibrary, MissingSymbolIsNullNotACrash) {
  NativeLibrary lib;
  ASSERT_TRUE(lib.load(NATIVE_LIBRARY_FIXTURE));
  EXPECT_EQ(lib.getSymbol("no_such_function"), nullptr);
  // A null name is treated like an unknown one, and the result is null.
  EXPECT_EQ(lib.getSymbol(nullptr), nullptr);
}

TEST(NativeLibrary, NothingIsLookedUpBeforeLoad) {
  NativeLibrary lib;
  // malloc is in the global scope; an unloaded library must not find it there.
  EXPECT_EQ(lib.getSymbol("malloc"), nullptr);
}

TEST(NativeLibrary, SecondLoadKeepsTheFirstLibrary) {
  NativeLibrary lib;
  ASSERT_TRUE(lib.load(NATIVE_LIBRARY_FIXTURE));
  // While a library is held, a second load reports success even for a path that does not exist,
  // and the first handle stays in use, as the lookup below shows.
  EXPECT_TRUE(lib.load("/no/such/library.dylib"));
  EXPECT_NE(lib.getSymbol("native_library_fixture_answer"), nullptr);
}

TEST(NativeLibrary, UnloadTwiceIsHarmless) {
  NativeLibrary lib;
  // Unloading with nothing loaded returns false, the same as the second unload below.
  EXPECT_FALSE(lib.unload());
  ASSERT_TRUE(lib.load(NATIVE_LIBRARY_FIXTURE));
  EXPECT_TRUE(lib.unload());
  EXPECT_FALSE(lib.isLoaded());
  EXPECT_FALSE(lib.unload());
  EXPECT_EQ(lib.getSymbol("native_library_fixture_answer"), nullptr);
}

TEST(NativeLibrary, FailedLoadIsLoggedWithTheLoaderError) {
  LogCapture capture;
  ScratchDir dir;
  const std::string notALibrary = dir.write("libbroken.dylib", "not an ELF file");
  NativeLibrary lib;
  EXPECT_FALSE(lib.load(notALibrary));
  EXPECT_FALSE(lib.isLoaded());
  ASSERT_EQ(capture.lines().size(), 1u);
  const CapturedLine line = capture.lines()[0];
  EXPECT_EQ(line.level, zuvu::LOG_LEVEL_WARN);
  EXPECT_EQ(line.module, "NativeLibrary");
  // rfind with position 0 matches only at the start, so this checks that the message begins with
  // the prefix. The next line requires some loader error text after it.
  EXPECT_EQ(line.message.rfind("Unable to load library at path: " + notALibrary + ". Error: ", 0), 0u);
  EXPECT_GT(line.message.size(), ("Unable to load library at path: " + notALibrary + ". Error: ").size());
}

TEST(NativeLibrary, MovingHandsTheHandleOver) {
  NativeLibrary a;
  ASSERT_TRUE(a.load(NATIVE_LIBRARY_FIXTURE));
  NativeLibrary b(std::move(a));
  // After the move the source reports nothing loaded, while b resolves symbols from the same
  // library.
  EXPECT_FALSE(a.isLoaded());
  EXPECT_TRUE(b.isLoaded());
  EXPECT_NE(b.getSymbol("native_library_fixture_answer"), nullptr);
}

}  // namespace
