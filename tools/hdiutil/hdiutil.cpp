// Stand-in for the disk-image tool, on the image format of disk_image_format.h.
//
//   hdiutil create -srcfolder <dir> [-volname <name>] [-plist <file>] [-ov] <image>
//   hdiutil attach <image> [-noverify] [-noautoopen] [-nobrowse] [-noautofsck] [-readonly]
//                  [-quiet] [-mountpoint <mp>]
//   hdiutil detach <mount point or dev entry> [-quiet] [-force]
//   hdiutil info [-plist]
//
// Attach unpacks the volume read-only at the mount point (default: Volumes/<name> below the
// system root) and records it in a state file below the system root, which info lists and
// detach consults. Errors go to standard error as "hdiutil: <verb> failed - <reason>".
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "compat/platform/paths.h"
#include "foundation/system/unique_fd.h"
#include "tools/hdiutil/disk_image_format.h"

namespace fs = std::filesystem;

namespace {

// Resolved below the system root by compat::paths::machine, and used as the table path, with
// ".lock" and ".new" siblings.
constexpr const char* kStateFile = "/private/var/run/hdiutil-attachments";
constexpr const char* kVolumes = "/Volumes";
// Largest table open accepts; one that reaches this size while more is still to be read is
// refused.
constexpr size_t kMaxStateSize = 1 << 20;

// One line of the table: three tab-separated fields in this order, which is why attach refuses
// paths containing a tab or a newline.
struct Attachment {
  std::string imagePath;
  std::string mountPoint;
  std::string devEntry;
};

// Every failure message goes through here, and every failing verb exits with status 1.
int fail(const std::string& verb, const std::string& reason) {
  std::fprintf(stderr, "hdiutil: %s failed - %s\n", verb.c_str(), reason.c_str());
  return 1;
}

// Absolute, with ".", ".." and repeated or trailing "/" removed; links are not resolved.
std::string standardPath(const std::string& path) {
  // Relative paths are joined to the current folder first, e.g. "a/../b/" in /x becomes
  // "/x/a/../b/", then normalizes to "/x/b/" and is trimmed to "/x/b".
  fs::path p(path);
  if (p.is_relative()) p = fs::current_path() / p;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Only &, < and > are replaced; the results are used as XML element text, never inside attribute
// quotes.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The attachment table. A change holds the machine's lock for the life of the object: a lock
// file that only its maker (root, for the machine's table) can open, so no other user can hold
// an attach or detach by locking it. The table itself is readable by every user, as the real
// tool lists attachments to everyone, and is replaced whole, so a listing needs no lock.
class StateFile {
 public:
  // Opens the table for changes, or (readOnly) only to list it.
  bool open(bool readOnly = false) {
    // Both modes use the same machine-wide path, so listing and changing see one table.
    path_ = compat::paths::machine(kStateFile);
    if (readOnly) {
      fd_.reset(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      // Nothing was ever attached.
      if (!fd_.valid()) return errno == ENOENT;
    } else {
      std::error_code ec;
      fs::create_directories(fs::path(path_).parent_path(), ec);
      const std::string lockPath = path_ + ".lock";
      // Mode 0600 plus the owner and permission test below reject a lock file that another user
      // made or can open.
      lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      struct stat st {};
      if (!lock_.valid() || ::fstat(lock_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
          (st.st_mode & 077) != 0)
        return false;
      // Blocks until any other attach or detach releases the lock; the lock lasts until lock_ is
      // closed with the object.
      if (::flock(lock_.get(), LOCK_EX) != 0) return false;
      fd_.reset(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      // A missing table after locking means an empty one; save will create it.
      if (!fd_.valid()) return errno == ENOENT;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    // The table names a handful of images; a larger one is not the table this tool keeps.
    while ((n = ::read(fd_.get(), buf, sizeof buf)) > 0 && text.size() < kMaxStateSize)
      text.append(buf, static_cast<size_t>(n));
    // Still reading when the loop stopped means the size limit was hit, so the table is refused
    // rather than read partly.
    if (n > 0) return false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      Attachment a;
      std::istringstream fields(line);
      // Lines lacking three tab-separated fields are dropped rather than failing the whole table.
      if (std::getline(fields, a.imagePath, '\t') && std::getline(fields, a.mountPoint, '\t') &&
          std::getline(fields, a.devEntry, '\t'))
        entries.push_back(a);
    }
    return true;
  }
  // Writes the table anew beside the old one and moves it into place, readable by everyone
  // whatever the creator's umask.
  bool save() {
    std::string text;
    for (const auto& a : entries) text += a.imagePath + "\t" + a.mountPoint + "\t" + a.devEntry + "\n";
    const std::string next = path_ + ".new";
    ::unlink(next.c_str());
    // O_EXCL with O_NOFOLLOW creates a new file rather than writing through whatever might sit at
    // that name.
    const zuvu::UniqueFd out(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // fchmod sets 0644 explicitly because the create mode is narrowed by the umask; rename
    // replaces the table in one step, so a lock-free listing sees either the old or the new table
    // whole.
    if (!out.valid() || ::fchmod(out.get(), 0644) != 0 ||
        ::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::rename(next.c_str(), path_.c_str()) != 0) {
      ::unlink(next.c_str());
      return false;
    }
    return true;
  }
  std::vector<Attachment> entries;

 private:
  std::string path_;
  zuvu::UniqueFd lock_;
  zuvu::UniqueFd fd_;
};

// Reads the whole file into memory; create also uses it for the -plist file.
bool readImage(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  bytes = ss.str();
  return true;
}

// Makes every entry read-only, or (writable) writable again so it can be removed.
void setWritable(const std::string& root, bool writable) {
  std::error_code ec;
  // The root itself is included, and all paths are collected before any change so that making
  // folders read-only cannot disturb the walk.
  std::vector<fs::path> all{root};
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    all.push_back(it->path());
  for (const auto& p : all) {
    // Links are skipped since changing permissions through one would affect its target.
    if (fs::is_symlink(fs::symlink_status(p, ec))) continue;
    fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    writable ? fs::perm_options::add : fs::perm_options::remove, ec);
    if (writable) fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec);
  }
}

void removeTree(const std::string& root) {
  // Write permission is restored first because entries cannot be removed from folders that attach
  // made read-only.
  setWritable(root, true);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Returns the first <string> after the key, e.g. "<key>volume-name</key><string>Disk</string>"
// gives "Disk"; 8 is the length of "<string>". Missing key or tags gives "".
std::string plistValue(const std::string& plist, const std::string& key) {
  const std::string k = "<key>" + key + "</key>";
  const auto at = plist.find(k);
  if (at == std::string::npos) return "";
  const auto open = plist.find("<string>", at);
  const auto close = open == std::string::npos ? open : plist.find("</string>", open);
  if (close == std::string::npos) return "";
  return plist.substr(open + 8, close - open - 8);
}

int create(const std::vector<std::string>& args) {
  std::string src, image, volname, plistFile;
  bool overwrite = false;
  // Flags may come in any order; the last bare argument is taken as the image.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == "-srcfolder" || a == "-srcdir") {
      if (!value(src)) return fail("create", "missing value");
    } else if (a == "-volname") {
      if (!value(volname)) return fail("create", "missing value");
    } else if (a == "-plist") {
      if (!value(plistFile)) return fail("create", "missing value");
    } else if (a == "-ov") {
      overwrite = true;
    } else if (a == "-quiet" || a == "-format") {
      // -format takes a value that is skipped unused; -quiet changes nothing here.
      if (a == "-format") ++i;
    } else if (!a.empty() && a[0] == '-') {
      return fail("create", "unknown option " + a);
    } else {
      image = a;
    }
  }
  if (src.empty() || image.empty()) return fail("create", "usage: create -srcfolder <dir> <image>");
  std::error_code ec;
  if (fs::exists(image, ec) && !overwrite) return fail("create", "File exists");
  // A source ending in "/" has an empty file name, e.g. "out/", so the next line falls back to the
  // standardized path, which gives "out".
  if (volname.empty()) volname = fs::path(src).lexically_normal().filename().string();
  if (volname.empty()) volname = fs::path(standardPath(src)).filename().string();

  std::string tar, error;
  if (!disk_image::writeTar(src, tar, error)) return fail("create", error);
  std::string plist;
  if (!plistFile.empty()) {
    if (!readImage(plistFile, plist)) return fail("create", "cannot read " + plistFile);
  } else {
    plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n\t<key>volume-name</key>\n\t<string>" +
            xmlEscape(volname) + "</string>\n</dict>\n</plist>\n";
  }
  disk_image::Trailer t;
  // Layout: tar data from byte 0, the property list right after, the trailer last.
  t.dataForkOffset = 0;
  t.dataForkLength = tar.size();
  t.xmlOffset = tar.size();
  t.xmlLength = plist.size();
  // Exact because writeTar uses 512-byte blocks, e.g. a 1536-byte archive gives 3 sectors.
  t.sectorCount = tar.size() / 512;
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  out << tar << plist << disk_image::encodeTrailer(t);
  out.close();
  // Checked after close so that a failed final flush also fails the command.
  if (!out) return fail("create", "cannot write " + image);
  return 0;
}

int attach(const std::vector<std::string>& args) {
  std::string image, mountPoint;
  bool quiet = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-mountpoint") {
      if (i + 1 >= args.size()) return fail("attach", "missing mount point");
      mountPoint = args[++i];
    } else if (a == "-quiet") {
      quiet = true;
    } else if (a == "-noverify" || a == "-noautoopen" || a == "-nobrowse" || a == "-noautofsck" ||
               a == "-readonly" || a == "-verify" || a == "-autoopen" || a == "-browse") {
      // The volume is always read-only and nothing is opened or shown.
    } else if (!a.empty() && a[0] == '-') {
      return fail("attach", "unknown option " + a);
    } else {
      image = a;
    }
  }
  if (image.empty()) return fail("attach", "no image given");
  image = standardPath(image);
  std::string bytes;
  if (!readImage(image, bytes)) return fail("attach", "No such file or directory");
  disk_image::Trailer t;
  // decodeTrailer bounds both regions inside the bytes before the trailer, which makes the substr
  // calls below stay within bytes.
  if (bytes.size() < disk_image::kTrailerSize ||
      !disk_image::decodeTrailer(bytes.substr(bytes.size() - disk_image::kTrailerSize), bytes.size(), t))
    return fail("attach", "image not recognized");
  if (mountPoint.empty()) {
    std::string name = plistValue(bytes.substr(t.xmlOffset, t.xmlLength), "volume-name");
    // A name that could leave the Volumes folder, such as one containing "/" or "..", is replaced
    // by the image's file name without extension.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      name = fs::path(image).stem().string();
    mountPoint = compat::paths::machine(kVolumes) + "/" + name;
  }
  mountPoint = standardPath(mountPoint);
  // The state file separates fields by tab and records by newline, so such paths could not be
  // stored.
  if (mountPoint.find_first_of("\t\n") != std::string::npos || image.find_first_of("\t\n") != std::string::npos)
    return fail("attach", "unsupported path");

  StateFile state;
  // The table lock is taken before the busy checks and extraction and held until return, so two
  // attaches cannot claim the same image, mount point or device number.
  if (!state.open()) return fail("attach", "cannot record the attachment");
  for (const auto& a : state.entries)
    if (a.imagePath == image || a.mountPoint == mountPoint) return fail("attach", "Resource busy");

  std::error_code ec;
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the mount point counts as busy rather than
  // being entered.
  if (::lstat(mountPoint.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || !fs::is_empty(mountPoint, ec)) return fail("attach", "Resource busy");
  } else {
    fs::create_directories(mountPoint, ec);
    if (ec) return fail("attach", "cannot create the mount point");
  }
  std::string error;
  if (!disk_image::extractTar(bytes.substr(t.dataForkOffset, t.dataForkLength), mountPoint, error)) {
    // The mount point is removed even when it existed beforehand as an empty folder.
    removeTree(mountPoint);
    return fail("attach", error);
  }
  setWritable(mountPoint, false);

  // Picks the lowest free number from 2 up; the "s" after the number keeps disk2 from matching
  // disk20s1, e.g. with disk2s1 and disk3s1 taken, n becomes 4.
  int n = 2;
  for (;; ++n) {
    const std::string dev = "/dev/disk" + std::to_string(n);
    if (std::none_of(state.entries.begin(), state.entries.end(),
                     [&](const Attachment& a) { return a.devEntry.rfind(dev + "s", 0) == 0; }))
      break;
  }
  Attachment rec{image, mountPoint, "/dev/disk" + std::to_string(n) + "s1"};
  state.entries.push_back(rec);
  if (!state.save()) {
    // Undoes the extraction so that no volume stays unpacked without a table line to detach it.
    removeTree(mountPoint);
    return fail("attach", "cannot record the attachment");
  }
  // Device, two tabs, mount point: the same line shape info prints for each attachment.
  if (!quiet) std::printf("%s\t\t%s\n", rec.devEntry.c_str(), rec.mountPoint.c_str());
  return 0;
}

int detach(const std::vector<std::string>& args) {
  std::string target;
  for (const auto& a : args) {
    // Both flags are accepted and ignored; detach always removes the tree.
    if (a == "-quiet" || a == "-force") continue;
    if (!a.empty() && a[0] == '-') return fail("detach", "unknown option " + a);
    target = a;
  }
  if (target.empty()) return fail("detach", "no mount point given");
  StateFile state;
  if (!state.open()) return fail("detach", "cannot read the attachments");
  // Device names are compared as given; anything else is standardized the way attach stored mount
  // points.
  const std::string standard = target.rfind("/dev/", 0) == 0 ? target : standardPath(target);
  auto it = std::find_if(state.entries.begin(), state.entries.end(), [&](const Attachment& a) {
    return a.mountPoint == standard || a.devEntry == standard;
  });
  if (it == state.entries.end()) return fail("detach", "No such file or directory");
  // The tree is removed before the table is saved; if saving fails the line stays recorded for a
  // volume that is gone.
  removeTree(it->mountPoint);
  state.entries.erase(it);
  if (!state.save()) return fail("detach", "cannot record the detachment");
  return 0;
}

int info(const std::vector<std::string>& args) {
  const bool plist = std::find(args.begin(), args.end(), "-plist") != args.end();
  StateFile state;
  // The read-only open takes no lock; a missing table lists no images.
  if (!state.open(true)) return fail("info", "cannot read the attachments");
  if (!plist) {
    std::printf("framework       : stand-in\n");
    for (const auto& a : state.entries)
      std::printf("================================================\nimage-path      : %s\n%s\t\t%s\n",
                  a.imagePath.c_str(), a.devEntry.c_str(), a.mountPoint.c_str());
    return 0;
  }
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>framework</key>\n\t<string>stand-in</string>\n"
      "\t<key>images</key>\n\t<array>\n";
  for (const auto& a : state.entries) {
    out += "\t\t<dict>\n\t\t\t<key>image-path</key>\n\t\t\t<string>" + xmlEscape(a.imagePath) +
           "</string>\n\t\t\t<key>writeable</key>\n\t\t\t<false/>\n"
           "\t\t\t<key>system-entities</key>\n\t\t\t<array>\n\t\t\t\t<dict>\n"
           "\t\t\t\t\t<key>dev-entry</key>\n\t\t\t\t\t<string>" +
           xmlEscape(a.devEntry) + "</string>\n\t\t\t\t\t<key>mount-point</key>\n\t\t\t\t\t<string>" +
           xmlEscape(a.mountPoint) + "</string>\n\t\t\t\t</dict>\n\t\t\t</array>\n\t\t</dict>\n";
  }
  out += "\t</array>\n</dict>\n</plist>\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("hdiutil", "no verb given");
  const std::string verb = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (verb == "create") return create(args);
  if (verb == "attach") return attach(args);
  // eject is accepted as another name for detach.
  if (verb == "detach" || verb == "eject") return detach(args);
  if (verb == "info") return info(args);
  return fail(verb, "unknown verb");
}
