/*
 * Tests a zip extractor that unpacks an archive while it is still being written segment by
 * segment. Each test writes a zip through prepare, calls start, reports finished segments with
 * onSegmentWritten and then polls until the status is final. The segment size sets
 * lastSegmentIndex, and an entry may be written out only once the segments holding it have been
 * reported. Other cases cover an archive holding only a folder, an entry whose path leaves the
 * output folder, a stop before any segment arrives, and a thread that cannot be created.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "download/pdm/extract/file_extract_manager.h"
#include "download/tests/pdm_test_support.h"
#include "foundation/tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace orvix::PackageDownloadManager;

namespace {

// Prepares a manager over the archive written as the engine's growing file.
uint64_t prepare(FileExtractManager& manager, const ScratchDir& dir, const std::vector<pdm_test::ZipEntry>& entries,
                 uint64_t segmentSize) {
  // setInput must come first, because archivePath is built from the folder and name given here;
  // the zip is then written exactly where the manager will read it.
  manager.setInput("http://h/a.zip", dir.path(), "a.zip");
  pdm_test::writeZip(manager.archivePath(), entries);
  const uint64_t size = fs::file_size(manager.archivePath());
  ExtractionParameters parameters;
  parameters.assetSize = size;
  // A segmentSize of 0 makes the whole archive a single segment, so its only index is 0.
  parameters.segmentSize = segmentSize == 0 ? size : segmentSize;
  parameters.extractionFolder = dir.sub("out");
  manager.setParameters(parameters);
  return size;
}

// Extraction runs on its own thread, so the test polls for either final status; false means
// waitUntil gave up first.
bool ended(FileExtractManager& manager) {
  return pdm_test::waitUntil([&] { return manager.status() == EXTRACT_COMPLETED || manager.status() == EXTRACT_FAILED; });
}

}  // namespace

TEST(PdmExtractTest, SizeThatIsAMultipleOfTheSegmentEndsAtTheLastRealSegment) {
  ScratchDir dir;
  FileExtractManager manager;
  // The segment equals the archive size, so size / segment is 1, but the last index holding bytes
  // is 0. Reporting segment 0 alone must therefore be enough to finish.
  prepare(manager, dir, {{"d/", "", 040750}, {"d/a.txt", "alpha"}, {"b.txt", "beta"}}, 0);
  ASSERT_TRUE(manager.start());
  EXPECT_EQ(manager.lastSegmentIndex(), 0);
  manager.onSegmentWritten(0);
  ASSERT_TRUE(ended(manager));
  EXPECT_EQ(manager.status(), EXTRACT_COMPLETED);
  EXPECT_TRUE(fs::exists(dir.sub("out/d/a.txt")));
  EXPECT_TRUE(fs::exists(dir.sub("out/b.txt")));
  // The low bits 0750 of the folder entry's mode must be applied to the folder created on disk.
  EXPECT_EQ(fs::status(dir.sub("out/d")).permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  // Only file contents are counted: "alpha" (5) plus "beta" (4) gives 9, and the folder entry adds
  // nothing.
  EXPECT_EQ(manager.extractedBytes(), 9u);
}

TEST(PdmExtractTest, EntriesWaitForTheirSegments) {
  ScratchDir dir;
  FileExtractManager manager;
  const uint64_t size = prepare(manager, dir, {{"first.txt", std::string(300, 'a')}, {"last.txt", "z"}}, 128);
  ASSERT_TRUE(manager.start());
  // The last index holding bytes is (size - 1) / 128. For example, a 500-byte archive gives 499 /
  // 128 = 3.
  const int32_t last = static_cast<int32_t>((size - 1) / 128);
  EXPECT_EQ(manager.lastSegmentIndex(), last);
  // Every segment except 0 is reported, from the end backwards, so the tail of the archive is on
  // disk while its start is still missing.
  for (int32_t i = last; i >= 1; --i) manager.onSegmentWritten(i);
  // Without segment 0 the first entry's header is not on disk: nothing may finish.
  EXPECT_FALSE(fs::exists(dir.sub("out/first.txt")));
  EXPECT_NE(manager.status(), EXTRACT_COMPLETED);
  manager.onSegmentWritten(0);
  ASSERT_TRUE(ended(manager));
  EXPECT_EQ(manager.status(), EXTRACT_COMPLETED);
  // The full 300-byte entry appears once segment 0 completes the set.
  EXPECT_EQ(fs::file_size(dir.sub("out/first.txt")), 300u);
}

TEST(PdmExtractTest, ArchiveWithoutFilesCompletesAndEscapingEntryFails) {
  ScratchDir dir;
  FileExtractManager empty;
  // The archive's only entry is a folder, so there is no file to write, yet the run must still end
  // completed.
  prepare(empty, dir, {{"only-folder/", "", 040755}}, 0);
  ASSERT_TRUE(empty.start());
  empty.onSegmentWritten(0);
  ASSERT_TRUE(ended(empty));
  EXPECT_EQ(empty.status(), EXTRACT_COMPLETED);

  ScratchDir evil;
  FileExtractManager manager;
  // "../" would resolve above the output folder. The run must fail, and nothing may be written
  // outside the scratch folder.
  prepare(manager, evil, {{"../escaped.txt", "x"}}, 0);
  ASSERT_TRUE(manager.start());
  manager.onSegmentWritten(0);
  ASSERT_TRUE(ended(manager));
  EXPECT_EQ(manager.status(), EXTRACT_FAILED);
  EXPECT_FALSE(fs::exists(evil.path() + "/../escaped.txt"));
}

TEST(PdmExtractTest, StopBeforeTheTailEndsWithoutExtracting) {
  ScratchDir dir;
  FileExtractManager manager;
  prepare(manager, dir, {{"a.txt", "a"}}, 0);
  ASSERT_TRUE(manager.start());
  // The stop comes before any segment has been reported, so the extractor never has data to
  // unpack.
  manager.stop();
  manager.setInput("", dir.path(), "a.zip");  // joins the thread
  // After the reset the manager is idle again, and no file was produced.
  EXPECT_EQ(manager.status(), EXTRACT_IDLE);
  EXPECT_FALSE(fs::exists(dir.sub("out/a.txt")));
}

namespace {

// A system that refuses the extraction thread.
class ThreadlessExtractManager : public FileExtractManager {
 protected:
  // Returning false stands in for a system that refuses the thread; start must then mark the run
  // failed by itself.
  bool createExtractionThread(void* (*)(void*), void*) override { return false; }
};

}  // namespace

TEST(PdmExtractTest, ExtractionThatCannotStartEndsFailed) {
  ScratchDir dir;
  ThreadlessExtractManager manager;
  prepare(manager, dir, {{"f.txt", "x"}}, 0);
  EXPECT_FALSE(manager.start());
  // Nobody waits for a thread that never ran.
  EXPECT_EQ(manager.status(), EXTRACT_FAILED);
}
