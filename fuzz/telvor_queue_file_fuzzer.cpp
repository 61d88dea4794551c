// The telemetry SDK's queue files as a damaged or hostile disk leaves them: the input is the
// whole file of either queue type (the event store's or the multi-part store's; the first
// byte chooses, and a limit on the data area or none). The queue opens it (or starts a new
// file when the header cannot describe it), walks every record, pops and pushes; a record
// that cannot be read is an FQException, never a read outside the file.
#include <string>

#include "fuzz/telvor_fuzz_support.h"
#include "telvor/core/queue/queue_storage.h"

namespace {

// More records than this in one input are not walked: a header may claim billions.
constexpr uint64_t kMaxWalk = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::telvorScratch() + "/queue";
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  fuzz::writeFile(path, data + 1, size - 1);
  const telvor::fq::QueueType& type = mode & 1 ? telvor::fq::kMultiPartQueue : telvor::fq::kEventQueue;
  try {
    telvor::fq::QueueStorage queue(type, telvor::Path(path), mode & 2 ? 1 << 20 : 0);
    telvor::fq::QueueHeader snapshot = queue.header();
    const uint64_t count = queue.recordCount();
    std::string record;
    for (uint64_t i = 0; i < count && i < kMaxWalk; ++i) {
      try {
        queue.readRecord(snapshot, &record);
      } catch (const telvor::FQException&) {
        break;
      }
    }
    try {
      queue.popFront(mode >> 4);
    } catch (const telvor::FQException&) {
    }
    queue.push("appended");
    snapshot = queue.header();
    for (uint64_t i = 0; i < queue.recordCount() && i < kMaxWalk; ++i) queue.readRecord(snapshot, &record);
  } catch (const telvor::FQException&) {
  }
  return 0;
}
