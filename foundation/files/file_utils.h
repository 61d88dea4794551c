// Static operations on paths, folders and files: standard folders by FolderType, folder
// creation with inherited ownership, special-path and link checks, safe delete and copy,
// listing, and bundle look-ups. Machine and user folders resolve through compat::paths.
// Every folder made, file written or replaced, rename and removal goes through
// compat::nolinks (compat/platform/no_links.h): below a user's home no link on the way is
// followed and what root makes there is that user's; root reads there only a regular file of
// its own at the name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zuvu {
class Logger;
}

// A standard folder, by number. 1, 4 to 8, 12, 15 and values outside
// 0 to 47 are not supported.
using FolderType = int32_t;

// The numbers of the folder table that have a use in the system, named.
namespace folder_type {
constexpr FolderType kApplications = 0;              // L(applications)
constexpr FolderType kLocalApplicationSupport = 2;   // L(application support)
constexpr FolderType kHome = 9;                      // effective user's home, as the console user
constexpr FolderType kConsoleUserHome = 10;          // console user's home by name; else type 9
constexpr FolderType kUserDocuments = 11;
constexpr FolderType kUserApplicationSupport = 13;
constexpr FolderType kUsersShared = 14;
constexpr FolderType kUtilities = 16;
constexpr FolderType kLaunchAgents = 17;             // L(application support) + "/../LaunchAgents/"
constexpr FolderType kTmp = 18;                      // "/tmp" (the system root's when one is set)
constexpr FolderType kRunningProgram = 19;           // main bundle, or the executable when not in one
constexpr FolderType kRunningProgramParent = 20;
constexpr FolderType kOrvixLocal = 21;               // L(application support) + "/Orvix"
constexpr FolderType kOrvixUser = 24;                // U(application support) + "/Orvix"
constexpr FolderType kOrvixShared = 25;
constexpr FolderType kZuvuLocal = 26;
constexpr FolderType kZuvuUser = 27;
constexpr FolderType kZuvuShared = 28;
constexpr FolderType kVeskManagerApp = 29;
constexpr FolderType kNexloLocal = 30;
constexpr FolderType kNexloUser = 31;
constexpr FolderType kVeskRefs = 32;
constexpr FolderType kOdcRefs = 33;
constexpr FolderType kDidizIvorediRedira = 35;
constexpr FolderType kDazuzUdurodApp = 37;
constexpr FolderType kLocalPreferences = 39;
constexpr FolderType kUserPreferences = 40;
constexpr FolderType kUserLogs = 41;                 // home (type 9) + "/Library/Logs", created 0700
constexpr FolderType kLocalLibrary = 42;
constexpr FolderType kUserLibrary = 43;
constexpr FolderType kUserDesktop = 44;
constexpr FolderType kUserDownloads = 45;
constexpr FolderType kXelt = 46;
}  // namespace folder_type

// The most a root process reads whole of a file in a user's home through FileUtils::readFile:
// what it reads there (the notice preference, the hardware marker) is kilobytes.
constexpr size_t kMaxUserFileRead = 4 * 1024 * 1024;

// The domains of a system-folder lookup (bit mask, as the platform's search-path domains).
enum SearchPathDomainMask : unsigned {
  kUserDomainMask = 1,   // below the home root
  kLocalDomainMask = 2,  // below the system root
};

// The standard folder kinds a system-folder lookup knows.
enum class SystemDirectory {
  Applications,        // "Applications" (local only)
  ApplicationSupport,  // "Library/Application Support"
  Library,             // "Library"
  Users,               // "Users" (local only)
  Documents,           // "Documents" (user only)
  Desktop,             // "Desktop" (user only)
  Downloads,           // "Downloads" (user only)
};

// Result of FileUtils::checkPathLinks.
enum PathLinkResult : int {
  kPathNoLink = 0,        // no link found
  kPathIsSymlink = 1,     // the path itself is a symbolic link
  kParentIsSymlink = 2,   // a parent folder on the walk is a symbolic link
  kPathHasHardLinks = 3,  // the path has more than one hard link
};

class FileUtils {
 public:
  FileUtils() = delete;

  // ---- Standard folders ----

  // Resolves a FolderType into path; false for unsupported types and
  // for types whose lookup the table says can fail, and, in a root process, for every type
  // whose lookup failed (the bare suffix would lie at the machine's real root), whatever the root
  // seam says.
  static bool getFolderPath(FolderType type, std::string& path);
  // The path getFolderPath gives for a type of its table of standard folders (types 0 to 47),
  // with nothing made: for a look that only reads what may be there. False for other types.
  static bool findTableFolderPath(FolderType type, std::string& path);
  // True when this program runs from a private copy root's helper tool checked and started
  // under the name its requester asked for: the running program's folders (types 19 and 20)
  // are then the requester's, and so is every bundle resource read there. A root process
  // reads each of them only through the root-only rule (app::usableAsRoot), one by one.
  static bool bundleIsRequesters();
  // Resolves the type and creates the folder when missing (with inherited ownership when
  // setOwnership is set; types 24 and 27 get mode 0755 and the console user as owner). False,
  // with nothing made, when the lookup fails or a link or non-folder stands on the way below
  // a user's home.
  static bool createStandardFolder(FolderType type, std::string& path, bool setOwnership);
  // Type 9: the home folder of the effective user, looked up as the console user.
  static bool getHomeDirectory(std::string& path);
  // One lookup of a system folder in one domain (kUserDomainMask or kLocalDomainMask; when
  // both bits are set the user domain wins), creating it when missing. False when the
  // kind does not exist in that domain or the folder cannot be made.
  static bool getSystemDirectory(unsigned domainMask, SystemDirectory directory, std::string& path);

  // ---- Path text ----

  // Appends component with exactly one "/" between; its leading "/" are dropped. False
  // (and path unchanged) when either is empty.
  static bool appendPathComponent(std::string& path, const std::string& component);
  // Replaces path by its parent as dirname(3) gives it; false for an empty path.
  static bool stripLastPathComponent(std::string& path);
  // name = text after the last "/"; unchanged when path holds no "/". Always true.
  static bool getLastPathComponent(const std::string& path, std::string& name);
  // path without everything from its last "." (when any), then extension as given.
  static std::string replaceExtension(const std::string& path, const std::string& extension);

  // ---- Queries ----

  // True when a file or folder exists at path (a dangling link counts as missing).
  static bool fileExists(const std::string& path);
  // Returns existence; isDirectory is always written (true only for an existing folder).
  static bool fileExistsAtPath(const std::string& path, bool& isDirectory);
  // Whether the volume holding path supports case-sensitive names; true when answered.
  static bool isVolumeCaseSensitive(const std::string& path, bool& caseSensitive);
  // The permission bits as decimal text (0755 -> "493"); false for an empty path or when
  // the item's attributes cannot be read.
  static bool getPosixPermissions(const std::string& path, std::string& text);
  // size = 0, then the item's size; false when its attributes cannot be read.
  static bool getFileSize(const std::string& path, int64_t& size);

  // ---- Volumes and safety ----

  // The mount point of the volume holding path (a missing path asks for its parents);
  // false for an empty or relative path.
  static bool getMountPoint(const std::string& path, std::string& mountPoint);
  // True when path equals, byte for byte, the mount point of its volume.
  static bool isVolumeRoot(const std::string& path);
  // True for a volume root or an entry of the system path list (byte-for-byte); logs why.
  static bool isSpecialPath(const std::string& path, zuvu::Logger* logger = nullptr);
  // True when path itself is a symbolic link.
  static bool isSymlink(const std::string& path);
  // A PathLinkResult value.
  static int checkPathLinks(const std::string& path, bool checkParents, bool checkHardLinks);

  // ---- Folders ----

  // Forwards to createDirectoryRecursive(path, logger, setPermissions).
  static bool createDirectory(const std::string& path, bool setPermissions, zuvu::Logger* logger = nullptr);
  // Creates the folder and its missing parents; with setPermissions the new folders get the
  // nearest existing ancestor's owner and group and mode 0775, set through their descriptors.
  static bool createDirectoryRecursive(const std::string& path, zuvu::Logger* logger = nullptr,
                                       bool setPermissions = false);
  // The path itself when it exists, else the nearest existing ancestor ("" when none).
  static std::string findExistingParentDirectory(const std::string& path);
  // rename(2) through both folders' descriptors (compat::nolinks::rename); logs the failure.
  static bool renameDirectory(const std::string& from, const std::string& to, zuvu::Logger* logger = nullptr);
  // Removes a file or folder (see removePath); refuses special paths with skipSpecialPaths
  // and non-empty folders without recursive.
  static bool deleteDirectory(const std::string& path, bool recursive, zuvu::Logger* logger = nullptr,
                              bool logSuccess = false, bool skipSpecialPaths = true);
  // The deletion behind deleteDirectory.
  static bool removePath(const std::string& path, bool recursive, zuvu::Logger* logger, bool logSuccess,
                         bool skipSpecialPaths);

  // ---- Files ----

  // True when nothing exists at path or remove(3) succeeds.
  static bool deleteFile(const std::string& path);
  // Copies a file or folder tree, creating the destination's parent folder; with
  // replaceExisting an existing destination file is deleted first.
  static bool copyFile(const std::string& source, const std::string& destination, bool replaceExisting,
                       zuvu::Logger* logger = nullptr);
  // Copies a folder by running the ditto tool ("--noqtn", source, destination); true when
  // it exits with 0. False when the tool is missing or source is not an existing folder.
  static bool dittoCopy(const std::string& source, const std::string& destination);
  // Reads the whole file as UTF-8 text; bytes that are not UTF-8 are read again with the
  // encoding detected (UTF-16 with a byte-order mark, else Windows-1252) and converted.
  // False when nothing exists at path or it cannot be read, and (EFBIG) when a root process
  // finds more than kMaxUserFileRead bytes in a user's home.
  static bool readFile(const std::string& path, std::string& text);

  // ---- Listing ----

  // Appends full paths of the folder's entries (depth first). Without recursive only the
  // files directly inside are listed. False when a folder could not be listed or held more
  // entries than a listing reads (compat/platform/folder_names.h); list is not cleared.
  static bool listDirectory(const std::string& folder, std::vector<std::string>& list, bool recursive);
  // As listDirectory, keeping entries whose relative path ends with "." + extension
  // (case-sensitive); with recursive, matching folders are kept too. False as listDirectory.
  static bool listFilesWithExtension(const std::string& folder, const std::string& extension,
                                     std::vector<std::string>& list, bool recursive);

  // ---- Bundles ----

  // The path of the installed application with this CFBundleIdentifier, found in the
  // root's Applications folder and its direct sub-folders; Trash paths do not count.
  static bool getAppPathForBundleIdentifier(const std::string& bundleIdentifier, std::string& path);
  // bundlePath + "/Contents/MacOS/" + CFBundleExecutable when that file exists.
  static bool getBundleExecutablePath(const std::string& bundlePath, std::string& path);
  // CFBundleShortVersionString of bundlePath + "/Contents/Info.plist".
  static bool getBundleShortVersion(const std::string& bundlePath, std::string& version);
  // Any string value of the bundle's Info.plist dictionary by key.
  static bool getBundleInfoValue(const std::string& bundlePath, const std::string& key, std::string& value);
};

// Writes content to path atomically with compat::nolinks::replaceFile (the one whole-file
// writer): a link at the path is replaced by a regular file, and below a user's home a link on
// the way fails the write. Unless skipLinkCheck, a path with a linked parent anywhere is refused
// too. logger is not used.
bool CreateFileWithContentAtPath(const std::string& path, const std::string& content,
                                 zuvu::Logger* logger = nullptr, bool skipLinkCheck = false);
