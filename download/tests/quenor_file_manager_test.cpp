/*
 * Tests the resume file that records a download's progress. It starts with the 18-byte signature
 * "Orvix_Download_001", followed by one 21-byte slot per segment and then a header text of
 * key/value pairs that identifies the download. QuenorFileManager reads and writes these parts at
 * fixed offsets. buildHeaderMap turns a DownloadIdentity into pairs, parseHeaderText reads the
 * text back, and compareHeaderMap decides whether a stored download still matches. Further tests
 * cover damaged entries, a manager never opened, a failed open, reset and delete.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "compat/platform/clock.h"
#include "download/engine/file/engine_file_utils.h"
#include "download/engine/resume/meta_header_map.h"
#include "download/engine/resume/quenor_file_manager.h"
#include "download/tests/engine_test_support.h"
#include "foundation/tests/support/log_capture.h"

namespace zure {
namespace {

using test::TempDir;

DownloadIdentity sampleIdentity() {
  DownloadIdentity id;
  id.etag = "\"abc-123\"";
  id.serverFullPath = "http://127.0.0.1:8080/pkg/file.zip";
  id.remoteFileSize = 3 * 65536;
  id.segmentSize = 65536;
  id.downloadLength = 3 * 65536;
  id.downloadStart = 0;
  return id;
}

// "%20llu\n" gives a 20-character, space-padded, right-aligned number plus a newline: 21 bytes,
// the width of one slot. For example, 1000 becomes 16 spaces, "1000" and "\n".
std::string entryText(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%20llu\n", static_cast<unsigned long long>(value));
  return text;
}

class QuenorFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every QuenorFile test starts with an open manager on an empty, newly created file.
    path_ = dir_.file("file.zip.zivoduzeridu.quenor");
    int code = 0;
    ASSERT_TRUE(createLocalFile(path_, code));
    ASSERT_TRUE(quenor_.openFile(path_));
  }
  TempDir dir_;
  std::string path_;
  QuenorFileManager quenor_;
};

TEST_F(QuenorFile, ThreeSegmentLayout) {
  DownloadIdentity id = sampleIdentity();
  // 196608 / 65536 = 3 segments.
  uint64_t n = id.downloadLength / id.segmentSize;
  ASSERT_EQ(n, 3u);
  ASSERT_TRUE(quenor_.writeQuenorMetaInfoString());
  // The header text goes after n + 1 slots: 18 + 4 * 21 = 102. That leaves slot 3 reserved but
  // unwritten.
  ASSERT_TRUE(quenor_.writeHeaderMap(buildHeaderMap(id), n));
  ASSERT_TRUE(quenor_.writeEntry(0, 65536));
  ASSERT_TRUE(quenor_.writeEntry(1, 1000));
  ASSERT_TRUE(quenor_.writeEntry(2, 0));
  quenor_.close();

  std::string bytes = test::readWhole(path_);
  EXPECT_EQ(bytes.substr(0, 18), "Orvix_Download_001");
  EXPECT_EQ(bytes.substr(18, 21), entryText(65536));
  EXPECT_EQ(bytes.substr(39, 21), entryText(1000));
  EXPECT_EQ(bytes.substr(60, 21), entryText(0));
  EXPECT_EQ(bytes.substr(81, 21), std::string(21, '\0')) << "entry 3 stays empty";
  // 196608 is 3 * 65536. The keys appear in sorted order, each pair written as
  // @START@key{|}value@END@.
  EXPECT_EQ(bytes.substr(102),
            "<headers>@START@DOWNLOAD_START_ADDRESS{|}0@END@@START@ETAG{|}\"abc-123\"@END@"
            "@START@FILE_SIZE{|}196608@END@@START@NO_Of_BYTES_TO_DOWNLOAD{|}196608@END@"
            "@START@SEGMENT_SIZE{|}65536@END@@START@SERVER_PATH{|}http://127.0.0.1:8080/pkg/file.zip@END@"
            "</headers>");

  // A later start reads everything back and recognises the download.
  QuenorFileManager again;
  ASSERT_TRUE(again.openFile(path_));
  EXPECT_TRUE(again.isHeaderValid());
  HeaderMap stored;
  ASSERT_TRUE(again.readHeaderMap(stored));
  EXPECT_TRUE(compareHeaderMap(stored, id));
  uint64_t value = 1;
  ASSERT_TRUE(again.readEntry(1, value));
  EXPECT_EQ(value, 1000u);
  // Reading the reserved slot 3, which holds only NUL bytes, gives 0.
  ASSERT_TRUE(again.readEntry(3, value));
  EXPECT_EQ(value, 0u);
}

TEST_F(QuenorFile, FileShorterThanOneSegment) {
  ASSERT_TRUE(quenor_.writeQuenorMetaInfoString());
  // Even with n = 0 one slot is reserved, so the header text starts at 18 + 21 = 39, as checked
  // below.
  ASSERT_TRUE(quenor_.writeHeaderMap({{"K", "V"}}, 0));
  uint64_t value = 5;
  ASSERT_TRUE(quenor_.readEntry(0, value));
  EXPECT_EQ(value, 0u) << "only the header's newline is there";
  ASSERT_TRUE(quenor_.writeEntry(0, 2097152));
  ASSERT_TRUE(quenor_.readEntry(0, value));
  EXPECT_EQ(value, 2097152u);
  quenor_.close();
  std::string bytes = test::readWhole(path_);
  EXPECT_EQ(bytes.substr(18, 21), entryText(2097152));
  EXPECT_EQ(bytes.substr(39), "<headers>@START@K{|}V@END@</headers>");
}

TEST_F(QuenorFile, ForeignOrDamagedContentIsNeverTrusted) {
  // The signature must match exactly: a different version number fails, and so does a file cut one
  // byte short.
  test::writeWhole(path_, "Orvix_Download_002\n");
  EXPECT_FALSE(quenor_.isHeaderValid());
  test::writeWhole(path_, "Orvix_Download_00");
  EXPECT_FALSE(quenor_.isHeaderValid());
  test::writeWhole(path_, "Orvix_Download_001\n");
  EXPECT_TRUE(quenor_.isHeaderValid());

  // Entries: torn, junk-filled or out of range read as "not started".
  struct Case {
    std::string field;
    uint64_t value;
  } cases[] = {
      {entryText(4096), 4096},
      {std::string("          20") + std::string(9, '\0'), 0},
      {"               12a5\n", 0},
      {std::string(20, ' ') + "\n", 0},
      {"   99999999999999999", 0},
      {std::string(21, 'x'), 0},
  };
  // Each case writes the signature followed by one field and reads slot 0. Only a full
  // space-padded field ending in a newline yields its number. A field cut by NUL bytes, one
  // containing a non-digit, one that is all blanks, a 20-character field with no newline, and one
  // of all 'x' each read as 0.
  for (const Case& c : cases) {
    test::writeWhole(path_, std::string("Orvix_Download_001") + c.field);
    // Starting from 77 shows that readEntry overwrites the value even when it reads 0.
    uint64_t value = 77;
    ASSERT_TRUE(quenor_.readEntry(0, value));
    EXPECT_EQ(value, c.value) << c.field;
  }

  // readEntryWithin treats a count larger than the segment as not started. 65537 exceeds 65536 and
  // reads 0, while exactly 65536 is accepted.
  ASSERT_TRUE(quenor_.writeEntry(0, 65537));
  uint64_t value = 0;
  ASSERT_TRUE(quenor_.readEntryWithin(0, 65536, value));
  EXPECT_EQ(value, 0u) << "more bytes than the segment holds";
  ASSERT_TRUE(quenor_.writeEntry(0, 65536));
  ASSERT_TRUE(quenor_.readEntryWithin(0, 65536, value));
  EXPECT_EQ(value, 65536u);
}

TEST_F(QuenorFile, HeaderTextIsFoundAfterTheEntries) {
  test::writeWhole(path_, "Orvix_Download_001" + entryText(5) + "<headers>@START@A{|}1@END@</headers>");
  HeaderMap map;
  ASSERT_TRUE(quenor_.readHeaderMap(map));
  EXPECT_EQ(map, (HeaderMap{{"A", "1"}}));
  // Only the signature and one slot are present, with no <headers> text after them, so the read
  // fails.
  test::writeWhole(path_, "Orvix_Download_001" + entryText(5));
  EXPECT_FALSE(quenor_.readHeaderMap(map)) << "no header text at all";
}

// Cases: text before <headers> and junk between pairs are skipped. A missing </headers>, or a
// </headers> before the opening tag, fails. A pair without {|} is dropped, and a value keeps any
// later {|}. A later duplicate key replaces the earlier one. A stray @END@ before a pair, or an
// @START@ running straight into @END@, gives success with an empty map. An empty value is kept.
TEST(MetaHeaderMap, ParsesTheTextForm) {
  struct Case {
    const char* text;
    bool ok;
    HeaderMap map;
  } cases[] = {
      {"<headers>@START@A{|}1@END@junk@START@B{|}2@END@</headers>", true, {{"A", "1"}, {"B", "2"}}},
      {"junk<x><headers>@START@A{|}1@END@</headers>", true, {{"A", "1"}}},
      {"<headers>@START@A{|}1@END@", false, {}},
      {"</headers><headers>@START@A{|}1@END@", false, {}},
      {"<headers></headers>", true, {}},
      {"<headers>@START@nosep@END@@START@K{|}a{|}b@END@</headers>", true, {{"K", "a{|}b"}}},
      {"<headers>@START@A{|}1@END@@START@A{|}2@END@</headers>", true, {{"A", "2"}}},
      {"<headers>@END@@START@A{|}1@END@</headers>", true, {}},
      {"<headers>@START@END@A{|}1@END@</headers>", true, {}},
      {"<headers>@START@A{|}@END@</headers>", true, {{"A", ""}}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    HeaderMap map;
    EXPECT_EQ(parseHeaderText(c.text, map), c.ok) << c.text;
    EXPECT_EQ(map, c.map) << c.text;
    // The malformed-header warning is logged exactly in the cases where parsing fails.
    EXPECT_EQ(log.contains("header xml is malformed.", zuvu::LOG_LEVEL_WARN), !c.ok) << c.text;
  }
}

TEST(MetaHeaderMap, ComparesInOrderAndStopsAtTheFirstDifference) {
  DownloadIdentity id = sampleIdentity();
  struct Case {
    const char* key;
    std::string value;
    const char* line;
  } cases[] = {
      {kKeyEtag, "\"ABC-123\"", "Either ETAG value or server URL is changed"},
      {kKeyServerPath, "http://127.0.0.1:8080/other.zip", "Either ETAG value or server URL is changed"},
      {kKeyFileSize, "1", "File size has changed. Restarting the download"},
      {kKeySegmentSize, "131072", "segment size has changed. Restarting the download"},
      {kKeyBytesToDownload, "65536", "NoOfBytesToDownload has changed. Restarting the download"},
      {kKeyDownloadStartAddress, "7", "start address of downloading has changed now. Restarting the download"},
      {kKeyFileSize, "196608x", "File size has changed"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    HeaderMap stored = buildHeaderMap(id);
    stored[c.key] = c.value;
    // Every case except the start-address one also sets the start address to "9", so a second
    // difference always exists. The single log line then shows that comparison stops at the first
    // difference: etag or path, file size, segment size, bytes to download, then start address.
    // "196608x" shows that trailing text in a number counts as a change.
    stored[kKeyDownloadStartAddress] = c.key == std::string(kKeyDownloadStartAddress) ? c.value : "9";
    EXPECT_FALSE(compareHeaderMap(stored, id)) << c.key;
    EXPECT_TRUE(log.contains(c.line, zuvu::LOG_LEVEL_TRACE)) << c.key;
    EXPECT_EQ(log.lines().size(), 1u) << "only the first difference is logged: " << c.key;
  }

  DownloadIdentity fresh;
  fresh.etag = "";
  // An empty map matches an identity whose fields are empty or 0.
  EXPECT_TRUE(compareHeaderMap({}, fresh)) << "missing keys count as empty and 0";
  EXPECT_TRUE(compareHeaderMap(buildHeaderMap(id), id));
}

// A manager that was never opened refuses every read and write and logs a warning for each.
// deleteFile still succeeds because there is no path to remove.
TEST(QuenorFileManager, ClosedManagerRefusesEveryOperation) {
  LogCapture log;
  QuenorFileManager quenor;
  uint64_t value = 0;
  HeaderMap map;
  EXPECT_FALSE(quenor.isHeaderValid());
  EXPECT_FALSE(quenor.writeQuenorMetaInfoString());
  EXPECT_FALSE(quenor.writeEntry(0, 1));
  EXPECT_FALSE(quenor.readEntry(0, value));
  EXPECT_FALSE(quenor.writeHeaderMap(map, 0));
  EXPECT_FALSE(quenor.readHeaderMap(map));
  EXPECT_TRUE(quenor.deleteFile()) << "no path: nothing to delete";
  EXPECT_TRUE(log.contains("QuenorFileManager: unintialized. Invalid params", zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(log.contains("writeQuenorMetaInfoString: unintialized. Invalid params", zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(log.contains("QuenorFileManager: unintialized. Invalid params", zuvu::LOG_LEVEL_INFO));
  EXPECT_TRUE(log.contains("quenor file manager is not initialized. Hence invalid parameters", zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(log.contains("writeQuenorMetaInfoString: unintialized.", zuvu::LOG_LEVEL_WARN));
}

TEST(QuenorFileManager, OpenFailureKeepsTheHandlersError) {
  compat::FakeClock clock;
  // The fake clock is installed before the open because a failed file open waits on the clock
  // before its retry.
  compat::ScopedClock useClock(&clock);
  TempDir dir;
  LogCapture log;
  QuenorFileManager quenor;
  EXPECT_FALSE(quenor.openFile(dir.file("absent.quenor")));
  // The error type and code are those of the failed file open, kept by the manager.
  EXPECT_EQ(quenor.lastError().errorType, ERROR_FILE_SYSTEM);
  EXPECT_EQ(quenor.lastError().errorCode, ENGINE_CODE_FILE_OPEN_FAILED);
  EXPECT_TRUE(log.contains("Failed to initialize the quenor file", zuvu::LOG_LEVEL_ERROR));
}

// reset empties the file but leaves it open. Because an empty file fails isHeaderValid, the next
// start begins again. deleteFile then closes the file and removes it.
TEST_F(QuenorFile, ResetEmptiesAndDeleteRemoves) {
  ASSERT_TRUE(quenor_.writeQuenorMetaInfoString());
  ASSERT_TRUE(quenor_.reset());
  EXPECT_TRUE(quenor_.isOpen());
  EXPECT_EQ(test::readWhole(path_), "");
  EXPECT_FALSE(quenor_.isHeaderValid()) << "a reset file makes the next start restart";
  ASSERT_TRUE(quenor_.deleteFile());
  EXPECT_FALSE(quenor_.isOpen());
  EXPECT_FALSE(fileExists(path_));
}

}  // namespace
}  // namespace zure
