#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compat/platform/tests/huge_reads.h"
#include "telvor/core/queue/queue_storage.h"
#include "test_support.h"

namespace telvor::fq {
namespace {

using test::readFile;

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

void overwrite(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every record from the head, read through a header snapshot.
std::vector<std::string> contents(QueueStorage& q) {
  std::vector<std::string> out;
  QueueHeader h = q.header();
  while (h.count() > 0) {
    std::string s;
    q.readRecord(h, &s);
    out.push_back(s);
  }
  return out;
}

void expectFq(fq_error code, const char* text, const std::function<void()>& body) {
  try {
    body();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const FQException& e) {
    EXPECT_EQ(e.code(), make_error_code(code));
    EXPECT_EQ(std::string(e.what()), std::string(text) + ": " + make_error_code(code).message());
  }
}

class QueueStorageTest : public ::testing::Test {
 protected:
  test::ScopedCapture capture_;
  test::ScratchDir dir_;
  std::string path_ = dir_.sub("queue");
};

TEST_F(QueueStorageTest, NewFileWithoutLimitIsTheBareHeader) {
  for (const QueueType& type : {kMultiPartQueue, kEventQueue}) {
    std::filesystem::remove(path_);
    QueueStorage q(type, path_, 0);
    std::string expected = le64(type.magic) + '\x01' + std::string(135, '\0');
    EXPECT_EQ(readFile(path_), expected);
    EXPECT_EQ(q.recordCount(), 0u);
  }
  EXPECT_EQ(le64(kMultiPartQueue.magic), std::string("\x5d\x96\0\0\0\0\0\x10", 8));
}

TEST_F(QueueStorageTest, FirstRecordGrowsTheDataAreaAtOffsetZero) {
  const struct {
    QueueType type;
    size_t length;
    uint64_t capacity;
  } cases[] = {{kMultiPartQueue, 100, 102400}, {kEventQueue, 100, 104}, {kEventQueue, 10, 80}};
  for (const auto& c : cases) {
    std::filesystem::remove(path_);
    QueueStorage q(c.type, path_, 0);
    const std::string record(c.length, 'r');
    q.push(record);
    EXPECT_EQ(q.header().capacity, c.capacity);
    EXPECT_EQ(std::filesystem::file_size(path_), 144 + c.capacity);
    EXPECT_EQ(readFile(path_).substr(144, 4 + c.length), le64(c.length).substr(0, 4) + record);
  }
}

// Ring wrap with leftover bytes, an exact fill before readOffset, the spill region read after the
// ring and taking its place, all across a reopen.
TEST_F(QueueStorageTest, RingWrapsFillsExactlyAndSpills) {
  auto q = std::make_unique<QueueStorage>(kEventQueue, path_, 0);
  const std::string a(16, 'a'), b(16, 'b'), c(16, 'c'), d(6, 'd'), e(16, 'e'), f(16, 'f'), g(16, 'g'), h(16, 'h');
  for (const std::string* r : {&a, &b, &c, &d}) q->push(*r);  // 0, 20, 40, 60; ring ends at 80
  q->popFront(2);
  q->push(e);  // 10 bytes left at the ring's end: goes to 0
  EXPECT_EQ(q->header().writeOffset, 20u);
  q->push(f);  // exactly the 20 bytes before readOffset
  QueueHeader full = q->header();
  EXPECT_EQ(full.writeOffset, full.readOffset);
  EXPECT_EQ(full.ringCount, 4u);
  q->push(g);  // grows into the spill region
  q->push(h);
  QueueHeader spilled = q->header();
  EXPECT_EQ(spilled.capacity, 160u);
  EXPECT_EQ(spilled.ringEnd, 80u);
  EXPECT_EQ(spilled.spillCount, 2u);
  EXPECT_EQ(contents(*q), (std::vector<std::string>{c, d, e, f, g, h}));

  q = std::make_unique<QueueStorage>(kEventQueue, path_, 0);
  EXPECT_EQ(q->header(), spilled);
  q->popFront(4);
  QueueHeader merged = q->header();
  EXPECT_EQ(merged.ringEnd, 160u);
  EXPECT_EQ(merged.readOffset, 80u);
  EXPECT_EQ(merged.ringCount, 2u);
  const std::string i(16, 'i'), j(16, 'j'), k(16, 'k');
  for (const std::string* r : {&i, &j, &k}) q->push(*r);  // 120, 140, then 0
  EXPECT_EQ(q->header().writeOffset, 20u);
  EXPECT_EQ(q->header().capacity, 160u);
  EXPECT_EQ(contents(*q), (std::vector<std::string>{g, h, i, j, k}));
}

TEST_F(QueueStorageTest, LimitedFileTakesItsSizeAtOnceAndRefusesWithoutChange) {
  QueueStorage q(kEventQueue, path_, 100);
  EXPECT_EQ(std::filesystem::file_size(path_), 244u);
  q.push(std::string(60, 'x'));
  const std::string before = readFile(path_);
  expectFq(fq_error::file_limit_exceeded, "max-size-limit-exceeded", [&] { q.push(std::string(40, 'y')); });
  EXPECT_EQ(readFile(path_), before);
  EXPECT_EQ(contents(q), std::vector<std::string>{std::string(60, 'x')});
}

// A disk without room refuses the append as a full disk, never as damage, whether the record
// goes into a file made at its full size or the file has to grow for it; the records stored
// before stay, counted by the header on disk, and the queue goes on once there is room again.
TEST_F(QueueStorageTest, AppendWithoutRoomIsDiskFullAndKeepsWhatWasStored) {
  for (const uint64_t maxDataSize : {uint64_t{100}, uint64_t{0}}) {
    SCOPED_TRACE(maxDataSize == 0 ? "growing file" : "file at full size");
    std::filesystem::remove(path_);
    QueueStorage q(kEventQueue, path_, maxDataSize);
    q.push("first");
    q.push("second");
    try {
      test::ScopedFileSizeLimit full(kFileHeaderSize + q.header().writeOffset + 2);
      q.push(std::string(70, 'x'));
      ADD_FAILURE() << "the append without room was taken";
    } catch (const FQException& e) {
      EXPECT_EQ(e.code(), make_error_code(telvor_error::disk_full)) << e.what();
    }
    const std::vector<std::string> stored = {"first", "second"};
    EXPECT_EQ(contents(q), stored);
    QueueStorage reopened(kEventQueue, path_, maxDataSize);
    EXPECT_EQ(contents(reopened), stored) << "as the header on disk counts them";
    q.push("third");
    EXPECT_EQ(contents(q), (std::vector<std::string>{"first", "second", "third"}));
  }
}

// An emptied ring starts again at 0, so a record that fits the file is taken.
TEST_F(QueueStorageTest, EmptyLimitedFileTakesARecordThatFits) {
  QueueStorage q(kEventQueue, path_, 100);
  q.push(std::string(40, 'x'));
  q.popFront(1);
  q.push(std::string(80, 'y'));
  EXPECT_EQ(q.header().readOffset, 0u);
  EXPECT_EQ(contents(q), std::vector<std::string>{std::string(80, 'y')});
}

TEST_F(QueueStorageTest, BadFilesAreReplacedByEmptyOnes) {
  const std::string bare = le64(kEventQueue.magic) + '\x01' + std::string(135, '\0');
  auto withSlot1 = [&](uint64_t index, uint64_t value) {  // a bare event file with one field of slot 1 set
    std::string s = bare;
    s.replace(80 + 8 * index, 8, le64(value));
    return s;
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"short", std::string(100, '\0')},
      {"cut short before the magic", std::string(144, '\0')},
      {"other queue type", le64(kMultiPartQueue.magic) + std::string(136, '\0')},
      {"capacity beyond the file", withSlot1(7, 1000)},
      {"huge record count", withSlot1(1, uint64_t{1} << 40)},
      {"read offset beyond the ring", withSlot1(3, 50)},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path_);
    dir_.write("queue", c.bytes);
    QueueStorage q(kEventQueue, path_, 0);
    EXPECT_EQ(readFile(path_), bare) << c.what;
    EXPECT_EQ(q.recordCount(), 0u) << c.what;
  }
  EXPECT_TRUE(capture_->has("Invalid filesize: size=100 path=" + path_, LogLevel::warn));
  EXPECT_TRUE(capture_->find("Invalid magic="));
  EXPECT_TRUE(capture_->find("Invalid header"));
}

// A damaged length must not drive an allocation or a read outside the data area.
TEST_F(QueueStorageTest, DamagedRecordLengthIsReadFailed) {
  {
    QueueStorage q(kEventQueue, path_, 0);
    for (const char* r : {"first", "second", "third"}) q.push(r);
  }
  overwrite(path_, 144 + 9, std::string("\xf0\xff\xff\xff", 4));  // the second record's length
  QueueStorage q(kEventQueue, path_, 0);
  QueueHeader h = q.header();
  std::string s;
  q.readRecord(h, &s);
  EXPECT_EQ(s, "first");
  expectFq(fq_error::file_corrupt, "read-failed", [&] { q.readRecord(h, &s); });
  expectFq(fq_error::file_corrupt, "read-failed", [&] { q.popFront(3); });
  EXPECT_EQ(q.recordCount(), 3u);  // nothing removed

  QueueCursor cursor(q);
  EXPECT_EQ(cursor.readLength(), 5u);
  char buf[8];
  expectFq(fq_error::file_corrupt, "read-failed", [&] { cursor.read(buf, 6, 0); });
  cursor.advance();
  expectFq(fq_error::file_corrupt, "read-failed", [&] { cursor.readLength(); });
}

// No record is longer than kMaxRecordLength: the writer refuses one, and a reader refuses a
// length beyond it even where the file's own header makes room for it (a sparse file of 4 GiB
// costs its maker no disk), before anything is sized by it. Under a cap on the address space, so
// that a broken bound fails at once instead of taking the gigabytes.
TEST_F(QueueStorageTest, RecordsBeyondTheLengthBoundAreRefused) {
  {
    QueueStorage q(kEventQueue, path_, 0);
    q.push("kept");
    expectFq(fq_error::file_limit_exceeded, "max-size-limit-exceeded",
             [&] { q.push(std::string(kMaxRecordLength + 1, 'x')); });
    EXPECT_EQ(contents(q), std::vector<std::string>{"kept"});
  }

  const uint64_t capacity = (uint64_t{1} << 32) + 4096;
  const uint32_t claimed = 0xfffffff0;
  const struct {
    const char* reader;
    std::function<void(QueueStorage&)> read;
  } readers[] = {
      {"readRecord", [](QueueStorage& q) {
         QueueHeader h = q.header();
         std::string out;
         q.readRecord(h, &out);
       }},
      {"cursor", [](QueueStorage& q) { QueueCursor(q).readLength(); }},
      {"advance", [](QueueStorage& q) { QueueCursor(q).advance(); }},
      {"popFront", [](QueueStorage& q) { q.popFront(1); }},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.reader);
    std::filesystem::remove(path_);
    dir_.write("queue", test::queueFileHead(kEventQueue, test::oneRecordHeader(uint64_t{claimed} + 4, capacity),
                                            le64(claimed).substr(0, 4)));
    std::filesystem::resize_file(path_, kFileHeaderSize + capacity);
    QueueStorage q(kEventQueue, path_, 0);
    ASSERT_EQ(q.recordCount(), 1u);  // the header itself describes the file
    const uint64_t before = test::peakMemory();
    {
      const compat::test::AddressSpaceCap cap;
      ASSERT_TRUE(cap.set());
      expectFq(fq_error::file_corrupt, "read-failed", [&] { r.read(q); });
    }
    EXPECT_LT(test::peakMemory() - before, uint64_t{64} << 20);
    EXPECT_EQ(q.recordCount(), 1u);
  }
  EXPECT_TRUE(capture_->find("Refused a record of len=4294967280 at offset=0: longer than 33554432 path=" + path_));
}

TEST_F(QueueStorageTest, CrashBeforeTheSlotFlipReopensTheOldState) {
  {
    QueueStorage q(kEventQueue, path_, 0);
    q.push("a");
    q.push("b");
  }
  const char oldSlot = readFile(path_)[8];
  {
    QueueStorage q(kEventQueue, path_, 0);
    q.push("c");
    q.popFront(1);
  }
  // Both updates wrote the slot that was not current; undoing the last flip is a crash between.
  ASSERT_EQ(readFile(path_)[8], oldSlot);
  overwrite(path_, 8, std::string(1, static_cast<char>(1 - oldSlot)));
  QueueStorage q(kEventQueue, path_, 0);
  EXPECT_EQ(contents(q), (std::vector<std::string>{"a", "b", "c"}));
}

std::string numbered(uint64_t i) { return std::to_string(i) + ":" + std::string(i % 97, static_cast<char>('a' + i % 26)); }

// A writer killed at random moments leaves a file that reopens with a run of whole records.
TEST_F(QueueStorageTest, SurvivesKillNine) {
  std::mt19937 rng(42);
  uint64_t first = 0, next = 0;
  for (int round = 0; round < 6; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      QueueStorage q(kEventQueue, path_, round % 2 ? 0 : 8000);
      for (uint64_t i = next, pushed = 0;; ++i, ++pushed) {
        try {
          q.push(numbered(i));
        } catch (const FQException&) {
          q.popFront(q.recordCount() / 2);
          --i;
        }
        if (q.recordCount() > 60) q.popFront(2);
        if (pushed == 200) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::usleep(std::uniform_int_distribution<int>(0, 3000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    QueueStorage q(kEventQueue, path_, round % 2 ? 0 : 8000);
    ASSERT_TRUE(q.header().isConsistent(q.fileSize() - 144));
    const std::vector<std::string> records = contents(q);
    ASSERT_FALSE(records.empty());
    const uint64_t head = std::stoull(records.front());
    EXPECT_GE(head, first);
    for (size_t k = 0; k < records.size(); ++k) ASSERT_EQ(records[k], numbered(head + k)) << round;
    first = head;
    next = head + records.size();
  }
}

// Random pushes, pops, reopens and clears against a std::deque.
TEST_F(QueueStorageTest, RandomRunsMatchADeque) {
  const struct {
    QueueType type;
    uint64_t limit;
  } configs[] = {{kEventQueue, 0}, {kEventQueue, 3000}, {kMultiPartQueue, 0}};
  test::ScopedCapture quiet(LogLevel::warn);
  for (const auto& config : configs) {
    std::filesystem::remove(path_);
    std::mt19937 rng(7);
    auto q = std::make_unique<QueueStorage>(config.type, path_, config.limit);
    std::deque<std::string> model;
    for (int step = 0; step < 4000; ++step) {
      const int op = std::uniform_int_distribution<int>(0, 99)(rng);
      if (op < 55) {
        std::string record(std::uniform_int_distribution<size_t>(0, 300)(rng), '\0');
        for (char& ch : record) ch = static_cast<char>(rng());
        try {
          q->push(record);
          model.push_back(record);
        } catch (const FQException& e) {
          ASSERT_NE(config.limit, 0u);
          ASSERT_EQ(e.code(), make_error_code(fq_error::file_limit_exceeded));
        }
      } else if (op < 90) {
        const uint64_t n = std::uniform_int_distribution<uint64_t>(0, std::min<uint64_t>(model.size(), 5))(rng);
        q->popFront(n);
        model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
      } else if (op < 99) {
        q.reset();
        q = std::make_unique<QueueStorage>(config.type, path_, config.limit);
      } else {
        q->clear();
        model.clear();
      }
      const QueueHeader h = q->header();
      ASSERT_TRUE(h.isConsistent(q->fileSize() - 144)) << step;
      ASSERT_EQ(h.count(), model.size()) << step;
      if (step % 25 == 0) {
        ASSERT_EQ(contents(*q), std::vector<std::string>(model.begin(), model.end())) << step;
      }
    }
  }
}

}  // namespace
}  // namespace telvor::fq
