/*
 * Checks compat::copyTail against sparse sources, each a hole ending in a known line: every case
 * copies into a fresh target under a byte limit, then checks the answer, the target's size and
 * that the target still ends with that line. A SIGTERM recorded through compat::termination before
 * the call must make the copy give way with EINTR and leave the target empty.
 */
#include "compat/platform/tail_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "compat/platform/termination.h"

namespace {

class TailCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tailcopy-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place, so pattern then holds the made folder's
    // name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // The recorded termination is process-wide; resetting it keeps a terminating case from
    // reaching later tests.
    compat::termination::resetForTesting();
    std::filesystem::remove_all(folder_);
  }

  // A file of `size` bytes: a hole, then `end` (sparse, so big sizes cost nothing).
  int makeSource(off_t size, const std::string& end) {
    const int fd = ::open((folder_ + "/source").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Writing at size minus end's length makes the file exactly size bytes long, e.g. kHuge
    // 4294971392 with a 14-byte end writes at 4294971378 over a hole.
    EXPECT_EQ(::pwrite(fd, end.data(), end.size(), size - static_cast<off_t>(end.size())),
              static_cast<ssize_t>(end.size()));
    return fd;
  }
  int makeTarget() { return ::open((folder_ + "/copy").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

  std::string folder_;
};

TEST_F(TailCopyTest, CopiesAtMostTheTailAndGivesWayToATerminationSignal) {
  struct Case {
    const char* what;
    off_t size;
    int64_t limit;
    bool terminating;
    bool copied;
    off_t copySize;
  };
  // 4294971392 bytes, past what a 32-bit count or offset holds.
  const off_t kHuge = (off_t{1} << 32) + 4096;
  const Case cases[] = {
      {"smaller than the limit: whole", 300000, 1 << 20, false, true, 300000},
      {"far over the limit: its tail", kHuge, 1 << 20, false, true, 1 << 20},
      {"exactly the limit", 1 << 20, 1 << 20, false, true, 1 << 20},
      {"the process ending: nothing", 300000, 1 << 20, true, false, 0},
  };
  const std::string end = "the last line\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    compat::termination::resetForTesting();
    if (c.terminating) compat::termination::record(SIGTERM);
    const int from = makeSource(c.size, end);
    const int to = makeTarget();
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    // Cleared so the EINTR check sees only what copyTail set.
    errno = 0;
    EXPECT_EQ(compat::copyTail(from, to, c.limit), c.copied);
    if (!c.copied) {
      EXPECT_EQ(errno, EINTR);
    }
    const off_t copySize = ::lseek(to, 0, SEEK_END);
    EXPECT_EQ(copySize, c.copySize);
    if (c.copied) {
      std::string last(end.size(), '\0');
      // For the over-the-limit case copySize is 1048576, so this reads bytes 1048562 on, the
      // tail's last line.
      ASSERT_EQ(::pread(to, last.data(), last.size(), copySize - static_cast<off_t>(end.size())),
                static_cast<ssize_t>(end.size()));
      EXPECT_EQ(last, end);
    }
    ::close(from);
    ::close(to);
  }
}

}  // namespace
