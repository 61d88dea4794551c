// The modes of the shared log folders ("Lumora", "Lumora/OLU") and of the log files in them.
// They belong to the console user and only the owner may write, so no other user can plant
// marker files (level, "keeplogs", hardware-summary replacement) or write into the logs. The
// installer, the hardware summary and the download engine all set them through here.
#pragma once

#include <fstream>
#include <string>

namespace zuvu {

// The family's folder below the user's log folder, and the installer's folder inside it.
constexpr const char* kFamilyLogSubfolder = "/Lumora";
constexpr const char* kInstallerLogSubfolder = "/Lumora/OLU";

constexpr unsigned kLogFolderMode = 0755;
constexpr unsigned kLogFileMode = 0644;

// Gives the folder to the console user (when there is one and we may) with mode 0755,
// without following a final symbolic link. True when the mode was set.
bool secureLogFolder(const std::string& path);
// Secures the family's folder and the installer's folder below the user's log folder logs;
// neither is reached through a symbolic link.
void secureInstallerLogFolders(const std::string& logs);
// As secureLogFolder, for a log file, with mode 0644.
bool secureLogFile(const std::string& path);

// Opens `stream` (with `mode`) on the log file at `path`, reached as compat::nolinks::openFile
// reaches it with `flags` (a link on the way or at the name, or a second name, fails) and then
// re-opened through its own descriptor, so the stream writes the very file that was checked.
bool openLogStream(std::fstream& stream, const std::string& path, int flags, std::ios::openmode mode);

}  // namespace zuvu
