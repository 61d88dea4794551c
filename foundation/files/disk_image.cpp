/*
 * Attaches and detaches disk images by running the platform disk-image tool as root. mountDMG
 * first asks the tool to attach the image read-only at the requested mount point. When that fails,
 * it asks for the tool's list of attached images as a property list, parses it with pugixml and
 * takes the mount point of the entry whose image path matches. unmountDMG detaches whatever is
 * mounted at a given folder.
 */
#include "foundation/files/disk_image.h"

#include <cstring>
#include <filesystem>
#include <pugixml.hpp>
#include <vector>

#include "compat/platform/paths.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/process/spawn.h"

namespace {

constexpr const char* kModule = "FileUtils";
constexpr const char* kTool = "hdiutil";
constexpr const char* kMsgMountFailed = "NOTE Failed to mount the package dmg. checking if already mounted...";
constexpr const char* kMsgInfoFailed = "Error Failed to find the already mounted location ....";
constexpr const char* kMsgUnmountFailed = "Error Failed to unmount";

// Runs the tool and waits; only its standard output is collected.
bool runTool(const std::vector<std::string>& arguments, std::string& output, int& status) {
  std::vector<std::string> argv{compat::paths::tool(kTool)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, argv, output, status, zuvu::proc::platformEnvironment(), false);
}

// Absolute, without ".", ".." or repeated and trailing "/"; links are not resolved.
std::string standardPath(const std::string& path) {
  // Both paths go through this before being compared, so "./a//b/../c/" run from "/x" and "/x/a/c"
  // match; the loop keeps a lone "/" intact.
  if (path.empty()) return path;
  std::filesystem::path p(path);
  std::error_code ec;
  if (p.is_relative()) p = std::filesystem::current_path(ec) / p;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The value element after <key>name</key> in a property-list dictionary.
pugi::xml_node dictValue(pugi::xml_node dict, const char* name) {
  for (pugi::xml_node key = dict.child("key"); key; key = key.next_sibling("key")) {
    if (std::strcmp(key.child_value(), name) != 0) continue;
    // Comments or other non-element nodes between the key and its value are skipped; a missing key
    // yields a null node, which isElement rejects.
    pugi::xml_node value = key.next_sibling();
    while (value && value.type() != pugi::node_element) value = value.next_sibling();
    return value;
  }
  return {};
}

bool isElement(pugi::xml_node n, const char* name) { return n && std::strcmp(n.name(), name) == 0; }

// Looks the image up in the tool's list of attached images; false when the list cannot be
// read. attachedAt stays empty when the image is not among them.
bool findAttached(const std::string& plist, const std::string& imagePath, std::string& attachedAt) {
  pugi::xml_document doc;
  if (!doc.load_buffer(plist.data(), plist.size())) return false;
  pugi::xml_node root = doc.child("plist");
  // Accepts the dictionary either inside a plist element or as the document's root element.
  pugi::xml_node dict = root ? root.first_child() : doc.document_element();
  while (dict && dict.type() != pugi::node_element) dict = dict.next_sibling();
  if (!isElement(dict, "dict")) return false;
  pugi::xml_node images = dictValue(dict, "images");
  if (!isElement(images, "array")) return false;
  const std::string wanted = standardPath(imagePath);
  for (pugi::xml_node image : images.children()) {
    if (!isElement(image, "dict")) continue;
    pugi::xml_node path = dictValue(image, "image-path");
    // Only the first image with a matching path is examined: the function returns from inside this
    // loop either way.
    if (!isElement(path, "string") || standardPath(path.child_value()) != wanted) continue;
    pugi::xml_node entities = dictValue(image, "system-entities");
    if (!isElement(entities, "array")) return false;
    for (pugi::xml_node entity : entities.children()) {
      if (!isElement(entity, "dict")) continue;
      pugi::xml_node mount = dictValue(entity, "mount-point");
      if (isElement(mount, "string")) {
        attachedAt = mount.child_value();
        return true;
      }
    }
    // Matched but with no mount point: still true, with attachedAt empty, which mountDMG treats as
    // failure.
    return true;
  }
  return true;
}

}  // namespace

bool DiskImageUtils::mountDMG(const std::string& imagePath, const std::string& mountPoint, std::string& attachedAt,
                              bool /*readOnlyRequest*/, bool& attachedHere, zuvu::Logger* logger) {
  std::string output;
  int status = -1;
  if (runTool({"attach", imagePath, "-noverify", "-noautoopen", "-nobrowse", "-noautofsck", "-readonly", "-quiet",
               "-mountpoint", mountPoint},
              output, status) &&
      status == 0) {
    attachedAt = mountPoint;
    attachedHere = true;
    return true;
  }
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "%s", kMsgMountFailed);
  // Cleared so every failed return below leaves attachedAt empty.
  attachedAt.clear();
  std::string plist;
  if (!runTool({"info", "-plist"}, plist, status) || status != 0) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "%s", kMsgInfoFailed);
    return false;
  }
  std::string found;
  // A parse failure and an image that is not listed both end here.
  if (!findAttached(plist, imagePath, found) || found.empty()) return false;
  attachedAt = found;
  // False tells the caller that this call did not attach the image.
  attachedHere = false;
  return true;
}

bool DiskImageUtils::unmountDMG(const std::string& mountPoint, zuvu::Logger* logger) {
  std::string output;
  int status = -1;
  // Success needs both a run that completed and a zero exit status.
  if (runTool({"detach", mountPoint, "-quiet"}, output, status) && status == 0) return true;
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "%s", kMsgUnmountFailed);
  return false;
}
