/*
 * Exercises MPFQStore, which keeps multi-part events in shard files named by the GUID's first byte
 * as two hex digits and hands each event's records to the record handler once its end is pushed.
 * The fixture opens a store in a scratch folder, records every header and payload the handler
 * receives, answers with answer_, and counts deleted files. Tests poll with waitUntil for the
 * handler's effects instead of checking right after a push. Cases cover a normal event,
 * interleaved events, files left by an earlier run, consumed and malformed records, a refusing
 * handler, a damaged shard and a push that cannot create its file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "telvor/core/persist/mpfq_store.h"
#include "telvor/core/queue/queue_storage.h"
#include "test_support.h"

namespace telvor {
namespace {

using test::waitUntil;
namespace stdfs = std::filesystem;

// Sets only the first and last bytes; the first picks the shard, so guid(0x42, 0xa) and guid(0x42,
// 0xb) share file 42.
utils::Guid guid(uint8_t first, uint8_t last) {
  utils::Guid::Bytes b{};
  b[0] = first;
  b[15] = last;
  return utils::Guid(b);
}

struct Seen {
  uint16_t kind;
  uint16_t flags;
  utils::Guid guid;
  std::string payload;
  int64_t timeMs;
};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A store in a scratch folder whose handlers record what they get.
class MPFQStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<MPFQStore> open(bool start = true) {
    auto store = std::make_unique<MPFQStore>(folder_, nullptr, MPFQStore::Params{"mp", 10485760, 10737418240, 0});
    // The handler answers with answer_, so a test can make it refuse records.
    store->setRecordHandler([this](const MPRecord::Header& h, const std::string& payload) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({h.kind, h.flags, h.guid, payload, h.timeMs});
      return answer_.load();
    });
    store->setFileDeletedHandler([this] { ++deleted_; });
    if (start) store->start();
    return store;
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is taken under the lock, so callers never read the vector while the handler appends.
    return seen_;
  }
  size_t seenCount() { return seen().size(); }
  // Matches records[i] against the handler call at position at + i, comparing GUID, kind and
  // payload but not flags.
  void expectEvent(size_t at, const utils::Guid& g, const std::vector<std::pair<uint16_t, std::string>>& records) {
    const std::vector<Seen> all = seen();
    ASSERT_GE(all.size(), at + records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(all[at + i].guid, g) << i;
      EXPECT_EQ(all[at + i].kind, records[i].first) << i;
      EXPECT_EQ(all[at + i].payload, records[i].second) << i;
    }
  }
  // A shard file written record by record, for layouts a store would not write itself.
  void writeShard(const std::string& name, const std::vector<std::string>& records) {
    stdfs::create_directories(folder_);
    // Each string becomes one raw queue entry, so a test can plant records the store would never
    // write.
    fq::QueueStorage q(fq::kMultiPartQueue, folder_ + "/" + name, 0);
    for (const std::string& r : records) q.push(r);
  }

  test::ScopedCapture capture_;
  test::ScratchDir dir_;
  std::string folder_ = dir_.sub("multi_part_events");
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::atomic<bool> answer_{true};
  std::atomic<int> deleted_{0};
};

TEST_F(MPFQStoreTest, CompleteEventIsHandedOverConsumedPoppedAndItsFileDeleted) {
  auto store = open();
  EXPECT_FALSE(stdfs::exists(folder_));  // nothing on disk before the first push
  const utils::Guid g = guid(0x3f, 1);
  store->pushBegin(g);
  // The first push creates the shard file named by the GUID's first byte.
  EXPECT_TRUE(stdfs::exists(folder_ + "/3f"));
  store->pushPart(g, "one", false);
  store->pushPart(g, std::string("t\0o", 3), true);
  store->pushEnd(g);
  // Deleting the emptied shard file comes after the handler has seen every record, so waiting on
  // it is enough.
  ASSERT_TRUE(waitUntil([&] { return deleted_ == 1; }));
  expectEvent(0, g, {{MPRecord::kBegin, ""}, {MPRecord::kPart, "one"}, {MPRecord::kPart, std::string("t\0o", 3)},
                     {MPRecord::kEnd, ""}});
  const std::vector<Seen> all = seen();
  ASSERT_EQ(all.size(), 4u);
  // A part's flags follow its last pushPart argument: 1 for false, 3 for true.
  EXPECT_EQ(all[1].flags, 1);
  EXPECT_EQ(all[2].flags, 3);
  EXPECT_TRUE(capture_->find("pushed guid=00000100 " + g.toString() + " balance=1 name=3f.mp"));
  // Handing the event over marks its begin record consumed, as the invalidate line shows.
  EXPECT_TRUE(capture_->has("invalidate rec=00000000 " + g.toString(), LogLevel::info));
  EXPECT_TRUE(capture_->find("popped=4 balance=0 prev=0 name=3f.mp"));
  EXPECT_FALSE(stdfs::exists(folder_ + "/3f"));
  store.reset();
  EXPECT_EQ(deleted_, 1);
  // Destroying the store also removes the folder once it is empty.
  EXPECT_FALSE(stdfs::exists(folder_));
}

TEST_F(MPFQStoreTest, InterleavedEventsInOneShardAreHandedOverByTheirEnds) {
  auto store = open();
  const utils::Guid a = guid(0x42, 0xa), b = guid(0x42, 0xb);
  store->pushBegin(a);
  store->pushBegin(b);
  store->pushPart(a, "a1", false);
  store->pushPart(b, "b1", false);
  // Ending B hands it over at once although A's records come first in the same shard.
  store->pushEnd(b);
  // Five items at close means all of both events' records are in the file when the copy is taken.
  ASSERT_TRUE(waitUntil([&] { return capture_->find("close num_items=5 name=42.mp"); }));
  expectEvent(0, b, {{MPRecord::kBegin, ""}, {MPRecord::kPart, "b1"}, {MPRecord::kEnd, ""}});

  // B's records stay until A is done; only B's begin carries the consumed mark.
  const std::string copy = dir_.sub("copy");
  stdfs::copy_file(folder_ + "/42", copy);
  fq::QueueStorage q(fq::kMultiPartQueue, copy, 0);
  fq::QueueCursor cursor(q);
  std::vector<uint16_t> beginFlags;
  while (cursor.remaining() > 0) {
    unsigned char bytes[32];
    cursor.readLength();
    cursor.read(bytes, sizeof bytes, 0);
    // Each entry's first 32 bytes are decoded as a record header; only begin records are kept.
    const MPRecord::Header h = MPRecord::Header::decode(bytes);
    if (h.kind == MPRecord::kBegin) beginFlags.push_back(h.flags);
    cursor.advance();
  }
  EXPECT_EQ(beginFlags, (std::vector<uint16_t>{1, 0}));

  store->pushEnd(a);
  ASSERT_TRUE(waitUntil([&] { return deleted_ == 1; }));
  expectEvent(3, a, {{MPRecord::kBegin, ""}, {MPRecord::kPart, "a1"}, {MPRecord::kEnd, ""}});
  // With A handed over, all six records pop and the balance is back to 0.
  EXPECT_TRUE(capture_->find("popped=6 balance=0"));
}

// Only names of exactly two hex digits are shard files; an event left open by an earlier run
// is closed with a synthesized end.
TEST_F(MPFQStoreTest, StartCompletesLeftoverEventsOfShardFilesOnly) {
  const utils::Guid g = guid(0x3f, 2);
  {
    auto store = open();
    store->pushBegin(g);
    // Destroying the store after a begin and a part leaves an open event in shard 3f.
    store->pushPart(g, "left", false);
  }
  ASSERT_TRUE(stdfs::exists(folder_ + "/3f"));
  // 3F counts as a shard name in upper case; the other copies are not shard names and must survive
  // untouched.
  for (const char* name : {"3F", "manifest", "3", "3fa", ".3f"}) stdfs::copy_file(folder_ + "/3f", folder_ + "/" + name);
  stdfs::remove(folder_ + "/3f");

  const int64_t before = nowMs();
  auto store = open();
  ASSERT_TRUE(waitUntil([&] { return deleted_ == 1; }));
  const int64_t after = nowMs();
  expectEvent(0, g, {{MPRecord::kBegin, ""}, {MPRecord::kPart, "left"}, {MPRecord::kEnd, ""}});
  const std::vector<Seen> all = seen();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_GE(all[2].timeMs, before);
  // The synthesized end is stamped with the current time, so it falls between the two readings.
  EXPECT_LE(all[2].timeMs, after);
  EXPECT_TRUE(capture_->find("loaded num_items=2 name=3F.mp"));
  EXPECT_FALSE(stdfs::exists(folder_ + "/3F"));
  for (const char* name : {"manifest", "3", "3fa", ".3f"}) EXPECT_TRUE(stdfs::exists(folder_ + "/" + name)) << name;
  store.reset();
  EXPECT_TRUE(stdfs::exists(folder_));  // not empty
}

TEST_F(MPFQStoreTest, ConsumedAndMalformedRecordsArePoppedUnseen) {
  const utils::Guid x = guid(0xab, 1), y = guid(0xab, 2);
  std::string consumed = MPRecord::begin(x).serialize();
  consumed[6] = 0;  // valid bit cleared
  std::string foreign = MPRecord::part(y, "foreign", false).serialize();
  foreign[0] = 99;  // headerSize
  // Shard ab holds an x event whose begin is already consumed, a ten-byte entry, a part with a
  // wrong header size, and then a complete y event.
  writeShard("ab", {consumed, MPRecord::part(x, "x", false).serialize(), MPRecord::end(x).serialize(),
                    std::string(10, '\x1c'), foreign, MPRecord::begin(y).serialize(),
                    MPRecord::part(y, "y", false).serialize(), MPRecord::end(y).serialize()});
  auto store = open();
  ASSERT_TRUE(waitUntil([&] { return deleted_ == 1; }));
  // Only y reaches the handler: x's part and end are dropped along with its consumed begin.
  ASSERT_EQ(seenCount(), 3u);
  expectEvent(0, y, {{MPRecord::kBegin, ""}, {MPRecord::kPart, "y"}, {MPRecord::kEnd, ""}});
  EXPECT_TRUE(capture_->has("skip short record len=10 name=ab.mp", LogLevel::warn));
  EXPECT_TRUE(capture_->has("skip record with headerSize=99 name=ab.mp", LogLevel::warn));
}

TEST_F(MPFQStoreTest, HandlerRefusalStopsTheWalkButConsumesTheEvent) {
  answer_ = false;
  auto store = open();
  const utils::Guid g = guid(0x10, 1);
  store->pushBegin(g);
  store->pushPart(g, "p", false);
  store->pushEnd(g);
  ASSERT_TRUE(waitUntil([&] { return deleted_ == 1; }));
  // Answering false stops the handler after the begin record, yet the event is still consumed and
  // its file deleted.
  EXPECT_EQ(seenCount(), 1u);
}

// A damaged shard would hold up every later event of its shard: it is emptied.
TEST_F(MPFQStoreTest, UnreadableShardIsTruncatedAndLaterEventsFlow) {
  const utils::Guid old = guid(0xcd, 1), next = guid(0xcd, 2);
  writeShard("cd", {MPRecord::begin(old).serialize(), MPRecord::end(old).serialize()});
  std::fstream f(folder_ + "/cd", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(144);
  // Overwrites four bytes inside the file so the shard can no longer be read.
  f.write("\xff\xff\xff\x7f", 4);
  f.close();
  auto store = open();
  ASSERT_TRUE(waitUntil([&] { return deleted_ == 1; }));
  // The store empties the unreadable shard and logs that two records were lost.
  EXPECT_TRUE(capture_->find("truncating shard loses num_items=2 name=cd.mp"));
  store->pushBegin(next);
  store->pushEnd(next);
  ASSERT_TRUE(waitUntil([&] { return deleted_ == 2; }));
  ASSERT_EQ(seenCount(), 2u);
  // A new event in the same shard then flows normally, and only its records are seen.
  expectEvent(0, next, {{MPRecord::kBegin, ""}, {MPRecord::kEnd, ""}});
}

TEST_F(MPFQStoreTest, PushThatCannotCreateItsFileThrows) {
  // A plain file stands where a parent folder is needed, so the shard file cannot be created.
  dir_.write("blocked", "a file where the folder should be");
  MPFQStore store(dir_.sub("blocked/mp"), nullptr, {"mp", 0, 0, 0});
  try {
    store.pushBegin(guid(1, 1));
    ADD_FAILURE() << "no exception";
  } catch (const FQException& e) {
    EXPECT_EQ(e.code(), fq::make_error_code(fq::fq_error::file_open_failed));
  }
  // The failed push leaves shard 01's worker with nothing pending.
  EXPECT_EQ(store.getWorker("01")->balance(), 0u);
}

}  // namespace
}  // namespace telvor
