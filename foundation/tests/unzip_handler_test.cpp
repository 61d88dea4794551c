/*
 * Exercises the archive extractor end to end. Helpers build archives through minizip, byte by byte
 * for names holding a NUL, or with LZMA2 payloads and AppleDouble metadata, then extract them into
 * a scratch folder and check the files, modes, links, extended attributes, progress reports and
 * log lines that result. A Recorder installed as the progress callback records each report and can
 * answer skip or stop. The fixture installs a fake clock for each test, so retry waits take no
 * real time. The root tests set up another user's home, plant links in the extraction's way
 * (before it starts, from the progress callback, or from a hook run right after a folder is made)
 * and check that the root-only place stays untouched.
 */
#include "foundation/zip/unzip_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <lzma.h>
#include <minizip/zip.h>
#include <zlib.h>

#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/log/log_levels.h"
#include "foundation/process/spawn.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/made_entry_hook.h"
#include "foundation/tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// File-type bits of a Unix st_mode; each is combined with permission bits to form the modes the
// writers store in an entry's external attributes.
constexpr uint32_t kFile = 0100000;
constexpr uint32_t kFolder = 0040000;
constexpr uint32_t kLink = 0120000;

// One archive member as the writers take it. By default it is a deflated regular file with mode
// 0644 and no local extra field, and a link carries its target as its data.
struct Entry {
  Entry(std::string n, std::string d = "", uint32_t m = kFile | 0644, std::string extra = "", bool deflated = true)
      : name(std::move(n)), data(std::move(d)), mode(m), localExtra(std::move(extra)), deflate(deflated) {}
  std::string name;
  std::string data;
  uint32_t mode;
  std::string localExtra;  // raw bytes of the local extra field
  // False stores the data uncompressed, so its bytes appear verbatim in the archive; the LZMA2
  // helpers and the CRC test rely on that.
  bool deflate;
};

// Writes an archive with minizip's writer; entries get Unix modes in their external attributes.
void writeZip(const std::string& path, const std::vector<Entry>& entries) {
  // APPEND_STATUS_CREATE starts a new archive. A failing ASSERT here returns from this helper
  // only, so the calling test goes on with whatever was written.
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (const Entry& e : entries) {
    zip_fileinfo info{};
    // The upper 16 bits of the external attributes carry the Unix mode with its type bits; a mode
    // of 0 leaves them empty.
    info.external_fa = static_cast<uLong>(e.mode) << 16;
    // The local extra bytes go in unchanged, or null when empty. The method is deflate, or 0 for
    // stored, with raw deflate windows (-MAX_WBITS). The version-made-by value puts 3 in its high
    // byte, so readers take the upper attribute half as a Unix mode.
    ASSERT_EQ(zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, e.localExtra.empty() ? nullptr : e.localExtra.data(),
                                      static_cast<uInt>(e.localExtra.size()), nullptr, 0, nullptr,
                                      e.deflate ? Z_DEFLATED : 0, e.deflate ? Z_DEFAULT_COMPRESSION : 0, 0,
                                      -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 3 << 8, 0, 0),
              ZIP_OK);
    // Empty data writes nothing, which still gives a valid empty member, as for folders and empty
    // files.
    if (!e.data.empty()) {
      ASSERT_EQ(zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())), ZIP_OK);
    }
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// Writes a stored archive byte by byte, for names the writer library would cut short (a NUL).
void writeRawZip(const std::string& path, const std::vector<Entry>& entries) {
  // Local headers with their data build up in one string and central records in another. The
  // central directory is written right after all local data, so its offset is simply local.size().
  std::string local, central;
  // ZIP fields are little-endian: u16 appends the low byte first, and u32 appends its low half
  // first.
  auto u16 = [](std::string& s, uint32_t v) { s += static_cast<char>(v & 0xff), s += static_cast<char>(v >> 8 & 0xff); };
  auto u32 = [&](std::string& s, uint32_t v) { u16(s, v & 0xffff), u16(s, v >> 16); };
  for (const Entry& e : entries) {
    // Entries are stored, so the CRC covers the data exactly as written and both size fields equal
    // its length.
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const auto size = static_cast<uint32_t>(e.data.size());
    // nameSize counts every byte of the std::string, an embedded NUL included, which is how a name
    // can hold a NUL here.
    const auto nameSize = static_cast<uint32_t>(e.name.size());
    // Taken before this entry is appended, so the central record points back to the start of its
    // own local header.
    const auto offset = static_cast<uint32_t>(local.size());
    // Local header: signature, version needed 20, no flags, method 0 (stored), a zero time and
    // date word, then the CRC.
    u32(local, 0x04034b50), u16(local, 20), u16(local, 0), u16(local, 0), u32(local, 0), u32(local, crc);
    u32(local, size), u32(local, size), u16(local, nameSize), u16(local, 0);
    local += e.name + e.data;
    // Central record: signature, version made by with 3 in the high byte, version needed, flags,
    // method, time and date, CRC, both sizes, name length, empty extra and comment, disk and
    // internal attributes 0, the mode in the upper external-attribute half, and the local header
    // offset.
    u32(central, 0x02014b50), u16(central, 3 << 8 | 20), u16(central, 20), u16(central, 0), u16(central, 0);
    u32(central, 0), u32(central, crc), u32(central, size), u32(central, size), u16(central, nameSize);
    u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0), u32(central, e.mode << 16);
    u32(central, offset);
    central += e.name;
  }
  std::string end;
  // End record: both disk numbers 0, the entry count twice, then the central directory's size and
  // offset, and no comment. An empty list yields a valid archive with no entries.
  u32(end, 0x06054b50), u16(end, 0), u16(end, 0), u16(end, static_cast<uint32_t>(entries.size()));
  u16(end, static_cast<uint32_t>(entries.size())), u32(end, static_cast<uint32_t>(central.size()));
  u32(end, static_cast<uint32_t>(local.size())), u16(end, 0);
  // The temporary stream flushes and closes at the end of this statement, so the file is complete
  // when the helper returns.
  std::ofstream(path, std::ios::binary) << local << central << end;
}

// The entry layout of the LZMA2 encoding: a property byte, then a raw LZMA2 stream.
std::string lzma2Payload(const std::string& data) {
  // Preset 6 with a 1 MiB dictionary. The property byte encoded below records the dictionary size
  // the decoder must use.
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 6);
  options.dict_size = 1 << 20;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint8_t property = 0;
  EXPECT_EQ(lzma_properties_encode(&filters[0], &property), LZMA_OK);
  // Room beyond the input length for data that does not compress. written receives the bytes
  // actually produced, and the string is cut to that length.
  std::string out(data.size() + data.size() / 2 + 1024, '\0');
  size_t written = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                   reinterpret_cast<uint8_t*>(out.data()), &written, out.size()),
            LZMA_OK);
  out.resize(written);
  return std::string(1, static_cast<char>(property)) + out;
}

Entry lzmaEntry(const std::string& name, const std::string& data) {
  // Stored rather than deflated, because the payload is already LZMA2. The local extra field holds
  // the decoded size as decimal text, which the handler checks against what it decodes (see the
  // size cases further down).
  return Entry{name, lzma2Payload(data), kFile | 0644, std::to_string(data.size()), false};
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned permissions(const std::string& path) {
  struct stat st {};
  // lstat reports a link's own mode, never its target's. The mask keeps the permission, setuid,
  // setgid and sticky bits and drops the type bits.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

unsigned currentUmask() {
  // umask can only be read by setting it, so the old mask is put straight back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string xattr(const std::string& path, const std::string& name) {
  std::string value(1 << 17, '\0');
  ssize_t n = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
  return n < 0 ? std::string("<none>") : value.substr(0, static_cast<size_t>(n));
}

// The program by its resolved path: a root start takes only a file root alone can change, named
// with no link on its way (/usr/bin/python3 is a link to its versioned name).
bool runTool(std::vector<std::string> argv) {
  // canonical resolves every link in the program path and throws if the path does not exist. The
  // result is true only when the spawn succeeds and the child exits 0; status starts at -1, so a
  // spawn that never sets it counts as a failure.
  argv[0] = fs::canonical(argv[0]).string();
  int status = -1;
  return zuvu::proc::spawnAndWait(zuvu::proc::RunAs::kRoot, argv, status) && status == 0;
}

// Records every progress report and answers as told.
struct Recorder {
  // A copy of one UnzipProgress, plus what lstat found at that moment, so a test can tell when a
  // path first appeared.
  struct Report {
    int32_t status;
    std::string name;
    std::string outputPath;
    uint64_t bytes;
    bool isDirectory;
    bool outputExists;
    bool probeExists;
  };
  std::vector<Report> reports;
  std::string probe;  // a path whose existence is noted at every report
  std::map<std::pair<std::string, int32_t>, int32_t> answers;  // (name, status) -> answer

  // userData must be the Recorder given to setProgressCallback. Both paths are checked with lstat,
  // so a link counts as present even when its target is missing. The return value is the answer
  // registered for this name and status, or 0 when none is registered.
  static int32_t callback(UnzipProgress* p) {
    auto* self = static_cast<Recorder*>(p->userData);
    struct stat st {};
    const bool outputExists = ::lstat(p->outputPath, &st) == 0;
    const bool probeExists = !self->probe.empty() && ::lstat(self->probe.c_str(), &st) == 0;
    self->reports.push_back({p->status, p->entryName, p->outputPath, p->bytes, p->isDirectory, outputExists,
                             probeExists});
    auto it = self->answers.find({p->entryName, p->status});
    return it == self->answers.end() ? 0 : it->second;
  }
  // Only chunk reports count here, so the sum over one entry's chunks is its extracted size; an
  // entry that never wrote a chunk gives 0.
  uint64_t bytesOf(const std::string& name) const {
    uint64_t total = 0;
    for (const auto& r : reports)
      if (r.name == name && r.status == kUnzipChunkDone) total += r.bytes;
    return total;
  }
};

class UnzipHandlerTest : public ::testing::Test {
 protected:
  // Paths inside the per-test scratch folder; out() with no argument is the destination most tests
  // extract into.
  std::string zipPath(const std::string& name = "pack.zip") { return dir.sub(name); }
  std::string out(const std::string& rel = "") { return rel.empty() ? dir.sub("out") : dir.sub("out/" + rel); }

  ScratchDir dir;
  // Members are built in declaration order, so fakeClock exists before scopedClock installs it.
  // The library's clock stays the fake one for the fixture's life, so retry waits move fake time
  // instead of sleeping.
  compat::FakeClock fakeClock;
  compat::ScopedClock scopedClock{&fakeClock};
};

// Entry modes become permissions on disk exactly, even a file mode of 0. A folder entry with no
// mode gets 0775 less the umask, which is 0755 under a umask of 022.
TEST_F(UnzipHandlerTest, FoldersFilesAndModes) {
  writeZip(zipPath(), {{"dir/", "", kFolder | 0750},
                       {"dir/file.txt", "hello", kFile | 0640},
                       {"dir/sub/run.sh", "#!/bin/sh\n", kFile | 0755},
                       {"zero.txt", "z", 0},
                       {"emptydir/", "", 0}});
  UnzipHandler h;
  ASSERT_TRUE(h.extractZip(zipPath().c_str(), out().c_str(), false, -1));
  EXPECT_EQ(readAll(out("dir/file.txt")), "hello");
  EXPECT_EQ(permissions(out("dir")), 0750u);
  EXPECT_EQ(permissions(out("dir/file.txt")), 0640u);
  EXPECT_EQ(permissions(out("dir/sub/run.sh")), 0755u);
  EXPECT_EQ(permissions(out("zero.txt")), 0u);
  EXPECT_EQ(permissions(out("emptydir")), 0775u & ~currentUmask());

  // One mode for every entry.
  UnzipHandler forced;
  // A non-negative last argument replaces every entry's mode: 0600 overrides the 0755 of run.sh
  // and the 0 of zero.txt alike.
  ASSERT_TRUE(forced.extractZip(zipPath().c_str(), out("forced").c_str(), false, 0600));
  EXPECT_EQ(permissions(out("forced/dir/sub/run.sh")), 0600u);
  EXPECT_EQ(permissions(out("forced/zero.txt")), 0600u);
}

// With a null destination, extractZip falls back to the constructor's path without its extension,
// so pack.zip extracts into pack.
TEST_F(UnzipHandlerTest, DefaultDestinationIsThePathWithoutExtension) {
  writeZip(zipPath(), {{"a.txt", "a"}});
  UnzipHandler h(zipPath().c_str());
  EXPECT_EQ(h.defaultDestination(), dir.sub("pack"));
  ASSERT_TRUE(h.extractZip(zipPath().c_str(), nullptr, false, -1));
  EXPECT_EQ(readAll(dir.sub("pack/a.txt")), "a");
}

// With junk paths on, only the last component of each name is kept and no folders are made. A
// backslash counts as a separator, and a __MACOSX entry is written as a plain file instead of
// being applied as metadata.
TEST_F(UnzipHandlerTest, BackslashNamesAndJunkPaths) {
  writeZip(zipPath(), {{"a\\b.txt", "ab"},
                       {"dir/sub/file.txt", "f"},
                       {"__MACOSX/dir/._file.txt", "not applied"},
                       {"_notes.txt", "n"}});
  UnzipHandler h;
  ASSERT_TRUE(h.extractZip(zipPath().c_str(), out("kept").c_str(), true, -1));
  EXPECT_EQ(readAll(out("kept/b.txt")), "ab");
  EXPECT_EQ(readAll(out("kept/file.txt")), "f");
  EXPECT_EQ(readAll(out("kept/._file.txt")), "not applied");
  EXPECT_EQ(readAll(out("kept/_notes.txt")), "n");
  EXPECT_FALSE(fs::exists(out("kept/dir")));

  UnzipHandler plain;
  writeZip(zipPath("b.zip"), {{"a\\b.txt", "ab"}});
  ASSERT_TRUE(plain.extractZip(zipPath("b.zip").c_str(), out("plain").c_str(), false, -1));
  // Without junk paths, the backslash still splits the name, so a\b.txt becomes folder a holding
  // b.txt.
  EXPECT_EQ(readAll(out("plain/a/b.txt")), "ab");
}

// Links are deferred until every other entry is done, so the link at app/bin/tool, the probe, must
// be absent at every report before the two link reports. bin/tool leads to ../lib, which is
// app/lib, so reading real.so through it shows the link resolves inside the tree.
TEST_F(UnzipHandlerTest, LinksAreMadeAfterEveryOtherEntry) {
  writeZip(zipPath(), {{"app/bin/tool", "../lib", kLink | 0777},
                       {"app/lib/real.so", "code"},
                       {"app/current", "lib/real.so", kLink | 0777},
                       {"app/zlast.txt", "z"}});
  Recorder rec;
  rec.probe = out("app/bin/tool");
  UnzipHandler h;
  h.setProgressCallback(&Recorder::callback, &rec);
  ASSERT_TRUE(h.extractZip(zipPath().c_str(), out().c_str(), false, -1));
  EXPECT_EQ(fs::read_symlink(out("app/bin/tool")), "../lib");
  EXPECT_EQ(readAll(out("app/current")), "code");
  EXPECT_EQ(readAll(out("app/bin/tool/real.so")), "code");
  // The last two reports are the links, in path order, after the last file was done.
  ASSERT_GE(rec.reports.size(), 2u);
  const auto& last = rec.reports.back();
  const auto& before = rec.reports[rec.reports.size() - 2];
  EXPECT_EQ(before.name, "app/bin/tool");
  EXPECT_EQ(last.name, "app/current");
  EXPECT_EQ(last.status, kUnzipEntryDone);
  EXPECT_TRUE(last.outputExists);
  for (size_t i = 0; i + 2 < rec.reports.size(); ++i) EXPECT_FALSE(rec.reports[i].probeExists) << rec.reports[i].name;
  // The pending list is drained once the links are made.
  EXPECT_TRUE(h.pendingLinks().empty());
}

// An entry whose name leaves the destination fails the whole extraction with an error naming it,
// even after a valid entry. Backslashes become slashes before the message is built, so
// '..\evil.txt' is logged as '../evil.txt'. Each case checks the three places evil.txt could land.
TEST_F(UnzipHandlerTest, EntriesLeavingTheDestinationAreRefused) {
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    const char* message;
  };
  const Case cases[] = {
      {"dot-dot", {{"ok.txt", "ok"}, {"../evil.txt", "x"}}, "Refusing entry '../evil.txt'"},
      {"nested dot-dot", {{"a/../../evil.txt", "x"}}, "Refusing entry 'a/../../evil.txt'"},
      {"absolute", {{"/tmp/evil.txt", "x"}}, "Refusing entry '/tmp/evil.txt'"},
      {"backslash dot-dot", {{"..\\evil.txt", "x"}}, "Refusing entry '../evil.txt'"},
      {"resource fork dot-dot", {{"__MACOSX/../evil.txt", "x"}}, "Refusing entry '__MACOSX/../evil.txt'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    const std::string archive = zipPath("slip.zip");
    // Removed first, so each case's archive holds only its own entries.
    fs::remove(archive);
    writeZip(archive, c.entries);
    const std::string destination = out(std::string("case/") + c.label);
    UnzipHandler h;
    EXPECT_FALSE(h.extractZip(archive.c_str(), destination.c_str(), false, -1));
    EXPECT_TRUE(log.contains(c.message, zuvu::LOG_LEVEL_ERROR));
    EXPECT_FALSE(fs::exists(out("case/evil.txt")));
    EXPECT_FALSE(fs::exists(dir.sub("evil.txt")));
    EXPECT_FALSE(fs::exists(out("evil.txt")));
  }
}

TEST_F(UnzipHandlerTest, NamesAndLinkTargetsHoldingNulAreRefused) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    Entry entry;
    const char* message;
  };
  // Each would pass the checks on its whole text and be used up to its NUL: in the parent of the
  // destination, or as a link to it.
  const Case cases[] = {
      {"file", {"..\0x/evil.txt"s, "x"}, "Refusing entry '..\\0x/evil.txt': its name holds a NUL byte"},
      {"folder", {"..\0x/"s, "", kFolder | 0755}, "Refusing entry '..\\0x/'"},
      {"link name", {"..\0x/evil.txt"s, "f.txt", kLink | 0777}, "Refusing entry '..\\0x/evil.txt'"},
      {"resource fork", {"__MACOSX/..\0x/._evil.txt"s, "x"}, "Refusing entry '__MACOSX/..\\0x/._evil.txt'"},
      {"link target", {"up", "..\0"s, kLink | 0777}, "Refusing link 'up': its target '..\\0' holds a NUL byte"},
  };
  // Messages show the NUL as \0. Each archive starts with the harmless f.txt; afterwards the
  // destination's parent must hold only dest, and no link named up may exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    const std::string parent = dir.sub(std::string("nul/") + c.label);
    const std::string destination = parent + "/dest";
    fs::create_directories(destination);
    const std::string archive = zipPath("nul.zip");
    writeRawZip(archive, {{"f.txt", "f"}, c.entry});
    UnzipHandler h;
    EXPECT_FALSE(h.extractZip(archive.c_str(), destination.c_str(), false, -1));
    EXPECT_TRUE(log.contains(c.message, zuvu::LOG_LEVEL_ERROR));
    EXPECT_FALSE(fs::exists(parent + "/evil.txt"));
    // symlink_status, so a link counts as existing even when it dangles.
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination + "/up")));
    for (const auto& item : fs::directory_iterator(parent))
      EXPECT_EQ(item.path().filename(), "dest") << "written beside the destination";
  }
}

TEST_F(UnzipHandlerTest, FileNamesThatNameNoFileAreRefused) {
  // After an entry in the destination itself, such a name once read past the end of its
  // (empty) list of components.
  for (const char* name : {"", ".", "./."}) {
    SCOPED_TRACE(std::string("'") + name + "'");
    LogCapture log;
    const std::string archive = zipPath("noname.zip");
    writeRawZip(archive, {{"f.txt", "f"}, {name, "x"}});
    UnzipHandler h;
    EXPECT_FALSE(h.extractZip(archive.c_str(), out("noname").c_str(), false, -1));
    EXPECT_TRUE(log.contains(std::string("Refusing entry '") + name + "': its name names no file",
                             zuvu::LOG_LEVEL_ERROR));
    // The entry before the refused one stays extracted, even though the call as a whole fails.
    EXPECT_EQ(readAll(out("noname/f.txt")), "f");
  }
}

// A link whose target leaves the destination, by a relative or an absolute path, is skipped with a
// warning instead of failing the extraction: the call returns true and the files and the inside
// link are all made.
TEST_F(UnzipHandlerTest, LinksLeavingTheDestinationAreSkippedAndTheRestIsExtracted) {
  LogCapture log;
  writeZip(zipPath(), {{"app/lib/real.so", "code"},
                       {"app/esc", "../../evil.txt", kLink | 0777},
                       {"app/abs", "/etc/passwd", kLink | 0777},
                       {"app/current", "lib/real.so", kLink | 0777},
                       {"app/zlast.txt", "z"}});
  UnzipHandler h;
  ASSERT_TRUE(h.extractZip(zipPath().c_str(), out().c_str(), false, -1));
  EXPECT_EQ(readAll(out("app/current")), "code");
  EXPECT_EQ(readAll(out("app/zlast.txt")), "z");
  for (const char* skipped : {"app/esc", "app/abs"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(out(skipped)))) << skipped;
  }
  EXPECT_TRUE(log.contains("Skipping link 'app/esc' -> '../../evil.txt'", zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(log.contains("Skipping link 'app/abs' -> '/etc/passwd'", zuvu::LOG_LEVEL_WARN));
}

// y resolves through the link x, which is '.', and then goes up one level to the destination's
// parent, so y is skipped with a warning naming its output path. x on its own stays inside and is
// made.
TEST_F(UnzipHandlerTest, LinksThroughOtherLinksAndLinkedFoldersStayInside) {
  LogCapture log;
  // Each link looks harmless alone; together "y" would lead to the parent of the destination.
  writeZip(zipPath(), {{"x", ".", kLink | 0777}, {"y", "x/..", kLink | 0777}, {"f.txt", "f"}});
  UnzipHandler h;
  ASSERT_TRUE(h.extractZip(zipPath().c_str(), out().c_str(), false, -1));
  EXPECT_TRUE(fs::is_symlink(out("x")));
  EXPECT_FALSE(fs::is_symlink(out("y")));
  EXPECT_TRUE(log.contains("Skipping link '" + out("y") + "' -> 'x/..'", zuvu::LOG_LEVEL_WARN));

  // A link already in the destination is never written through.
  fs::create_directories(dir.sub("elsewhere"));
  fs::create_directories(out("second"));
  fs::create_directory_symlink(dir.sub("elsewhere"), out("second/pre"));
  writeZip(zipPath("b.zip"), {{"pre/file.txt", "x"}});
  UnzipHandler second;
  // The entry's parent, pre, is a link leading out of the destination, so the extraction fails
  // instead of writing through it.
  EXPECT_FALSE(second.extractZip(zipPath("b.zip").c_str(), out("second").c_str(), false, -1));
  EXPECT_FALSE(fs::exists(dir.sub("elsewhere/file.txt")));
  // Nor is a file replaced through a link that stands where the file goes.
  fs::create_symlink(dir.sub("elsewhere/target.txt"), out("second/file.txt"));
  writeZip(zipPath("c.zip"), {{"file.txt", "x"}});
  UnzipHandler third;
  EXPECT_FALSE(third.extractZip(zipPath("c.zip").c_str(), out("second").c_str(), false, -1));
  EXPECT_FALSE(fs::exists(dir.sub("elsewhere/target.txt")));
}

// A kUnzipSkip answer at an entry's start leaves that entry out and extraction goes on;
// kUnzipStop, at a start or at a chunk, ends the extraction with failure.
TEST_F(UnzipHandlerTest, ProgressAnswersSkipAndStop) {
  const std::string big(200000, 'b');
  writeZip(zipPath(), {{"readme.txt", "read me"}, {"big.bin", big}, {"after.txt", "a"}});
  {
    Recorder rec;
    rec.answers[{"readme.txt", kUnzipEntryStarting}] = kUnzipSkip;
    UnzipHandler h;
    h.setProgressCallback(&Recorder::callback, &rec);
    ASSERT_TRUE(h.extractZip(zipPath().c_str(), out("skip").c_str(), false, -1));
    EXPECT_FALSE(fs::exists(out("skip/readme.txt")));
    EXPECT_EQ(readAll(out("skip/big.bin")), big);
    // Chunks report their sizes, so the sum is the entry's size.
    EXPECT_EQ(rec.bytesOf("big.bin"), big.size());
  }
  {
    Recorder rec;
    rec.answers[{"readme.txt", kUnzipEntryStarting}] = kUnzipStop;
    UnzipHandler h;
    h.setProgressCallback(&Recorder::callback, &rec);
    EXPECT_FALSE(h.extractZip(zipPath().c_str(), out("stop1").c_str(), false, -1));
    EXPECT_FALSE(fs::exists(out("stop1/readme.txt")));
  }
  {
    Recorder rec;
    // Stopping at big.bin's first chunk report leaves that one chunk on disk: 65536 of its 200000
    // bytes.
    rec.answers[{"big.bin", kUnzipChunkDone}] = kUnzipStop;
    UnzipHandler h;
    h.setProgressCallback(&Recorder::callback, &rec);
    EXPECT_FALSE(h.extractZip(zipPath().c_str(), out("stop2").c_str(), false, -1));
    // The part already written stays; later entries are not reached.
    EXPECT_EQ(fs::file_size(out("stop2/big.bin")), 65536u);
    EXPECT_FALSE(fs::exists(out("stop2/after.txt")));
    // A null callback keeps the current one; user data is replaced.
    Recorder other;
    // other has no answers registered, so this run completes, and its reports go to other instead
    // of the first Recorder.
    h.setProgressCallback(nullptr, &other);
    ASSERT_TRUE(h.extractZip(zipPath().c_str(), out("stop3").c_str(), false, -1));
    EXPECT_FALSE(other.reports.empty());
  }
}

// LZMA2 decoding handles a large text, an empty entry and a one-byte entry, and the chunk reports
// add up to the decoded size.
TEST_F(UnzipHandlerTest, Lzma2EntriesDecode) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  writeZip(zipPath(), {lzmaEntry("dir/text.txt", text), lzmaEntry("empty.txt", ""), lzmaEntry("one.bin", "1")});
  Recorder rec;
  UnzipHandler h;
  h.setEntryEncoding(kUnzipEncodingLzma2);
  h.setProgressCallback(&Recorder::callback, &rec);
  ASSERT_TRUE(h.extractZip(zipPath().c_str(), out().c_str(), false, -1));
  EXPECT_EQ(readAll(out("dir/text.txt")), text);
  EXPECT_EQ(readAll(out("empty.txt")), "");
  EXPECT_EQ(readAll(out("one.bin")), "1");
  EXPECT_EQ(rec.bytesOf("dir/text.txt"), text.size());
  // The buffer size is the decoded size plus 65536, so 1000 gives 66536.
  EXPECT_EQ(UnzipHandler::lzmaBufferSize(1000), 66536u);

  // Another encoding value writes nothing.
  UnzipHandler other;
  other.setEntryEncoding(7);
  ASSERT_TRUE(other.extractZip(zipPath().c_str(), out("other").c_str(), false, -1));
  // The call still succeeds; the file exists but holds no bytes.
  EXPECT_EQ(fs::file_size(out("other/dir/text.txt")), 0u);
}

// An LZMA2 entry that cannot be decoded to exactly its declared size fails the extraction with an
// error. truncated is a valid stream with its last three bytes dropped.
TEST_F(UnzipHandlerTest, Lzma2EntriesThatDoNotAddUpFail) {
  const std::string data(5000, 'q');
  std::string truncated = lzma2Payload(data);
  truncated.resize(truncated.size() - 3);
  struct Case {
    const char* label;
    Entry entry;
    const char* message;
  };
  // No local extra means no declared size. 1000 is short of the 5000 decoded bytes and 6000 is
  // more. The huge value is rejected as out of range. The bad-property case replaces the first
  // byte, and empty data makes the read return 0.
  const Case cases[] = {
      {"no size", {"a.bin", lzma2Payload(data), kFile | 0644, "", false}, "Failed to get extra local size for file a.bin"},
      {"declared less", {"a.bin", lzma2Payload(data), kFile | 0644, "1000", false}, "some error for file a.bin"},
      {"declared more", {"a.bin", lzma2Payload(data), kFile | 0644, "6000", false}, "Decoded 5000 bytes of a.bin"},
      {"huge", {"a.bin", lzma2Payload(data), kFile | 0644, "99999999999999", false}, "is out of range"},
      {"bad property", {"a.bin", "\x7f" + lzma2Payload(data).substr(1), kFile | 0644, "5000", false},
       "Failed to initialize decoder"},
      {"truncated", {"a.bin", truncated, kFile | 0644, "5000", false}, "some error for file a.bin"},
      {"no data", {"a.bin", "", kFile | 0644, "5000", false}, "Failed in unzReadCurrentFile with returnCode = 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    const std::string archive = zipPath("lz.zip");
    fs::remove(archive);
    writeZip(archive, {c.entry});
    UnzipHandler h;
    h.setEntryEncoding(kUnzipEncodingLzma2);
    EXPECT_FALSE(h.extractZip(archive.c_str(), out(c.label).c_str(), false, -1));
    EXPECT_TRUE(log.contains(c.message, zuvu::LOG_LEVEL_ERROR));
  }
}

// An AppleDouble file with Finder information, one named attribute and a resource fork.
std::string appleDouble(const std::string& fork = "RSRC") {
  // AppleDouble fields are big-endian, unlike ZIP's.
  auto be32 = [](std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  };
  auto be16 = [](std::string& s, uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xff);
  };
  const std::string name = "com.example.tag";
  const std::string value = "hello";
  // Layout: header (26) + 2 entries (24) = 50; Finder info at 50: 32 bytes, 2 pad, attribute header (36),
  // one attribute entry (11 + name + NUL, padded to 4), then the value; then the fork.
  const uint32_t finderOffset = 50;
  // For the 15-character name, the entry size is (11 + 15 + 1 + 3) & ~3 = 28. That gives
  // valueOffset = 50 + 32 + 2 + 36 + 28 = 148 and finderLength = 148 + 5 - 50 = 103, and the fork
  // starts at 153, right after the five value bytes.
  const uint32_t entrySize = static_cast<uint32_t>((11 + name.size() + 1 + 3) & ~size_t(3));
  const uint32_t valueOffset = finderOffset + 32 + 2 + 36 + entrySize;
  // The Finder-info entry's length spans the Finder info, the attribute header, the attribute
  // entry and the value, so the named attribute travels inside that entry.
  const uint32_t finderLength = valueOffset + static_cast<uint32_t>(value.size()) - finderOffset;
  const uint32_t forkOffset = finderOffset + finderLength;
  std::string s;
  // Magic and version, 16 filler bytes, then the count of entry descriptors; each descriptor is an
  // id, an offset and a length, one for the Finder-info area and one for the fork.
  be32(s, 0x00051607);
  be32(s, 0x00020000);
  s += std::string(16, '\0');
  be16(s, 2);
  be32(s, 9);
  be32(s, finderOffset);
  be32(s, finderLength);
  be32(s, 2);
  be32(s, forkOffset);
  be32(s, static_cast<uint32_t>(fork.size()));
  s += "TEXTtool" + std::string(24, '\0');  // Finder info
  s += std::string(2, '\0');
  be32(s, 0x41545452);  // "ATTR"
  // The rest of the attribute header: a zero word, the total size up to the fork, where the value
  // data starts and its length, twelve zero bytes, zero flags, and a count of one attribute.
  be32(s, 0);
  be32(s, forkOffset);
  be32(s, valueOffset);
  be32(s, static_cast<uint32_t>(value.size()));
  s += std::string(12, '\0');
  be16(s, 0);
  be16(s, 1);
  // The single attribute entry: the value's offset and length, zero flags, then the name length
  // counting its NUL, then the name itself.
  be32(s, valueOffset);
  be32(s, static_cast<uint32_t>(value.size()));
  be16(s, 0);
  s += static_cast<char>(name.size() + 1);
  s += name + '\0';
  // Pads the attribute entry to its 4-byte boundary, so the value lands exactly at valueOffset.
  s.resize(valueOffset, '\0');
  s += value;
  s += fork;
  return s;
}

// A __MACOSX entry named ._<name> becomes user-namespace extended attributes on the file at the
// same path without the prefix: each named attribute, the resource fork and the Finder info.
// dir/tool has no data entry of its own, so applying the metadata leaves an empty file there.
// Other __MACOSX entries are dropped.
TEST_F(UnzipHandlerTest, AppleDoubleEntriesBecomeExtendedAttributes) {
  writeZip(zipPath(), {{"__MACOSX/dir/._tool", appleDouble()},
                       {"__MACOSX/._top.txt", appleDouble()},
                       {"top.txt", "top"},
                       {"__MACOSX/dir/stray", "ignored"}});
  Recorder rec;
  UnzipHandler h;
  h.setProgressCallback(&Recorder::callback, &rec);
  ASSERT_TRUE(h.extractZip(zipPath().c_str(), out().c_str(), false, -1));
  EXPECT_EQ(fs::file_size(out("dir/tool")), 0u);
  // Without user attributes, getxattr fails with ENOTSUP, and the test stops here instead of
  // failing.
  if (xattr(out("dir/tool"), "user.com.example.tag") == "<none>" && errno == ENOTSUP)
    GTEST_SKIP() << "no user extended attributes on this file system";
  EXPECT_EQ(xattr(out("dir/tool"), "user.com.example.tag"), "hello");
  EXPECT_EQ(xattr(out("dir/tool"), "user.com.apple.ResourceFork"), "RSRC");
  EXPECT_EQ(xattr(out("dir/tool"), "user.com.apple.FinderInfo"), "TEXTtool" + std::string(24, '\0'));
  // An entry for a file that is extracted later: the file's content arrives afterwards.
  EXPECT_EQ(readAll(out("top.txt")), "top");
  EXPECT_EQ(xattr(out("top.txt"), "user.com.example.tag"), "hello");
  EXPECT_FALSE(fs::exists(out("__MACOSX/dir/._tool")));
  EXPECT_FALSE(fs::exists(out("dir/._tool")));
  EXPECT_FALSE(fs::exists(out("__MACOSX/dir/stray")));
  // The AppleDouble data went through a temporary file that is gone again.
  int temporaries = 0;
  for (const auto& r : rec.reports) {
    // Only the done reports of metadata entries count. The expected count of two also requires
    // that the stray entry produce no done report.
    if (r.name.rfind("__MACOSX/", 0) != 0 || r.status != kUnzipEntryDone) continue;
    EXPECT_EQ(r.outputPath.rfind("/tmp/ovxzip.temp.", 0), 0u) << r.outputPath;
    EXPECT_FALSE(fs::exists(r.outputPath));
    ++temporaries;
  }
  EXPECT_EQ(temporaries, 2);
}

// A resource fork is one attribute, which a file system holds only up to its own bound (about a
// block here; never past 64 KiB): a fork it does not keep is logged with its errno and the rest
// of the archive is extracted, the file's data and its other attributes included. 128 KiB is
// past every file system's bound, so some fork is always refused.
TEST_F(UnzipHandlerTest, AResourceForkTheFileSystemDoesNotKeepIsLoggedAndPassedOver) {
  const size_t sizes[] = {2 << 10, 4 << 10, 8 << 10, 64 << 10, 128 << 10};
  int refused = 0;
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string fork(size, '\0');
    // A repeating a-to-z pattern, so a kept fork can be compared byte for byte.
    for (size_t i = 0; i < size; ++i) fork[i] = static_cast<char>('a' + i % 26);
    const std::string archive = zipPath("fork.zip");
    fs::remove(archive);
    // The output is cleared for each size, so attributes from the previous round cannot be read
    // back.
    fs::remove_all(out());
    writeZip(archive, {{"tools/", "", kFolder | 0755},
                       {"tools/tool", "tool data", kFile | 0755},
                       {"__MACOSX/tools/._tool", appleDouble(fork)}});
    LogCapture log;
    UnzipHandler h;
    ASSERT_TRUE(h.extractZip(archive.c_str(), out().c_str(), false, -1)) << log.dump();
    EXPECT_EQ(readAll(out("tools/tool")), "tool data");
    if (xattr(out("tools/tool"), "user.com.example.tag") == "<none>" && errno == ENOTSUP)
      GTEST_SKIP() << "no user extended attributes on this file system";
    EXPECT_EQ(xattr(out("tools/tool"), "user.com.example.tag"), "hello");
    EXPECT_EQ(xattr(out("tools/tool"), "user.com.apple.FinderInfo"), "TEXTtool" + std::string(24, '\0'));
    const std::string kept = xattr(out("tools/tool"), "user.com.apple.ResourceFork");
    const std::string line = "The attribute user.com.apple.ResourceFork of " + out("tools/tool") + " was not kept";
    CapturedLine logged;
    if (kept == "<none>") {
      ++refused;
      ASSERT_TRUE(log.contains(line, zuvu::LOG_LEVEL_WARN, &logged)) << log.dump();
      EXPECT_NE(logged.message.find("__MACOSX/tools/._tool"), std::string::npos) << logged.message;
      EXPECT_NE(logged.message.find(": Error "), std::string::npos) << logged.message;  // the errno
    } else {
      EXPECT_EQ(kept, fork);
      EXPECT_FALSE(log.contains(line)) << log.dump();
    }
    // At every size a refused fork is only a warning, never an error.
    EXPECT_EQ(log.countAtLevel(zuvu::LOG_LEVEL_ERROR), 0) << log.dump();
  }
  EXPECT_GE(refused, 1);
}

// Mac metadata far larger than any file's is refused before a byte of it is written or read: a
// small archive must not cost memory and disk without bound. Each entry is valid metadata that
// would apply, padded past the bound.
TEST_F(UnzipHandlerTest, AppleDoubleEntriesBeyondTheBoundAreRefused) {
  // The padding alone is kMaxAppleDoubleSize bytes, so the entry passes the bound by the size of
  // the valid metadata in front of it.
  const std::string padded = appleDouble() + std::string(UnzipHandler::kMaxAppleDoubleSize, '\0');
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    int32_t encoding;
  };
  const Case cases[] = {
      {"deflated", {{"big.txt", "big"}, {"__MACOSX/._big.txt", padded}}, -1},
      {"LZMA2", {lzmaEntry("big.txt", "big"), lzmaEntry("__MACOSX/._big.txt", padded)}, kUnzipEncodingLzma2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = zipPath("big.zip");
    fs::remove(archive);
    writeZip(archive, c.entries);
    fs::remove_all(out());
    LogCapture log;
    Recorder rec;
    UnzipHandler h;
    h.setEntryEncoding(c.encoding);
    h.setProgressCallback(&Recorder::callback, &rec);
    EXPECT_FALSE(h.extractZip(archive.c_str(), out().c_str(), false, -1));
    // No chunk bytes means the entry was refused before anything of it was written, and big.txt,
    // already extracted, gets none of its attributes.
    EXPECT_EQ(rec.bytesOf("__MACOSX/._big.txt"), 0u);
    EXPECT_TRUE(log.contains("__MACOSX/._big.txt", zuvu::LOG_LEVEL_ERROR));
    EXPECT_EQ(xattr(out("big.txt"), "user.com.example.tag"), "<none>");
  }
}

// Archives as a Mac makes them, and one with no entries. A folder's metadata goes on the folder
// and the entries after it are extracted; a link whose name its own metadata entry already took
// is left out, and the log says so; an archive without entries is one with nothing to extract.
TEST_F(UnzipHandlerTest, FolderMetadataLinksInTheWayAndArchivesWithoutEntries) {
  // Checks whether this file system keeps user attributes at all; the answer decides whether the
  // folder checks expect the attributes or the warning.
  const bool attributesKept = [&] {
    const std::string probe = dir.sub("probe");
    std::ofstream(probe) << "";
    return ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  }();
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool extracted;
    std::string logged;  // a line the log holds at `level`, when not empty
    int level;
    std::function<void(LogCapture&)> check;
  };
  const Case cases[] = {
      {"metadata of folders, one of them made only on the way to a file",
       {{"docs/", "", kFolder | 0755},
        {"docs/guide/intro.txt", "intro"},
        {"__MACOSX/._docs", appleDouble()},
        {"__MACOSX/docs/._guide", appleDouble()},
        {"__MACOSX/docs/guide/._intro.txt", appleDouble()},
        {"readme.txt", "read me"}},
       true, "", 0,
       [&](LogCapture& log) {
         // docs/guide had no entry of its own, only a place on the path to intro.txt, yet its
         // metadata still lands on it.
         EXPECT_EQ(readAll(out("docs/guide/intro.txt")), "intro");
         EXPECT_EQ(readAll(out("readme.txt")), "read me");
         EXPECT_TRUE(fs::is_directory(out("docs/guide")));
         EXPECT_FALSE(fs::exists(out("__MACOSX")));
         for (const char* folder : {"docs", "docs/guide"}) {
           if (attributesKept) {
             EXPECT_EQ(xattr(out(folder), "user.com.example.tag"), "hello") << folder;
             EXPECT_EQ(xattr(out(folder), "user.com.apple.ResourceFork"), "RSRC") << folder;
           } else {
             EXPECT_TRUE(log.contains("The attribute user.com.example.tag of " + out(folder) + " was not kept",
                                      zuvu::LOG_LEVEL_WARN))
                 << folder;
           }
         }
       }},
      {"no entries", {}, false, "Failed to get file count.", zuvu::LOG_LEVEL_ERROR,
       [&](LogCapture& log) {
         // An archive with no entries fails with exactly one error, and that error is the last log
         // line.
         EXPECT_EQ(log.countAtLevel(zuvu::LOG_LEVEL_ERROR), 1) << log.dump();
         EXPECT_EQ(log.lines().back().message, "Failed to get file count.");
       }},
      {"a link whose name its metadata took first",
       {{"tool", "bin/tool-1", kLink | 0755}, {"bin/tool-1", "binary"}, {"__MACOSX/._tool", appleDouble()}},
       true, "Failed to make the link '" + out("tool") + "' -> 'bin/tool-1'", zuvu::LOG_LEVEL_WARN,
       [&](LogCapture&) {
         // Links wait until the end, so __MACOSX/._tool first makes a plain file at tool. Making
         // the link then fails with a warning, the call still succeeds, and tool stays a regular
         // file.
         EXPECT_EQ(readAll(out("bin/tool-1")), "binary");
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out("tool"))));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = zipPath("mac.zip");
    fs::remove(archive);
    fs::remove_all(out());
    writeZip(archive, c.entries);
    LogCapture log;
    UnzipHandler h;
    // A successful extraction may log warnings but no error.
    EXPECT_EQ(h.extractZip(archive.c_str(), out().c_str(), false, -1), c.extracted) << log.dump();
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged, c.level)) << log.dump();
    }
    if (c.extracted) {
      EXPECT_EQ(log.countAtLevel(zuvu::LOG_LEVEL_ERROR), 0) << log.dump();
    }
    c.check(log);
  }
}

// The entry is stored, so its content appears verbatim in the archive bytes. Changing its first
// byte leaves the stored CRC stale, and the extraction fails with an error naming the entry.
TEST_F(UnzipHandlerTest, CrcMismatchFailsTheEntry) {
  LogCapture log;
  writeZip(zipPath(), {{"data.txt", "exact content", kFile | 0644, "", false}});
  std::string bytes = readAll(zipPath());
  size_t at = bytes.find("exact content");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'E';
  std::ofstream(zipPath(), std::ios::binary | std::ios::trunc) << bytes;
  UnzipHandler h;
  EXPECT_FALSE(h.extractZip(zipPath().c_str(), out().c_str(), false, -1));
  EXPECT_TRUE(log.contains("CRC mismatch in entry data.txt", zuvu::LOG_LEVEL_ERROR));
}

TEST_F(UnzipHandlerTest, WalkingByExtensionAndPosition) {
  writeZip(zipPath(), {{"archive.pkg.zip", "z"}, {"notes", "n"}, {"Setup.PKG", "s"}, {"b/other.pkg", "o"}});
  UnzipHandler h(zipPath().c_str());
  EXPECT_EQ(h.getEntryCount(), 4u);
  UnzipEntryInfo info;
  ASSERT_TRUE(h.findFirstFileWithExtension("pkg"));
  ASSERT_TRUE(h.getCurrentFileInfo(info));
  EXPECT_EQ(info.name, "Setup.PKG");
  uint64_t offset = 0, number = 0;
  ASSERT_TRUE(h.getFilePosition(offset, number));
  EXPECT_EQ(number, 2u);
  ASSERT_TRUE(h.findNextFileWithExtension("pkg"));
  ASSERT_TRUE(h.getCurrentFileInfo(info));
  EXPECT_EQ(info.name, "b/other.pkg");
  EXPECT_FALSE(h.findNextFileWithExtension("pkg"));

  // Without an extension the walk visits every entry; local headers lie where the info says.
  const std::string bytes = readAll(zipPath());
  int seen = 0;
  // A null or an empty extension matches every entry.
  for (bool more = h.findFirstFileWithExtension(nullptr); more; more = h.findNextFileWithExtension("")) {
    ASSERT_TRUE(h.getCurrentFileInfo(info));
    EXPECT_EQ(bytes.compare(info.localHeaderOffset, 4, "PK\x03\x04"), 0) << info.name;
    ++seen;
  }
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(bytes.compare(h.getCentralDirectoryOffset(), 4, "PK\x01\x02"), 0);

  // The saved position leads back to Setup.PKG after the full walk. The final true extracts only
  // that entry, so notes is never written.
  ASSERT_TRUE(h.goToFilePosition(offset, number));
  ASSERT_TRUE(h.extractCurrentFile(out().c_str(), false, -1, true));
  EXPECT_EQ(readAll(out("Setup.PKG")), "s");
  EXPECT_FALSE(fs::exists(out("notes")));
}

TEST_F(UnzipHandlerTest, OverlappedExtractionByPosition) {
  // A listing handler reads positions while only the tail is on disk; helpers extract by
  // position later, each with its own handler, LZMA2 entries through the central buffer.
  std::vector<Entry> entries;
  // Six LZMA2 entries spread over d0 and d1, 3000 to 3005 bytes long, each filled with its own
  // letter.
  for (int i = 0; i < 6; ++i) entries.push_back(lzmaEntry("d" + std::to_string(i % 2) + "/f" + std::to_string(i), std::string(3000 + i, 'a' + i)));
  // A stored link with a declared size of 0. Links are collected during extractCurrentFile and
  // made only by createPendingSymlinks.
  entries.push_back({"d0/link", "f0", kLink | 0777, "0", false});
  writeZip(zipPath(), entries);
  const std::string full = readAll(zipPath());

  UnzipHandler lister;
  ASSERT_TRUE(lister.openZip(zipPath().c_str()));
  const uint64_t directory = lister.getCentralDirectoryOffset();
  // Zeros replace every local header and its data; only the central directory and end record are
  // real, like a download whose tail has arrived first.
  std::string partial(full.size(), '\0');
  partial.replace(directory, std::string::npos, full.substr(directory));
  const std::string growing = dir.sub("growing.zip");
  std::ofstream(growing, std::ios::binary) << partial;
  UnzipHandler tail;
  ASSERT_TRUE(tail.openZip(growing.c_str()));
  EXPECT_EQ(tail.getCentralDirectoryOffset(), directory);
  std::vector<std::pair<uint64_t, uint64_t>> positions;
  UnzipEntryInfo info;
  for (bool more = tail.findFirstFileWithExtension(nullptr); more; more = tail.findNextFileWithExtension(nullptr)) {
    ASSERT_TRUE(tail.getCurrentFileInfo(info));
    // Makes each entry's parent folders up front, before any worker runs.
    ASSERT_TRUE(tail.CreateFilePath(out(info.name)));
    uint64_t offset = 0, number = 0;
    ASSERT_TRUE(tail.getFilePosition(offset, number));
    positions.emplace_back(offset, number);
  }
  ASSERT_EQ(positions.size(), 7u);
  tail.CloseZip();
  // The archive is now complete, so the saved positions point at real local headers.
  std::ofstream(growing, std::ios::binary | std::ios::trunc) << full;

  for (int helper = 0; helper < 3; ++helper) {
    UnzipHandler worker;
    ASSERT_TRUE(worker.openZip(growing.c_str()));
    worker.setEntryEncoding(kUnzipEncodingLzma2);
    // Helper h takes positions h, h+3 and so on. With seven positions, helper 0 gets 0, 3 and 6,
    // the last being the link, so only its createPendingSymlinks makes one.
    for (size_t i = static_cast<size_t>(helper); i < positions.size(); i += 3) {
      ASSERT_TRUE(worker.goToFilePosition(positions[i].first, positions[i].second));
      ASSERT_TRUE(worker.extractCurrentFile(out().c_str(), false, -1, true)) << i;
    }
    worker.createPendingSymlinks();
    EXPECT_TRUE(worker.CloseZip());
  }
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(readAll(out("d" + std::to_string(i % 2) + "/f" + std::to_string(i))), std::string(3000 + i, 'a' + i));
  EXPECT_EQ(fs::read_symlink(out("d0/link")), "f0");
}

// Calls on a handler with no archive fail and log. Closing with nothing open returns false after
// three warnings, and the final count requires these to be the only warnings, so no later call in
// this test logs a warning.
TEST_F(UnzipHandlerTest, OpenCloseAndEmptyArchives) {
  LogCapture log;
  UnzipHandler h;
  EXPECT_FALSE(h.CloseZip());
  EXPECT_TRUE(log.contains("No open ZIP file to close", zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(log.contains("Failed to close the currently open file in the ZIP archive.", zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(log.contains("Failed to close the ZIP archive.", zuvu::LOG_LEVEL_WARN));
  EXPECT_FALSE(h.OpenZip(nullptr));
  EXPECT_FALSE(h.OpenZip(dir.sub("missing.zip").c_str()));
  EXPECT_TRUE(log.contains("Could not open zip File: " + dir.sub("missing.zip") + " with error: ", zuvu::LOG_LEVEL_ERROR));
  EXPECT_EQ(h.getEntryCount(), 0u);
  EXPECT_FALSE(h.extractAll(out().c_str(), false, -1));
  EXPECT_TRUE(log.contains("Zip File handle is not available"));
  EXPECT_FALSE(h.extractCurrentFile(out().c_str(), false, -1, false));
  EXPECT_TRUE(log.contains("NULL unzip File. OpenZip not called successfully."));

  writeZip(zipPath("one.zip"), {{"a.txt", "a"}});
  ASSERT_TRUE(h.OpenZip(zipPath("one.zip").c_str()));
  // Unlike extractZip, extractAll has no default destination: a null one fails at folder creation.
  EXPECT_FALSE(h.extractAll(nullptr, false, -1));
  EXPECT_TRUE(log.contains("Folder creation failed: "));
  EXPECT_TRUE(h.CloseZip());
  EXPECT_EQ(log.countAtLevel(zuvu::LOG_LEVEL_WARN), 3);
  EXPECT_EQ(log.lines().front().module, "UnzipHandler");
}

TEST_F(UnzipHandlerTest, FolderCreationRulesAndPermissions) {
  LogCapture log;
  UnzipHandler h;
  // An empty path fails; a bare relative name reports success without making anything in the
  // working folder.
  EXPECT_FALSE(h.createDirectory(""));
  EXPECT_TRUE(h.createDirectory("relative-name-only"));
  EXPECT_FALSE(fs::exists("relative-name-only"));
  // CreateFilePath makes a file path's parents; a path without a slash has none and fails.
  EXPECT_FALSE(h.CreateFilePath("noslash"));
  ASSERT_TRUE(h.createDirectory(out("a/b/c")));
  EXPECT_TRUE(fs::is_directory(out("a/b/c")));
  EXPECT_TRUE(h.CreateFilePath(out("a/x/file.txt")));
  EXPECT_TRUE(fs::is_directory(out("a/x")));
  // Something else in the way is no folder.
  dir.write("out/plain", "p");
  EXPECT_FALSE(h.createDirectory(out("plain")));
  EXPECT_FALSE(h.createDirectory(out("plain/sub")));
  // A name too long for the file system: every attempt fails; the fake clock makes the retries instant.
  const std::string tooLong = out(std::string(300, 'n'));
  // Twenty attempts with 19 waits of 100 ms between them: 1900 ms on the fake clock and one trace
  // line per retry.
  const auto start = compat::steadyNow();
  EXPECT_FALSE(h.createDirectory(tooLong));
  EXPECT_EQ(compat::steadyNow() - start, std::chrono::milliseconds(19 * 100));
  EXPECT_TRUE(log.contains("Failed to create directory after 20 retry attempts: " + tooLong, zuvu::LOG_LEVEL_WARN));
  EXPECT_EQ(log.countAtLevel(zuvu::LOG_LEVEL_TRACE), 19);

  // A destination the no-links layer never opens is refused at the first attempt, with its reason.
  const struct {
    std::string path;
    const char* reason;
  } refused[] = {{"relative/folder", "it is not an absolute path"},
                 {out("a/../b"), "it holds \"..\""},
                 {out("a/.."), "it holds \"..\""}};
  // Each refused destination fails in createDirectory and again in extractZip without a single
  // retry, so no trace line appears.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    log.clear();
    EXPECT_FALSE(h.createDirectory(r.path));
    EXPECT_TRUE(log.contains("Refusing the folder '" + r.path + "': " + r.reason, zuvu::LOG_LEVEL_ERROR)) << log.dump();
    EXPECT_EQ(log.countAtLevel(zuvu::LOG_LEVEL_TRACE), 0) << log.dump();
    writeZip(zipPath("one.zip"), {{"a.txt", "a"}});
    EXPECT_FALSE(h.extractZip(zipPath("one.zip").c_str(), r.path.c_str(), false, -1));
    EXPECT_TRUE(log.contains("Folder creation failed: " + r.path)) << log.dump();
    EXPECT_EQ(log.countAtLevel(zuvu::LOG_LEVEL_TRACE), 0) << log.dump();
  }
  // Neither refused path made a folder: not relative, and not the b that a/../b names.
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_FALSE(fs::exists(out("b")));

  // Modes 0 and -1 are rejected. 04751 is applied without its setuid bit, as permissions() reads
  // 0751.
  EXPECT_FALSE(h.setPermissions(out("plain"), 0));
  EXPECT_FALSE(h.setPermissions(out("plain"), -1));
  EXPECT_TRUE(h.setPermissions(out("plain"), 04751));
  EXPECT_EQ(permissions(out("plain")), 0751u);
  // A folder named with its trailing "/", as archives name folders.
  EXPECT_TRUE(h.setPermissions(out("a/b") + "/", 0700));
  EXPECT_EQ(permissions(out("a/b")), 0700u);
  // A link's target is never changed through it.
  fs::create_symlink(out("plain"), out("ln"));
  h.setPermissions(out("ln"), kLink | 0700);
  EXPECT_EQ(permissions(out("plain")), 0751u);
}

// Archives from the zip tool (with -y, links stored as links) and from Python's zipfile extract
// with their modes, data and links. The Python archive adds a backslashed name, which becomes a
// folder, a folder entry with mode 0711, and a 70000-byte file, longer than one 65536-byte chunk.
TEST_F(UnzipHandlerTest, ArchivesFromZipAndPython) {
  fs::create_directories(dir.sub("tree/bin"));
  dir.write("tree/bin/run", "#!/bin/sh\n");
  fs::permissions(dir.sub("tree/bin/run"), fs::perms(0750));
  dir.write("tree/readme.txt", std::string(100000, 'r'));
  fs::create_symlink("bin/run", dir.sub("tree/run-link"));
  const std::string zipped = zipPath("tool.zip");
  const char* script = "import os, subprocess, sys\nos.chdir(sys.argv[1])\n"
                       "sys.exit(subprocess.call(['zip', '-q', '-r', '-y', sys.argv[2], '.']))\n";
  // The setup installs zip: a machine without it is set up wrongly, and the test says so.
  ASSERT_TRUE(runTool({"/usr/bin/python3", "-c", script, dir.sub("tree"), zipped})) << "zip failed or is missing";
  UnzipHandler h;
  ASSERT_TRUE(h.extractZip(zipped.c_str(), out("zip").c_str(), false, -1));
  EXPECT_EQ(permissions(out("zip/bin/run")), 0750u);
  EXPECT_EQ(readAll(out("zip/readme.txt")), std::string(100000, 'r'));
  EXPECT_EQ(fs::read_symlink(out("zip/run-link")), "bin/run");

  const std::string pyZip = zipPath("py.zip");
  const char* pyScript =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    i = zipfile.ZipInfo('win\\\\path.txt'); i.external_attr = 0o100604 << 16; z.writestr(i, 'w')\n"
      "    i = zipfile.ZipInfo('folder/'); i.external_attr = (0o40711 << 16) | 0x10; z.writestr(i, '')\n"
      "    i = zipfile.ZipInfo('folder/data.bin'); i.external_attr = 0o100640 << 16; z.writestr(i, b'\\x00' * 70000)\n";
  ASSERT_TRUE(runTool({"/usr/bin/python3", "-c", pyScript, pyZip}));
  UnzipHandler py;
  ASSERT_TRUE(py.extractZip(pyZip.c_str(), out("py").c_str(), false, -1));
  EXPECT_EQ(readAll(out("py/win/path.txt")), "w");
  EXPECT_EQ(permissions(out("py/win/path.txt")), 0604u);
  EXPECT_EQ(permissions(out("py/folder")), 0711u);
  EXPECT_EQ(fs::file_size(out("py/folder/data.bin")), 70000u);
}

// Root extracts into the home of an ordinary console user (uid 65534), who plants links in place
// of folders on the way to the entries: before the extraction, between two entries, or right
// after the extractor made the folder. The entry is refused and nothing outside the home is
// made or changed.
class UnzipAsRootTest : public ::testing::Test {
 protected:
  // Skips unless running as root. mkdtemp makes its folder 0700, so it is opened to 0755 to let
  // the other user reach the home inside; the settings' home root is then pointed at that home.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string pattern = (std::filesystem::temp_directory_path() / "unzip-root-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    home_ = base_ + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_TRUE(compat::test::makeOtherUsersHome(home_));
    compat::Settings::instance().setHomeRoot(home_);
  }
  // Settings are reset, and the tree is removed only if SetUp got as far as making base_.
  void TearDown() override {
    compat::Settings::instance().reset();
    if (!base_.empty()) fs::remove_all(base_);
  }
  std::string base_;
  std::string home_;
};

// Each case gives the user a destination inside the user's folder and a root-only place to aim
// links at. It plants a link before or during extraction and expects the extraction to fail with
// the place untouched.
TEST_F(UnzipAsRootTest, LinksPlantedInTheDestinationAreNeverFollowed) {
  using compat::test::asOtherUser;
  using compat::test::plantLink;
  struct Plant {
    std::string place;        // the root-only place the link leads to
    std::string folder;       // the user's folder that holds the destination
    std::string destination;  // where the extraction goes
  };
  // The user moves the folder at `path` aside and puts a link to the root-only place there.
  const auto swapForLink = [](const std::string& path, const std::string& place) {
    return asOtherUser([&] { return ::rename(path.c_str(), (path + ".aside").c_str()) == 0; }) &&
           plantLink(place, path);
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::function<bool(const Plant&)> before;  // planted before the extraction
    std::string swappedAfterEntry;             // the folder "sub" is swapped once this entry is done
    bool swappedWhenMade = false;              // the folder "sub" is swapped as soon as it is made
  };
  const Case cases[] = {
      {"a link in place of a folder of the destination's own path",
       {{"f.txt", "x"}},
       [&](const Plant& p) { return swapForLink(p.folder, p.place); },
       ""},
      {"a link in place of a folder inside the destination",
       {{"sub/f.txt", "x"}},
       [&](const Plant& p) { return plantLink(p.place, p.destination + "/sub"); },
       ""},
      {"a folder swapped for a link between two entries",
       {{"sub/first.txt", "1"}, {"sub/inner/second.txt", "2"}, {"sub/third.txt", "3"}},
       {},
       "sub/first.txt"},
      {"a folder swapped for a link as soon as it is made", {{"sub/deeper/f.txt", "x"}}, {}, "", true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // index numbers the place, the folder and the archive; it is advanced only when the archive
    // name is built, so all three share one number per case.
    const compat::test::RootOnlyPlace place(base_ + "/root-only-" + std::to_string(index));
    ASSERT_TRUE(place.ok());
    const std::string folder = home_ + "/Downloads" + std::to_string(index);
    const std::string destination = folder + "/pkg";
    // The user's own folders, the destination among them: the user may move what root makes there.
    ASSERT_TRUE(asOtherUser([&] { return ::mkdir(folder.c_str(), 0755) == 0 && ::mkdir(destination.c_str(), 0755) == 0; }));
    const std::string archive = base_ + "/pack" + std::to_string(index++) + ".zip";
    writeZip(archive, c.entries);
    const Plant plant{place.folder(), folder, destination};
    if (c.before) {
      ASSERT_TRUE(c.before(plant));
    }

    // State the progress callback reaches through userData: the entry after which to swap, the
    // swap itself, and whether it has run.
    struct Hook {
      std::string after;
      std::function<bool()> swap;
      bool swapped = false;
    } hook{c.swappedAfterEntry, [&] { return swapForLink(destination + "/sub", place.folder()); }};
    UnzipHandler h;
    h.setProgressCallback(
        [](UnzipProgress* p) -> int32_t {
          auto* hook = static_cast<Hook*>(p->userData);
          // The swap runs once the named entry is done, between it and the next entry.
          if (p->status == kUnzipEntryDone && hook->after == p->entryName) hook->swapped = hook->swap();
          return kUnzipContinue;
        },
        &hook);
    // Right after the folder is made, before the extractor uses it: the user's move lands there.
    std::optional<test_support::ScopedMadeEntryHook> afterMade;
    if (c.swappedWhenMade) {
      // The made-entry hook sees each name the handler creates, and swaps sub the first time it is
      // made, only once.
      afterMade.emplace([&](int, const char* name) {
        if (!hook.swapped && std::string(name) == "sub") hook.swapped = hook.swap();
      });
    }
    EXPECT_FALSE(h.extractZip(archive.c_str(), destination.c_str(), false, -1));
    // Drops the hook before the checks, so nothing made later can trigger another swap.
    afterMade.reset();
    // Cases that swap during extraction must actually have swapped, or a failure would prove
    // nothing.
    if (!c.swappedAfterEntry.empty() || c.swappedWhenMade) {
      EXPECT_TRUE(hook.swapped);
    }
    EXPECT_TRUE(place.untouched());
  }
}

// Root extracts a folder's Mac metadata into the console user's home: it is set as that user
// would set it, so a folder the archive made read-only takes none (logged, the rest extracted),
// and a link the user planted at the folder's name leads it nowhere.
TEST_F(UnzipAsRootTest, FolderMetadataIsSetAsTheUserAndNeverThroughALink) {
  const compat::test::RootOnlyPlace place(base_ + "/root-only");
  ASSERT_TRUE(place.ok());
  // Skips where the root-only place cannot hold user attributes; the probe attribute is removed
  // again before the cases run.
  if (::setxattr(place.folder().c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  ASSERT_EQ(::removexattr(place.folder().c_str(), "user.probe"), 0);
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool linkAtDocs;  // the user plants a link to the root-only folder at "docs"
    bool extracted;
    std::string logged;
  };
  // A folder made 0555 takes no attributes when they are set as the user: there is a warning and
  // the extraction still succeeds. A link at docs makes applying the metadata fail, and the
  // extraction with it.
  const Case cases[] = {
      {"a folder made read-only",
       {{"docs/", "", kFolder | 0555}, {"__MACOSX/._docs", appleDouble()}, {"after.txt", "after"}},
       false, true, "The attribute user.com.example.tag of "},
      {"a link at the folder's name",
       {{"__MACOSX/._docs", appleDouble()}, {"after.txt", "after"}},
       true, false, "Failed to apply the attributes of __MACOSX/._docs"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string destination = home_ + "/pkg" + std::to_string(index);
    ASSERT_TRUE(compat::test::asOtherUser([&] { return ::mkdir(destination.c_str(), 0755) == 0; }));
    if (c.linkAtDocs) {
      ASSERT_TRUE(compat::test::plantLink(place.folder(), destination + "/docs"));
    }
    const std::string archive = base_ + "/meta" + std::to_string(index++) + ".zip";
    writeZip(archive, c.entries);
    LogCapture log;
    UnzipHandler h;
    EXPECT_EQ(h.extractZip(archive.c_str(), destination.c_str(), false, -1), c.extracted) << log.dump();
    EXPECT_TRUE(log.contains(c.logged)) << log.dump();
    // getxattr follows links, so in the link case this also reads the root-only folder; neither
    // may carry the attribute.
    EXPECT_EQ(xattr(destination + "/docs", "user.com.example.tag"), "<none>");
    EXPECT_EQ(xattr(place.folder(), "user.com.example.tag"), "<none>");
    EXPECT_TRUE(place.untouched());
    if (c.extracted) {
      EXPECT_EQ(readAll(destination + "/after.txt"), "after");
    }
  }
}

// Root extracts into a folder of its own that another user may change: a folder root just made
// there, swapped by that user for one of the user's own before root goes in, is refused as the
// walker refuses it, and root makes nothing in the user's folder.
TEST_F(UnzipAsRootTest, AFolderSwappedAsSoonAsItIsMadeIsNotEntered) {
  // chmod follows mkdir because mkdir's mode is cut by the umask. Root owns the folder, and any
  // user can change what is in it.
  const std::string destination = base_ + "/shared";
  ASSERT_EQ(::mkdir(destination.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(destination.c_str(), 0777), 0);
  const std::string archive = base_ + "/pack.zip";
  writeZip(archive, {{"sub/deeper/f.txt", "x"}});
  const std::string sub = destination + "/sub";
  bool swapped = false;
  std::optional<test_support::ScopedMadeEntryHook> afterMade;
  // When root makes sub, the other user moves it aside and makes a folder of its own under that
  // name, only once.
  afterMade.emplace([&](int, const char* name) {
    if (swapped || std::string(name) != "sub") return;
    swapped = compat::test::asOtherUser(
        [&] { return ::rename(sub.c_str(), (sub + ".aside").c_str()) == 0 && ::mkdir(sub.c_str(), 0777) == 0; });
  });
  UnzipHandler h;
  EXPECT_FALSE(h.extractZip(archive.c_str(), destination.c_str(), false, -1));
  afterMade.reset();
  EXPECT_TRUE(swapped);
  // The user's new sub must stay empty: root made nothing in it or below it.
  EXPECT_EQ(compat::test::namesIn(sub), std::vector<std::string>{});
}

}  // namespace
