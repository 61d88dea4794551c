// The mounted volumes as the installer sees them, and the disk-image table of the disk-image
// tool. On Linux a volume is the system root or a visible folder in the root's Volumes
// folder; a folder that the disk-image tool unpacked there counts as removable (disk-image
// volumes are), a separate Linux mount point there does not.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app {

struct MountedVolume {
  std::string path;
  std::optional<bool> removable;  // empty when it cannot be read
};

// The mounted volumes in the system's order, hidden ones skipped.
std::vector<MountedVolume> listMountedVolumes();
// Makes listMountedVolumes answer through lister; an empty function restores the default.
void setVolumeListerForTesting(std::function<std::vector<MountedVolume>()> lister);

// True when the file trees at a and b hold the same contents (names, file bytes, link targets).
bool contentsEqualAtPaths(const std::string& a, const std::string& b);

// Runs the disk-image tool's "info -plist" and finds the image whose first system entity with
// mount point or device entry equal to volumePath decides: true with its non-empty image path.
bool findImageForVolume(const std::string& volumePath, std::string& imagePath);

}  // namespace app
