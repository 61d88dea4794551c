// The installer workflow ids kept in small files of the console user, which later runs and the
// desktop application read, and the platform name that events carry.
#pragma once

#include <string>

namespace telemetry {

// The file names of the workflow-id kinds 0, 1 and 2.
inline constexpr const char* kWorkflowIdFiles[] = {"temp_bosk_wid", "temp_ins_bosk_wid", "logged_out_guid"};
// The id used when no GUID can be made.
inline constexpr const char* kDefaultWorkflowId = "{WDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";
// A stored id: a GUID in upper case in braces.
inline constexpr size_t kWorkflowIdLength = 38;

// The path of a file in the maker's "ZUVU" folder of the console user, creating the folders
// (mode 0755, owned by that user) when missing; empty when they cannot be resolved.
std::string workflowIdFilePath(const std::string& fileName);

// The first 38 characters of the regular file at `path` (a link at the name or on its way in
// the user's home is refused); false when there is no such file or it is shorter.
bool readWorkflowIdFile(const std::string& path, std::string& id);

// The stored id of the kind (0, 1, 2); a file of fewer than 38 characters, or none, gets a
// new id written. With renew, kind 1 starts over with a new id. Empty for another kind.
std::string getBoskWorkflowId(int kind, bool renew);

// "Mac-x86:64" for a native process, "Mac-ARM-x86:64" for a translated one, else "NA".
std::string getPlatformName();

}  // namespace telemetry
