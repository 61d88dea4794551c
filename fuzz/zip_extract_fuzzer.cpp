// ZIP extraction of a hostile archive into a fresh folder: plain and LZMA2 entries, links
// last. Whatever the archive holds, nothing may appear beside the destination and no link
// made in it may lead out of it.
#include <filesystem>
#include <system_error>

#include "compat/platform/clock.h"
#include "foundation/zip/unzip_handler.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxEntries = 64;

bool isBelow(const fs::path& path, const fs::path& folder) {
  const std::string p = path.string();
  const std::string f = folder.string();
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

// Every link below destination resolves inside it; aborts otherwise.
void checkLinksStayInside(const fs::path& destination) {
  std::error_code ec;
  if (!fs::exists(destination, ec)) return;
  const fs::path root = fs::canonical(destination);
  for (auto it = fs::recursive_directory_iterator(destination, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (!ec && !isBelow(resolved, root)) {
      std::fprintf(stderr, "link %s leads to %s, outside %s\n", it->path().c_str(), resolved.c_str(), root.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The retries of folder and file creation wait by the fake clock: no real time passes.
  static compat::FakeClock clock;
  static compat::ScopedClock scoped(&clock);
  const fs::path run = fuzz::scratch() + "/zip";
  fs::remove_all(run);
  fs::create_directories(run);
  const std::string archive = (run / "in.zip").string();
  fuzz::writeFile(archive, data, size);

  const std::string plain = (run / "plain").string();
  UnzipHandler whole;
  whole.extractZip(archive.c_str(), plain.c_str(), false, -1);

  // Entry by entry, as the overlapped extraction does, with the LZMA2 encoding.
  const std::string lzma = (run / "lzma").string();
  UnzipHandler single;
  if (single.OpenZip(archive.c_str())) {
    single.setEntryEncoding(kUnzipEncodingLzma2);
    int entries = 0;
    for (bool more = single.findFirstFileWithExtension(nullptr); more && entries < kMaxEntries;
         more = single.findNextFileWithExtension(nullptr), ++entries)
      single.extractCurrentFile(lzma.c_str(), false, -1, true);
    single.createPendingSymlinks();
    single.CloseZip();
  }

  for (const auto& item : fs::directory_iterator(run)) {
    const std::string name = item.path().filename().string();
    if (name != "in.zip" && name != "plain" && name != "lzma") {
      std::fprintf(stderr, "extraction wrote %s beside its destination\n", item.path().c_str());
      std::abort();
    }
  }
  checkLinksStayInside(plain);
  checkLinksStayInside(lzma);
  return 0;
}
