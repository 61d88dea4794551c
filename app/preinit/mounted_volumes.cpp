/*
 * Lists the volumes that getSelfDmgPath searches, compares file trees to tell whether a volume
 * holds the running bundle, and maps a volume back to its image file through the disk-image tool's
 * property-list report. The list comes from a lister installed for tests when one is set;
 * otherwise it comes from scanning the Volumes folder, where each folder's device number is
 * compared with the folder's own. gMutex guards only the lister, which is copied out under the
 * lock and called without it.
 */
#include "app/preinit/mounted_volumes.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "compat/platform/paths.h"
#include "foundation/process/spawn.h"
#include "foundation/xml/xml_document.h"

namespace fs = std::filesystem;

namespace app {
namespace {

// Guards gLister, the replacement for defaultVolumes; an empty function means the default scan.
std::mutex gMutex;
std::function<std::vector<MountedVolume>()> gLister;

// Lexical normal form with trailing slashes dropped, so /Volumes/A/./ becomes /Volumes/A. Links
// are not resolved, and the root stays /.
std::string normal(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Always starts with the system root, marked not removable. When the Volumes folder cannot be
// stat'ed, that single entry is the whole list. Hidden names and non-folders are skipped, and the
// rest are sorted by name.
std::vector<MountedVolume> defaultVolumes() {
  std::vector<MountedVolume> volumes;
  const std::string root = normal(compat::paths::machine("/"));
  volumes.push_back({root, false});
  const std::string volumesFolder = normal(compat::paths::machine("/Volumes"));
  struct stat parent {};
  if (::stat(volumesFolder.c_str(), &parent) != 0) return volumes;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(volumesFolder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (!entry.is_directory(ec)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = volumesFolder + "/" + name;
    struct stat st {};
    MountedVolume volume{path, std::nullopt};
    // Removable when the entry shares the Volumes folder's device, that is, it is a plain folder
    // there rather than a separate mount. A failed stat leaves removable empty.
    if (::stat(path.c_str(), &st) == 0) volume.removable = st.st_dev == parent.st_dev;
    volumes.push_back(volume);
  }
  return volumes;
}

// Byte-by-byte comparison; the four-iterator std::equal also fails on unequal lengths. A file that
// cannot be opened makes the pair unequal.
bool sameFile(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

// Recursive comparison that never follows links. Types must match; links compare their target
// text, regular files their size and then their bytes, and folders their sorted name lists and
// then each child. Any other type, or a failed status, counts as different.
bool sameTree(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto sa = fs::symlink_status(a, ec);
  if (ec) return false;
  const auto sb = fs::symlink_status(b, ec);
  if (ec || sa.type() != sb.type()) return false;
  switch (sa.type()) {
    case fs::file_type::symlink:
      return fs::read_symlink(a, ec) == fs::read_symlink(b, ec) && !ec;
    case fs::file_type::regular:
      return fs::file_size(a, ec) == fs::file_size(b, ec) && !ec && sameFile(a, b);
    case fs::file_type::directory: {
      std::vector<std::string> left, right;
      for (const auto& e : fs::directory_iterator(a, ec)) left.push_back(e.path().filename().string());
      if (ec) return false;
      for (const auto& e : fs::directory_iterator(b, ec)) right.push_back(e.path().filename().string());
      if (ec) return false;
      // directory_iterator gives no set order, so both name lists are sorted before they are
      // compared.
      std::sort(left.begin(), left.end());
      std::sort(right.begin(), right.end());
      if (left != right) return false;
      for (const auto& name : left)
        if (!sameTree(a / name, b / name)) return false;
      return true;
    }
    default:
      return false;
  }
}

// The value element that follows <key>name</key> in a property-list dictionary.
std::string valueAfterKey(const std::string& name) {
  // For "images" this gives key[.='images']/following-sibling::*[1], the element right after that
  // key, whatever its tag.
  return "key[.='" + name + "']/following-sibling::*[1]";
}

}  // namespace

std::vector<MountedVolume> listMountedVolumes() {
  std::function<std::vector<MountedVolume>()> lister;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    lister = gLister;
  }
  return lister ? lister() : defaultVolumes();
}

void setVolumeListerForTesting(std::function<std::vector<MountedVolume>()> lister) {
  std::lock_guard<std::mutex> lock(gMutex);
  gLister = std::move(lister);
}

// Empty paths never match. Paths equal after normalising are one entry, which matches only if
// something (a link included) is there. Otherwise both trees are compared in full.
bool contentsEqualAtPaths(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (normal(a) == normal(b)) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(a, ec));
  }
  return sameTree(a, b);
}

// Runs the disk-image tool as root and walks each image's system entities. The first entity whose
// mount point or device entry equals volumePath exactly (not normalised) decides: its image's
// image-path is returned, or false when that is empty, and later images are not looked at.
bool findImageForVolume(const std::string& volumePath, std::string& imagePath) {
  std::string output;
  int status = -1;
  if (!zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, {compat::paths::tool("hdiutil"), "info", "-plist"}, output, status,
                              zuvu::proc::platformEnvironment()))
    return false;
  XmlDocument plist;
  if (!plist.loadString(output)) return false;
  int imageCount = 0;
  const XmlNodeList images = plist.selectNodes("/plist/dict/" + valueAfterKey("images") + "/dict", &imageCount);
  for (XmlNode image : images) {
    int entityCount = 0;
    const XmlNodeList entities =
        plist.selectNodes(valueAfterKey("system-entities") + "/dict", &entityCount, image);
    for (XmlNode entity : entities) {
      std::string mountPoint, devEntry;
      plist.getValue(valueAfterKey("mount-point"), mountPoint, entity);
      plist.getValue(valueAfterKey("dev-entry"), devEntry, entity);
      if (mountPoint != volumePath && devEntry != volumePath) continue;
      std::string path;
      plist.getValue(valueAfterKey("image-path"), path, image);
      if (path.empty()) return false;
      imagePath = path;
      return true;
    }
  }
  return false;
}

}  // namespace app
