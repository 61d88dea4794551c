/*
 * Tests SegmentFileHandler, which reads and writes the output file at given offsets. A failed open
 * is retried once after 500 ms, and its error becomes disk-full when no free space is reported.
 * Transfers before open fail with a file-system error. Writers on several threads at disjoint
 * offsets produce the exact file. A write past the file-size limit is reported as a full disk. A
 * death test checks that a failing EngineMutex ends the process with MUTEX_EXIT_DESTROY.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <vector>

#include "compat/platform/clock.h"
#include "download/engine/file/engine_file_utils.h"
#include "download/engine/file/engine_mutex.h"
#include "download/engine/file/segment_file_handler.h"
#include "download/tests/engine_test_support.h"
#include "foundation/tests/support/log_capture.h"

namespace zure {
namespace {

using test::FakeDiskProbe;
using test::TempDir;

TEST(SegmentFileHandler, MissingFileFailsAfterTwoAttemptsHalfASecondApart) {
  compat::FakeClock clock;
  compat::ScopedClock useClock(&clock);
  TempDir dir;
  struct Case {
    uint64_t freeBytes;
    int64_t code;
  } cases[] = {{1ull << 30, ENGINE_CODE_FILE_OPEN_FAILED}, {0, ENGINE_CODE_DISK_FULL}};
  for (const Case& c : cases) {
    FakeDiskProbe probe;
    probe.freeBytes = c.freeBytes;
    LogCapture log;
    SegmentFileHandler handler;
    auto start = clock.now();
    EXPECT_FALSE(handler.openFile(dir.file("missing")));
    // Two attempts with one 500 ms wait between them, measured on the fake clock so the test takes
    // no real time.
    EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(500));
    EngineError error = handler.getLastError();
    EXPECT_EQ(error.errorType, ERROR_FILE_SYSTEM);
    EXPECT_EQ(error.errorCode, c.code);
    EXPECT_TRUE(log.contains("couldn't be initialised. Retrying now.", zuvu::LOG_LEVEL_ERROR));
    EXPECT_TRUE(log.contains("Retry count: 2 reached, but File handle for", zuvu::LOG_LEVEL_ERROR));
    EXPECT_FALSE(handler.isOpen());
  }
}

TEST(SegmentFileHandler, TransfersBeforeOpenFail) {
  LogCapture log;
  SegmentFileHandler handler;
  char byte = 'x';
  EXPECT_FALSE(handler.writeAt(0, &byte, 1));
  EXPECT_EQ(handler.getLastError().message, "Failed to write the segment in the file which is to be downloaded");
  EXPECT_EQ(handler.getLastError().errorType, ERROR_FILE_SYSTEM) << "never classified as no error";
  EXPECT_FALSE(handler.readAt(0, &byte, 1));
  std::string content;
  EXPECT_FALSE(handler.readToEnd(0, content));
  EXPECT_TRUE(log.contains("file handler not initialized", zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(handler.closeFile());
}

TEST(SegmentFileHandler, ConcurrentWritersAtDifferentOffsetsGiveTheExactFile) {
  TempDir dir;
  std::string path = dir.file("out");
  int code = 0;
  constexpr size_t kChunk = 65536, kChunks = 64, kThreads = 8;
  ASSERT_TRUE(createLocalFile(path, code));
  // The file is sized up front, so every thread's write lands inside it.
  ASSERT_TRUE(setFileSize(path, kChunk * kChunks, code));
  SegmentFileHandler handler;
  ASSERT_TRUE(handler.openFile(path));
  EXPECT_EQ(handler.path(), path);

  std::string expected(kChunk * kChunks, '\0');
  // The byte depends on both position and chunk number, so a chunk written at a wrong offset would
  // not match.
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>((i * 31 + i / kChunk) & 0xff);
  std::vector<std::thread> writers;
  for (size_t t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Thread t writes chunks t, t + 8, t + 16 and so on, so the eight threads cover all 64
      // chunks without any overlap.
      for (size_t chunk = t; chunk < kChunks; chunk += kThreads) {
        ASSERT_TRUE(handler.writeAt(chunk * kChunk, expected.data() + chunk * kChunk, kChunk));
      }
    });
  }
  for (auto& w : writers) w.join();

  std::string back(kChunk, '\0');
  uint64_t got = 0;
  ASSERT_TRUE(handler.readAt(5 * kChunk, back.data(), kChunk, &got));
  EXPECT_EQ(got, kChunk);
  EXPECT_EQ(back, expected.substr(5 * kChunk, kChunk));
  // Reading 65536 bytes from 10 bytes before the end returns those 10 bytes and reports 10 in got.
  ASSERT_TRUE(handler.readAt(expected.size() - 10, back.data(), kChunk, &got));
  EXPECT_EQ(got, 10u) << "a read at the end returns what is there";
  std::string tail;
  ASSERT_TRUE(handler.readToEnd(expected.size() - 100, tail));
  EXPECT_EQ(tail, expected.substr(expected.size() - 100));
  EXPECT_EQ(tail.c_str()[tail.size()], '\0');

  EXPECT_TRUE(handler.closeFile());
  EXPECT_EQ(test::readWhole(path), expected);
  char byte = 0;
  EXPECT_FALSE(handler.writeAt(0, &byte, 1)) << "closed again";
}

// The output is a regular file of its own (a device such as /dev/full is refused), so a full
// disk is played by a file that may not grow: past the size limit a write fails with EFBIG, which
// counts as a full disk, the first bytes stored and the rest refused.
TEST(SegmentFileHandler, FullDiskOnWriteIsReportedNeverSwallowed) {
  compat::FakeClock clock;  // the refused device's retry waits on it
  compat::ScopedClock useClock(&clock);
  TempDir dir;
  const std::string path = dir.file("out");
  test::writeWhole(path, "");
  SegmentFileHandler handler;
  ASSERT_TRUE(handler.openFile(path));
  EXPECT_FALSE(handler.openFile("/dev/full")) << "a device is no output file";
  // The failed open of /dev/full left the handler closed, so the file is opened again.
  ASSERT_TRUE(handler.openFile(path));
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  // With a 1024-byte limit, a 4096-byte write stores its first bytes and the rest fails with
  // EFBIG.
  small.rlim_cur = 1024;
  // SIGXFSZ is ignored so that exceeding the limit returns an error instead of ending the process.
  const auto previousSignal = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<char> data(4096, 'z');
  // The limit and the signal action are put back right after the write, before any expectation can
  // end the test.
  const bool wrote = handler.writeAt(0, data.data(), data.size());
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, previousSignal);
  EXPECT_FALSE(wrote);
  EngineError error = handler.getLastError();
  EXPECT_EQ(error.errorType, ERROR_FILE_SYSTEM);
  EXPECT_EQ(error.errorCode, ENGINE_CODE_DISK_FULL);
}

TEST(EngineMutexDeathTest, FailureEndsTheProcess) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker ends a process that destroys a held mutex before the engine can";
#endif
  // The threadsafe style runs the death test in a newly started copy of the test binary, which
  // avoids forking a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exit status keeps only the low 8 bits, hence MUTEX_EXIT_DESTROY & 0xff.
  EXPECT_EXIT(
      {
        auto* mutex = new EngineMutex();
        mutex->lock();
        delete mutex;  // destroying a held mutex fails
      },
      ::testing::ExitedWithCode(MUTEX_EXIT_DESTROY & 0xff), "");
}

}  // namespace
}  // namespace zure
