#include "tools/hdiutil/disk_image_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/process/unique_fd.h"

namespace fs = std::filesystem;

namespace disk_image {
namespace {

constexpr size_t kBlock = 512;
constexpr uint32_t kTrailerVersion = 4;
constexpr const char* kLongLinkName = "././@LongLink";

void putBE32(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}
void putBE64(std::string& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<char>((v >> (56 - 8 * i)) & 0xff);
}
uint32_t getBE32(const std::string& b, size_t off) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}
uint64_t getBE64(const std::string& b, size_t off) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

// ---- tar (ustar, with GNU long-name records for paths over 99 bytes) ----

void putOctal(char* field, size_t width, uint64_t value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

std::string header(const std::string& name, char type, uint64_t size, unsigned mode, const std::string& link) {
  std::string h(kBlock, '\0');
  char* p = h.data();
  std::memcpy(p, name.data(), std::min<size_t>(name.size(), 99));
  putOctal(p + 100, 8, mode & 07777);
  putOctal(p + 108, 8, 0);
  putOctal(p + 116, 8, 0);
  putOctal(p + 124, 12, size);
  putOctal(p + 136, 12, 0);
  p[156] = type;
  std::memcpy(p + 157, link.data(), std::min<size_t>(link.size(), 99));
  std::memcpy(p + 257, "ustar", 6);
  std::memcpy(p + 263, "00", 2);
  std::memset(p + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(p + 148, 8, "%06o", sum);
  return h;
}

void pad(std::string& out) { out.append((kBlock - out.size() % kBlock) % kBlock, '\0'); }

void longRecord(std::string& out, char type, const std::string& value) {
  out += header(kLongLinkName, type, value.size() + 1, 0644, "");
  out += value;
  out += '\0';
  pad(out);
}

void addEntry(std::string& out, const std::string& name, char type, unsigned mode, const std::string& link,
              const std::string& data) {
  if (name.size() > 99) longRecord(out, 'L', name);
  if (link.size() > 99) longRecord(out, 'K', link);
  out += header(name, type, data.size(), mode, link);
  out += data;
  pad(out);
}

uint64_t parseOctal(const char* field, size_t width, bool& ok) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) v = v * 8 + static_cast<uint64_t>(field[i] - '0');
  if (i < width && field[i] != '\0' && field[i] != ' ') ok = false;
  return v;
}

std::string cString(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Splits a relative entry name into components; false for names that could leave dest.
bool safeComponents(std::string name, std::vector<std::string>& parts) {
  parts.clear();
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return !parts.empty();
}

// Creates the missing folders of parts[0..count) below dest, refusing anything that is not
// a real folder on the way (a link planted by an earlier entry included).
bool makeParents(const std::string& dest, const std::vector<std::string>& parts, size_t count, std::string& path) {
  path = dest;
  for (size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
    } else if (::mkdir(path.c_str(), 0755) != 0) {
      return false;
    }
  }
  return true;
}

bool writeNewFile(const std::string& path, const char* data, size_t size, unsigned mode) {
  zuvu::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!fd.valid()) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd.get(), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd.get(), mode & 0777);
  return ::close(fd.release()) == 0;
}

}  // namespace

std::string encodeTrailer(const Trailer& t) {
  std::string b(kTrailerSize, '\0');
  std::memcpy(b.data(), "koly", 4);
  putBE32(b, 4, kTrailerVersion);
  putBE32(b, 8, kTrailerSize);
  putBE32(b, 12, 1);  // flags: flattened
  putBE64(b, 16, 0);  // running data fork offset
  putBE64(b, 24, t.dataForkOffset);
  putBE64(b, 32, t.dataForkLength);
  putBE64(b, 40, 0);  // resource fork offset
  putBE64(b, 48, 0);  // resource fork length
  putBE32(b, 56, 1);  // segment number
  putBE32(b, 60, 1);  // segment count
  putBE64(b, 216, t.xmlOffset);
  putBE64(b, 224, t.xmlLength);
  putBE32(b, 488, 1);  // image variant
  putBE64(b, 492, t.sectorCount);
  return b;
}

bool decodeTrailer(const std::string& bytes, uint64_t fileSize, Trailer& t) {
  if (bytes.size() != kTrailerSize || fileSize < kTrailerSize) return false;
  if (bytes.compare(0, 4, "koly") != 0 || getBE32(bytes, 4) != kTrailerVersion || getBE32(bytes, 8) != kTrailerSize)
    return false;
  t.dataForkOffset = getBE64(bytes, 24);
  t.dataForkLength = getBE64(bytes, 32);
  t.xmlOffset = getBE64(bytes, 216);
  t.xmlLength = getBE64(bytes, 224);
  t.sectorCount = getBE64(bytes, 492);
  const uint64_t limit = fileSize - kTrailerSize;
  auto inside = [limit](uint64_t off, uint64_t len) { return off <= limit && len <= limit - off; };
  return inside(t.dataForkOffset, t.dataForkLength) && inside(t.xmlOffset, t.xmlLength);
}

bool writeTar(const std::string& srcFolder, std::string& out, std::string& error) {
  std::error_code ec;
  if (!fs::is_directory(srcFolder, ec)) {
    error = "source folder not found";
    return false;
  }
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(srcFolder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    entries.push_back(it->path());
  if (ec) {
    error = ec.message();
    return false;
  }
  std::sort(entries.begin(), entries.end());  // a folder sorts before its contents
  for (const auto& p : entries) {
    const std::string rel = p.lexically_relative(srcFolder).generic_string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      error = "cannot read " + p.string();
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      addEntry(out, rel, '2', 0777, fs::read_symlink(p, ec).string(), "");
    } else if (S_ISDIR(st.st_mode)) {
      addEntry(out, rel + "/", '5', st.st_mode, "", "");
    } else if (S_ISREG(st.st_mode)) {
      std::string data;
      zuvu::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        error = "cannot read " + p.string();
        return false;
      }
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
      if (n < 0) {
        error = "cannot read " + p.string();
        return false;
      }
      addEntry(out, rel, '0', st.st_mode, "", data);
    }
  }
  out.append(2 * kBlock, '\0');
  return true;
}

bool extractTar(const std::string& archive, const std::string& dest, std::string& error) {
  size_t pos = 0;
  std::string longName, longLink;
  while (pos + kBlock <= archive.size()) {
    const char* h = archive.data() + pos;
    if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) return true;
    bool ok = true;
    const uint64_t stored = parseOctal(h + 148, 8, ok);
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    const uint64_t size = parseOctal(h + 124, 12, ok);
    const unsigned mode = static_cast<unsigned>(parseOctal(h + 100, 8, ok));
    if (!ok || stored != sum) {
      error = "damaged archive header";
      return false;
    }
    const char type = h[156];
    pos += kBlock;
    if (size > archive.size() - pos) {
      error = "archive entry runs past the image";
      return false;
    }
    const char* data = archive.data() + pos;
    pos += (size + kBlock - 1) / kBlock * kBlock;
    if (pos > archive.size()) pos = archive.size();
    if (type == 'L' || type == 'K') {
      (type == 'L' ? longName : longLink) = std::string(data, strnlen(data, size));
      continue;
    }
    std::string name = longName.empty() ? cString(h, 100) : longName;
    std::string prefix = cString(h + 345, 155);
    if (longName.empty() && !prefix.empty()) name = prefix + "/" + name;
    const std::string link = longLink.empty() ? cString(h + 157, 100) : longLink;
    longName.clear();
    longLink.clear();

    std::vector<std::string> parts;
    if (!safeComponents(name, parts)) {
      if (type == '5' && name.find("..") == std::string::npos && (name == "./" || name == ".")) continue;
      error = "unsafe entry name " + name;
      return false;
    }
    std::string parent;
    if (!makeParents(dest, parts, parts.size() - 1, parent)) {
      error = "entry outside the volume: " + name;
      return false;
    }
    const std::string target = parent + "/" + parts.back();
    if (type == '5') {
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          error = "entry outside the volume: " + name;
          return false;
        }
      } else if (::mkdir(target.c_str(), 0755) != 0) {
        error = "cannot create " + name;
        return false;
      }
      ::chmod(target.c_str(), (mode & 0777) | 0700);
    } else if (type == '0' || type == '\0' || type == '7') {
      if (!writeNewFile(target, data, size, mode)) {
        error = "cannot create " + name;
        return false;
      }
    } else if (type == '2') {
      if (::symlink(link.c_str(), target.c_str()) != 0) {
        error = "cannot create " + name;
        return false;
      }
    }
    // Other kinds (devices, fifos, hard links) have no place on an installer volume.
  }
  error = "archive ends early";
  return false;
}

}  // namespace disk_image
