// The modes of the shared log folders ("Lumora", "Lumora/OLU") and of the log files in them.
// Made in the console user's home as that user, they are that user's, and only the owner may
// write, so no other user can plant marker files (level, "keeplogs", hardware-summary
// replacement) or write into the logs. The installer, the hardware summary and the download
// engine all set them through here.
#pragma once

#include <fstream>
#include <string>

namespace zuvu {

// The family's folder below the user's log folder, and the installer's folder inside it.
constexpr const char* kFamilyLogSubfolder = "/Lumora";
constexpr const char* kInstallerLogSubfolder = "/Lumora/OLU";

constexpr unsigned kLogFolderMode = 0755;
constexpr unsigned kLogFileMode = 0644;

// Sets mode 0755 on the folder, reached as compat::nolinks::openFolder reaches it, acting as the
// layer does there (in the console user's home as that user, so only a folder of the user's own
// changes). No owner is changed: what the layer made there is the user's already. True when the
// mode was set.
bool secureLogFolder(const std::string& path);
// The same for the family's folder and the installer's folder below the user's log folder logs;
// neither is reached through a symbolic link.
void secureInstallerLogFolders(const std::string& logs);

// Opens `stream` (with `mode`) on the log file at `path`, reached as compat::nolinks::openFile
// reaches it with `flags` (a link on the way or at the name, or a second name, fails) and then
// re-opened through its own descriptor, so the stream writes the very file that was checked; the
// stream's descriptor is close-on-exec. With `secured`, the file's mode is first set to 0644
// through that descriptor, as secureLogFolder sets a folder's, and `secured` says whether it was.
bool openLogStream(std::fstream& stream, const std::string& path, int flags, std::ios::openmode mode,
                   bool* secured = nullptr);

}  // namespace zuvu
