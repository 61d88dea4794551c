// The SDK as root reads the console user's queue files: no length a file claims makes root
// allocate past the bound every writer of a queue holds to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "compat/platform/tests/huge_reads.h"
#include "compat/platform/tests/planted_links.h"
#include "telvor/core/persist/mpfq_store.h"
#include "telvor/core/queue/queue_storage.h"
#include "test_support.h"

namespace telvor {
namespace {

utils::Guid guidIn(uint8_t shard, uint8_t last) {
  utils::Guid::Bytes b{};
  b[0] = shard;
  b[15] = last;
  return utils::Guid(b);
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The user plants a sparse shard past 4 GiB whose header makes room for its one record, a begin
// record claiming nearly 4 GiB, beside a shard holding a whole event of an earlier run; the
// store, started as root, refuses the planted record, empties that shard with a log line, and
// still hands over the other shard's event. Under a cap on the address space, so that a broken
// bound fails at once instead of taking the gigabytes.
TEST(RootReadersTest, APlantedHugeRecordIsRefusedAndTheOtherShardsDrain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test::ScopedCapture capture;
  test::ScopedHome home;
  ASSERT_TRUE(compat::test::makeOtherUsersHome(home.dir().path()));
  const std::string folder = home.dir().sub("mp");
  ASSERT_TRUE(compat::test::asOtherUser([&] { return ::mkdir(folder.c_str(), 0700) == 0; }));

  const uint32_t claimed = 0xfffffff0;
  const utils::Guid planted = guidIn(0xab, 1), earlier = guidIn(0xcd, 1);
  const uint64_t capacity = static_cast<uint64_t>(compat::test::kHugeFileSize) - fq::kFileHeaderSize;
  const std::string head = test::queueFileHead(fq::kMultiPartQueue, test::oneRecordHeader(uint64_t{claimed} + 4, capacity),
                                               le32(claimed) + MPRecord::begin(planted).serialize());
  ASSERT_TRUE(compat::test::plantSparseFile(folder + "/ab", compat::test::kHugeFileSize, head));
  ASSERT_TRUE(compat::test::asOtherUser([&] {
    fq::QueueStorage shard(fq::kMultiPartQueue, Path(folder + "/cd"), 0);
    shard.push(MPRecord::begin(earlier).serialize());
    shard.push(MPRecord::end(earlier).serialize());
    return true;
  }));

  std::mutex mutex;
  std::vector<utils::Guid> seen;
  std::atomic<int> deleted{0};
  const uint64_t before = test::peakMemory();
  {
    const compat::test::AddressSpaceCap cap;
    ASSERT_TRUE(cap.set());
    MPFQStore store(Path(folder), nullptr, MPFQStore::Params{"mp", 10485760, 10737418240, 0});
    store.setRecordHandler([&](const MPRecord::Header& h, const std::string&) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(h.guid);
      return true;
    });
    store.setFileDeletedHandler([&] { ++deleted; });
    store.start();
    ASSERT_TRUE(test::waitUntil([&] { return deleted == 2; }));
  }
  EXPECT_LT(test::peakMemory() - before, uint64_t{64} << 20);
  EXPECT_EQ(seen, (std::vector<utils::Guid>{earlier, earlier}));
  EXPECT_TRUE(capture->find("Refused a record of len=4294967280 at offset=0: longer than 33554432 path=" + folder + "/ab"));
  EXPECT_TRUE(capture->find("truncating shard loses num_items=1 name=ab.mp"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/ab"));
}

}  // namespace
}  // namespace telvor
