#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "compat/platform/clock.h"
#include "telvor/core/queue/queue_storage.h"
#include "telvor/core/tests/manual_clock.h"
#include "telvor/core/tests/test_support.h"
#include "telvor/core/types/errors.h"
#include "telvor/core/utils/guid.h"
#include "telvor/ingest/main/event_store.h"

namespace telvor {
namespace {

namespace stdfs = std::filesystem;

// For the life of a test, files in `folder` can be opened and written but not deleted nor
// created: the folder is read-only, and this thread does without root's right to override it.
class ScopedFolderWithoutDeletes {
 public:
  explicit ScopedFolderWithoutDeletes(const std::string& folder) : folder_(folder) {
    ::chmod(folder_.c_str(), 0555);
    setOverride(false);
  }
  ~ScopedFolderWithoutDeletes() {
    setOverride(true);
    ::chmod(folder_.c_str(), 0755);
  }
  ScopedFolderWithoutDeletes(const ScopedFolderWithoutDeletes&) = delete;
  ScopedFolderWithoutDeletes& operator=(const ScopedFolderWithoutDeletes&) = delete;

 private:
  // Capabilities belong to each thread: only the test's own thread loses this one.
  static void setOverride(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    const unsigned bit = 1u << CAP_DAC_OVERRIDE;
    if (on)
      data[0].effective |= data[0].permitted & bit;
    else
      data[0].effective &= ~bit;
    ::syscall(SYS_capset, &header, data);
  }

  std::string folder_;
};

// Ten-byte payloads take 14 bytes of a part file with their length field.
std::string payload(int i) {
  std::string text = "event-" + std::to_string(1000 + i);
  return text;
}

class EventStoreTest : public ::testing::Test {
 protected:
  EventStoreParams params(uint64_t rotation = 1024, uint64_t folder = 1048576, int64_t ttl = 2592000000) {
    return {"main.anon_events.0.v1.cfg", rotation, folder, ttl};
  }
  EventStore::PurgeCallback recorder() {
    return [this](const std::string& name, const std::string& reason, uint64_t count, uint64_t size) {
      purges.emplace_back(name, reason, count, size);
    };
  }
  // Names of the part files in the folder (everything but the manifest).
  std::vector<std::string> parts() const {
    std::vector<std::string> names;
    if (!stdfs::exists(folder)) return names;
    for (const auto& entry : stdfs::directory_iterator(folder))
      if (entry.path().filename() != "manifest") names.push_back(entry.path().filename().string());
    return names;
  }
  // A manifest written directly, as an earlier run (or damage) left it.
  void writeManifest(const std::vector<std::string>& names) {
    stdfs::create_directories(folder);
    fq::QueueStorage manifest(fq::kEventQueue, Path(folder + "/manifest"), 0);
    for (const std::string& name : names) manifest.push(name);
  }

  // Names in the manifest, oldest first.
  std::vector<std::string> manifestNames() {
    fq::QueueStorage manifest(fq::kEventQueue, Path(folder + "/manifest"), 0);
    fq::QueueHeader h = manifest.header();
    std::vector<std::string> names;
    for (uint64_t left = h.count(); left > 0; --left) {
      std::string name;
      manifest.readRecord(h, &name);
      names.push_back(name);
    }
    return names;
  }
  // Garbage over the first record's length field of a part (through its file, which the store
  // holds open).
  void damageFirstRecord(const std::string& part) {
    std::FILE* f = std::fopen((folder + "/" + part).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 144, SEEK_SET);
    const unsigned char junk[4] = {0xff, 0xff, 0xff, 0x7f};
    std::fwrite(junk, 1, 4, f);
    std::fclose(f);
  }
  // As a failing disk does: the part's file cannot be deleted nor made anew (a folder that is
  // not empty now stands at its path; the store still holds the old file open).
  void makeUnrecreatable(const std::string& part) {
    const std::string path = folder + "/" + part;
    stdfs::rename(path, scratch.sub("moved-" + part));
    scratch.write("anon_events/" + part + "/keep", "x");
  }

  // As a disk going read-only under an open file does: every write through the store's open
  // descriptors of the part fails (EBADF), while reads still work.
  void refuseWritesTo(const std::string& part) {
    const std::string path = folder + "/" + part;
    for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (stdfs::read_symlink(entry.path(), ec) != path) continue;
      const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(readOnly, 0);
      ASSERT_GE(::dup3(readOnly, std::stoi(entry.path().filename().string()), O_CLOEXEC), 0);
      ::close(readOnly);
    }
  }

  test::ScopedCapture log{LogLevel::debug};
  test::ScratchDir scratch;
  std::string folder = scratch.sub("anon_events");
  std::vector<std::tuple<std::string, std::string, uint64_t, uint64_t>> purges;
};

TEST_F(EventStoreTest, NothingOnDiskUntilTheFirstPushWhichMakesManifestAndOneFullSizePart) {
  EventStore store(Path(folder), recorder(), params(1024));
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_TRUE(store.peek(5).empty());

  store.push(payload(1));
  EXPECT_TRUE(log->has("Created eventstore: num_files=0 name=main.anon_events.0.v1.cfg", LogLevel::info));
  EXPECT_TRUE(stdfs::exists(folder + "/manifest"));
  const std::vector<std::string> names = parts();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(isPartFileName(names[0])) << names[0];
  EXPECT_EQ(stdfs::file_size(folder + "/" + names[0]), 144u + 1024u);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.peek(5), std::vector<std::string>{payload(1)});
}

TEST_F(EventStoreTest, FullPartStartsAnotherAndPeekNeverCrossesIntoIt) {
  EventStore store(Path(folder), recorder(), params(3 * 14));
  for (int i = 0; i < 5; ++i) store.push(payload(i));
  EXPECT_EQ(parts().size(), 2u);
  EXPECT_EQ(store.size(), 5u);

  EXPECT_EQ(store.peek(50), (std::vector<std::string>{payload(0), payload(1), payload(2)}));
  store.pop(3);
  EXPECT_EQ(parts().size(), 1u) << "the drained part is deleted";
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.peek(1), std::vector<std::string>{payload(3)});
  EXPECT_EQ(store.peek(50), (std::vector<std::string>{payload(3), payload(4)}));
  store.pop(2);
  EXPECT_EQ(store.size(), 0u);
  store.push(payload(9));
  EXPECT_EQ(store.peek(50), std::vector<std::string>{payload(9)});
}

TEST_F(EventStoreTest, PayloadLargerThanAPartIsRefusedAndTheEmptyPartTakesTheNextOne) {
  EventStore store(Path(folder), recorder(), params(20));
  try {
    store.push(std::string(17, 'x'));  // 21 bytes with its length
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(telvor_error::event_too_big));
  }
  EXPECT_EQ(store.size(), 0u);
  ASSERT_EQ(parts().size(), 1u);
  const std::string first = parts()[0];
  store.push(std::string(16, 'y'));  // exactly fills a part
  EXPECT_EQ(parts(), std::vector<std::string>{first});
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(EventStoreTest, ManifestOverTheFileLimitIsDiscardedAtLoadAndOneAtTheLimitIsKept) {
  // folder size x 10 / rotation size = 10240, as with the default limits.
  for (const auto& [records, kept] : {std::pair{10240, true}, std::pair{10241, false}}) {
    SCOPED_TRACE(records);
    std::vector<std::string> names;
    for (int i = 0; i < records; ++i) names.push_back(utils::Guid::generate().toString());
    writeManifest(names);
    {
      EventStore store(Path(folder), recorder(), params(1024, 1048576));
      EXPECT_TRUE(log->has("Loading eventstore: num_files=" + std::to_string(records), LogLevel::info));
      EXPECT_EQ(log->has("too many files: num_files=10241 max_num_files=10240", LogLevel::warn), !kept);
      EXPECT_EQ(parts().size(), kept ? 10240u : 0u);
      store.push(payload(1));
      EXPECT_EQ(store.size(), 1u);
      EXPECT_EQ(store.peek(1), std::vector<std::string>{payload(1)}) << "empty parts ahead do not hide it";
      store.pop(1);
    }
    EXPECT_FALSE(stdfs::exists(folder)) << "an empty store leaves no folder";
  }
}

TEST_F(EventStoreTest, PartAtTheRetentionAgeExpiresWhenANewPartStartsAndTheNextPopIsIgnored) {
  // Wall time stands still for the test (a fake clock would move with other threads' sleeps).
  test::ManualClock& clock = test::ManualClock::make();
  compat::ScopedClock scoped(&clock);
  const int64_t ttlMs = 10500;  // whole seconds: 10
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();

  for (const auto& [age, expires] : {std::pair{int64_t{10}, true}, std::pair{int64_t{9}, false}}) {
    SCOPED_TRACE(age);
    purges.clear();
    {
      EventStore store(Path(folder), recorder(), params(14, 1048576, ttlMs));
      store.push(payload(1));
      const std::string oldest = folder + "/" + parts()[0];
      const struct timeval times[2] = {{static_cast<time_t>(now - age), 0}, {static_cast<time_t>(now - age), 0}};
      ASSERT_EQ(::utimes(oldest.c_str(), times), 0);
      EXPECT_EQ(store.peek(10), std::vector<std::string>{payload(1)});

      store.push(payload(2));  // the first part is full: a new part starts and the purge runs
      if (expires) {
        EXPECT_FALSE(stdfs::exists(oldest));
        EXPECT_EQ(store.size(), 1u);
        ASSERT_EQ(purges.size(), 1u);
        EXPECT_EQ(std::get<1>(purges[0]), "Expire");
        EXPECT_EQ(std::get<2>(purges[0]), 1u);
        EXPECT_EQ(std::get<3>(purges[0]), 144u + 14u) << "folder size before the purge";
        EXPECT_TRUE(log->has("dropped files=1 num_events=1 ttl=10500ms name=", LogLevel::warn));

        store.pop(1);  // belongs to the batch peeked before the purge
        EXPECT_TRUE(log->has("ignore pop=1 name=", LogLevel::info));
        EXPECT_EQ(store.size(), 1u);
        EXPECT_EQ(store.peek(10), std::vector<std::string>{payload(2)});
        store.pop(1);
        EXPECT_EQ(store.size(), 0u);
      } else {
        EXPECT_TRUE(stdfs::exists(oldest));
        EXPECT_TRUE(purges.empty());
        EXPECT_EQ(store.size(), 2u);
        store.pop(1);
        EXPECT_EQ(store.peek(10), std::vector<std::string>{payload(2)});
        store.pop(1);
      }
    }
    EXPECT_FALSE(stdfs::exists(folder));
  }
}

TEST_F(EventStoreTest, FolderOverItsLimitDropsTheOldestPartsAsOverflow) {
  EventStore store(Path(folder), recorder(), params(14, 2 * (144 + 14)));
  for (int i = 0; i < 4; ++i) store.push(payload(i));
  // The purge before the fourth part finds three parts, one more than the folder may hold.
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(parts().size(), 3u);
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0], std::make_tuple(std::string("main.anon_events.0.v1.cfg"), std::string("Overflow"), uint64_t{1},
                                       uint64_t{3 * (144 + 14)}));
  EXPECT_EQ(store.peek(10), std::vector<std::string>{payload(1)});
}

TEST_F(EventStoreTest, DamagedManifestRecordsAreDroppedAndNothingOutsideTheFolderIsTouched) {
  const std::string victim = scratch.write("victim", "keep me");
  const std::string good = utils::Guid::generate().toString();
  writeManifest({"../victim", "ABCDEF01-2345-6789-ABCD-EF0123456789", "", good});
  {
    fq::QueueStorage part(fq::kEventQueue, Path(folder + "/" + good), 1024);
    part.push(payload(7));
  }
  {
    EventStore store(Path(folder), recorder(), params(1024));
    EXPECT_TRUE(log->has("drop damaged manifest record", LogLevel::error));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.peek(10), std::vector<std::string>{payload(7)});
    store.clear();
    EXPECT_FALSE(stdfs::exists(folder));
  }
  EXPECT_EQ(test::readFile(victim), "keep me");
  EXPECT_FALSE(stdfs::exists(scratch.sub("ABCDEF01-2345-6789-ABCD-EF0123456789")));
}

TEST_F(EventStoreTest, StoreWithEventsSurvivesItsClosingAndClearIgnoresThePendingPop) {
  {
    EventStore store(Path(folder), recorder(), params(3 * 14));
    for (int i = 0; i < 4; ++i) store.push(payload(i));
  }
  ASSERT_TRUE(stdfs::exists(folder + "/manifest"));
  EventStore store(Path(folder), recorder(), params(3 * 14));
  EXPECT_TRUE(log->has("Loaded eventstore: num_events=4 name=", LogLevel::info));
  EXPECT_EQ(store.peek(10), (std::vector<std::string>{payload(0), payload(1), payload(2)}));
  store.push(payload(4));
  EXPECT_EQ(store.size(), 5u);

  store.clear();
  EXPECT_TRUE(log->has("Delete eventstore: num_events=5 name=", LogLevel::info));
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_EQ(store.size(), 0u);
  store.pop(3);
  EXPECT_TRUE(log->has("ignore pop=3 name=", LogLevel::info));
  store.push(payload(5));
  EXPECT_TRUE(stdfs::exists(folder + "/manifest"));
  EXPECT_EQ(store.peek(10), std::vector<std::string>{payload(5)});
}

TEST_F(EventStoreTest, UnreadablePartIsTruncatedOnPeekAndTheStoreGoesOn) {
  EventStore store(Path(folder), recorder(), params(3 * 14));
  for (int i = 0; i < 4; ++i) store.push(payload(i));  // parts of 3 and 1
  damageFirstRecord(manifestNames()[0]);
  EXPECT_EQ(store.peek(10), std::vector<std::string>{payload(3)});
  EXPECT_TRUE(log->has("peek failed: truncating fq with num_events=3 batchSize=10", LogLevel::error));
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(EventStoreTest, PartThatCannotBeMadeAnewIsRetiredAndReadingGoesOnWithTheNextPart) {
  EventStore store(Path(folder), recorder(), params(3 * 14));
  for (int i = 0; i < 4; ++i) store.push(payload(i));  // parts of 3 and 1
  const std::vector<std::string> names = manifestNames();
  ASSERT_EQ(names.size(), 2u);
  damageFirstRecord(names[0]);
  makeUnrecreatable(names[0]);

  EXPECT_EQ(store.peek(10), std::vector<std::string>{payload(3)});
  EXPECT_TRUE(log->has("broken part: cannot delete path=", LogLevel::error));
  EXPECT_EQ(manifestNames(), std::vector<std::string>{names[1]});
  EXPECT_EQ(store.size(), 1u);
  store.pop(1);
  EXPECT_EQ(store.size(), 0u);
  store.push(payload(5));
  EXPECT_EQ(store.peek(10), std::vector<std::string>{payload(5)});
}

TEST_F(EventStoreTest, BrokenWritePartIsNeverUsedAgainAndTheNextPayloadGoesToANewPart) {
  EventStore store(Path(folder), recorder(), params(1024));
  store.push(payload(1));
  store.push(payload(2));
  const std::string broken = manifestNames().at(0);
  damageFirstRecord(broken);
  makeUnrecreatable(broken);

  EXPECT_TRUE(store.peek(10).empty()) << "both payloads were in the broken part";
  EXPECT_EQ(store.size(), 0u);
  store.pop(10);  // the pipeline's pop after the batch: nothing to remove, nothing to touch
  store.push(payload(3));
  const std::vector<std::string> names = manifestNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0], broken);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.peek(10), std::vector<std::string>{payload(3)});
  store.pop(1);
  EXPECT_EQ(store.size(), 0u);
}

// A full disk refuses the event: the store says so (disk_full, as the host is told) and keeps
// every event it held, in a part whose header still counts them; with room again it goes on.
TEST_F(EventStoreTest, FullDiskRefusesThePushAndKeepsEveryStoredEvent) {
  std::vector<std::string> stored;
  {
    EventStore store(Path(folder), recorder(), params(1024));
    for (int i = 0; i < 5; ++i) store.push(stored.emplace_back(payload(i)));
    try {
      test::ScopedFileSizeLimit full(fq::kFileHeaderSize + 5 * 14 + 2);
      store.push(payload(5));
      ADD_FAILURE() << "a push without room reported the event as stored";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), make_error_code(telvor_error::disk_full)) << e.what();
    }
    EXPECT_EQ(store.size(), 5u);
    EXPECT_EQ(store.peek(10), stored);
    store.push(stored.emplace_back(payload(6)));
    EXPECT_EQ(store.size(), 6u);
  }
  EventStore reloaded(Path(folder), recorder(), params(1024));
  EXPECT_EQ(reloaded.size(), 6u);
  EXPECT_EQ(reloaded.peek(10), stored);
}

// The pending batch came out of the read part; a repair empties that part, and the pop that
// ends the batch must not take the events pushed after the repair instead.
TEST_F(EventStoreTest, RepairOfTheReadPartWhileABatchIsOutMakesItsPopRemoveNothing) {
  EventStore store(Path(folder), recorder(), params(1024));
  for (int i = 0; i < 3; ++i) store.push(payload(i));
  ASSERT_EQ(store.peek(3).size(), 3u);
  refuseWritesTo(manifestNames().at(0));
  store.push(payload(7));  // the write fails, the part is emptied and made anew, and takes it
  EXPECT_TRUE(log->has("push failed: truncating fq with num_events=3", LogLevel::error));
  store.push(payload(8));

  store.pop(3);
  EXPECT_TRUE(log->has("ignore pop=3 name=", LogLevel::info));
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.peek(10), (std::vector<std::string>{payload(7), payload(8)}));
}

// A damaged part whose file cannot be deleted would reopen with the events just counted out:
// it is retired at once, its events counted out once, and reading goes on with the next part.
TEST_F(EventStoreTest, PartThatCannotBeDeletedIsRetiredOnceAndCountedOnce) {
  EventStore store(Path(folder), recorder(), params(3 * 14));
  for (int i = 0; i < 4; ++i) store.push(payload(i));  // parts of 3 and 1
  const std::vector<std::string> names = manifestNames();
  ASSERT_EQ(names.size(), 2u);
  damageFirstRecord(names[0]);
  // A part read again fails its peek: that is this test's failure, not an escaped exception.
  const auto peek = [&store] {
    std::vector<std::string> batch;
    EXPECT_NO_THROW(batch = store.peek(10));
    return batch;
  };
  {
    ScopedFolderWithoutDeletes noDeletes(folder);
    EXPECT_EQ(peek(), std::vector<std::string>{payload(3)});
    EXPECT_TRUE(log->has("broken part: cannot delete path=", LogLevel::error));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(peek(), std::vector<std::string>{payload(3)});
    EXPECT_EQ(store.size(), 1u);
  }
  EXPECT_EQ(manifestNames(), std::vector<std::string>{names[1]});
  EXPECT_NO_THROW(store.pop(1));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_NO_THROW(store.push(payload(5)));
  EXPECT_EQ(peek(), std::vector<std::string>{payload(5)});
}

// The same for a write part behind the read part: retired when its write fails, its event is
// counted out once, and reading never takes it up again when it reaches that part.
TEST_F(EventStoreTest, RetiredWritePartIsNotReadWhenReadingReachesIt) {
  EventStore store(Path(folder), recorder(), params(3 * 14));
  for (int i = 0; i < 4; ++i) store.push(payload(i));  // parts of 3 and 1
  refuseWritesTo(manifestNames().at(1));
  {
    ScopedFolderWithoutDeletes noDeletes(folder);
    EXPECT_THROW(store.push(payload(4)), std::system_error) << "no new part can be made either";
  }
  EXPECT_TRUE(log->has("broken part: cannot delete path=", LogLevel::error));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.peek(10), (std::vector<std::string>{payload(0), payload(1), payload(2)}));
  store.pop(3);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_TRUE(store.peek(10).empty());
  store.push(payload(5));
  EXPECT_EQ(store.peek(10), std::vector<std::string>{payload(5)});
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(EventStoreTest, PopAfterAFailedPeekRemovesNothing) {
  EventStore store(Path(folder), recorder(), params(14));
  for (int i = 0; i < 4; ++i) store.push(payload(i));  // one payload per part
  const std::vector<std::string> names = manifestNames();
  ASSERT_EQ(names.size(), 4u);
  for (int i = 0; i < 3; ++i) damageFirstRecord(names[i]);  // more damage in a row than is repaired

  EXPECT_THROW(store.peek(10), FQException);
  EXPECT_NO_THROW(store.pop(1));  // the pipeline pops at once after a failed batch
  EXPECT_TRUE(log->has("ignore pop=1 name=", LogLevel::info));
  EXPECT_EQ(store.size(), 2u) << "the two repaired parts lost theirs; the third and fourth are kept";
  std::vector<std::string> rest;
  EXPECT_NO_THROW(rest = store.peek(10));
  EXPECT_EQ(rest, std::vector<std::string>{payload(3)});
  EXPECT_EQ(store.size(), 1u);
}

}  // namespace
}  // namespace telvor
