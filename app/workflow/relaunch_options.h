// The clean-up options that a relaunched copy of the installer is started with and that its
// entry reads back: the parent to wait for, the volume to detach, the disk image to delete.
#pragma once

namespace relaunch_option {
inline constexpr const char* kParentPid = "parentPID";
inline constexpr const char* kVolumeName = "volumeName";
inline constexpr const char* kDeleteDmgPath = "deleteDmgPath";
}  // namespace relaunch_option
