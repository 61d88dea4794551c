// The file store as a whole: its one instance, its switches, its folder and the side files kept
// beside the item files.
#include <json/json.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "compat/platform/paths.h"
#include "zyn/platform/config/FileStoreKey.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/services/FeatureFlagValues.h"
#include "zyn/storage/common/DataStorageDataValidator.h"
#include "zyn/storage/filestore/DataStorageFs.h"

namespace orvix::zyn {
namespace {

constexpr char kModule[] = "DataStorageFs";

// Files of the store folder and beside it.
constexpr char kCapabilityFile[] = ".CAPABILITY";
// Each name in this group is also listed in IsStoreOwnFile, so ItemFilePath refuses an item with
// one of these names and DeleteMatchingItemFiles skips them. A new side file has to be added to
// that list as well.
constexpr char kServerFlagsFile[] = ".FS_FLAGS_SERVER.CONFIG";
constexpr char kLocalFlagsFile[] = "FS_FLAGS_LOCAL_V2.CONFIG";
constexpr char kGroupLocalFlagsFile[] = "FS_FLAGS_LOCAL.CONFIG";
constexpr char kGroupLocalMarkerFile[] = ".GcLocalConfigTempMarkerFile";
constexpr char kSyncLocksFolder[] = ".FsSyncLocks";
constexpr char kLegacyFallbackMarker[] = "LEGACY_FALLBACK";
constexpr char kConfigItemName[] = "Config";

// The feature flag and its configuration keys.
constexpr char kFeatureFlagName[] = "MacFsFeatureConfig";
// Used when the feature flag has no value of its own. Both override lists are empty, so
// MatchesVersion is false for each and this default switches nothing off.
constexpr char kDefaultFlagValue[] = R"({"MAC_FS_OVERRIDE":"","MAC_FS_OVERRIDE_GC_LOCAL_CONFIG":"",})";
constexpr char kOverrideKey[] = "MAC_FS_OVERRIDE";
// Read only from the local flags file. A matching version turns keychain use off, unless an
// override already switched the file store off.
constexpr char kFullEnableKey[] = "MAC_FS_FULL_ENABLE";
// Read only when the folder is being set and the application is not sandboxed. It holds an object
// with "domain" and "path" members.
constexpr char kLocationKey[] = "MAC_FS_LOCATION";
constexpr char kGroupLocalOverrideKey[] = "MAC_FS_OVERRIDE_GC_LOCAL_CONFIG";
constexpr char kDomainKey[] = "domain";
constexpr char kPathKey[] = "path";
constexpr char kSystemDomain[] = "system";
constexpr char kUserDomain[] = "user";

// A capability file holding this number means file store only.
constexpr int kFileStoreOnlyCapability = 2;

// These messages stay hidden until a log call reveals them. Those with a printf format get their
// values from the arguments after the format.
constexpr auto kLegacyFallbackFound = HideString("File store switched off by the legacy fallback marker");
constexpr auto kFirstSwitch = HideString("File store enabled after construction: %d");
constexpr auto kChangeRefused = HideString("File store switch locked off; change to %d refused");
constexpr auto kFileStoreSwitch = HideString("File store enabled: %d");
constexpr auto kKeychainSwitch = HideString("Keychain also used: %d");
constexpr auto kParsing = HideString("Parsing file store configuration: %s");
constexpr auto kParseFailed = HideString("File store configuration does not parse: %s");
constexpr auto kParseThrew = HideString("File store configuration parse failed: %s");
constexpr auto kNotText = HideString("File store configuration member %s is not a text");
constexpr auto kCapabilityStatus = HideString("Capability file read, status %u");
constexpr auto kFlagFilesStatus = HideString("Flag files read, status %u");
constexpr auto kServerFlagsStatus = HideString("Server flags written, status %u");
constexpr auto kGroupFlagsStatus = HideString("Group container flags written, status %u");
constexpr auto kServerFlagsLockedOff = HideString("Server flags ignored: file store locked off");
constexpr auto kLookupFailed = HideString("Store folder lookup failed, code %lld: %s");
constexpr auto kLocationRefused = HideString("Store folder from the flag refused: not absolute or holds '..'");
constexpr auto kNoSyncLockFolder = HideString("No store folder: sync lock refused for %s");
constexpr auto kLoadFailed = HideString("File store configuration load failed: %s");
constexpr auto kBadItemName = HideString("Item name %s is no item file name of the store: refused");

// The path is taken by value, so the caller's string is left unchanged. AppendPathComponent adds
// the name to the copy, which is returned.
std::string Joined(std::string path, const std::string& name) {
  FileHandlingUtilsWithLocking::AppendPathComponent(path, name);
  return path;
}

// A member read as text: missing gives the empty default; a member without a text form
// (an array or an object) gives false and contributes nothing.
bool ReadTextMember(const Json::Value& object, const char* name, std::string& out) {
  // Clearing first means that a missing, null or refused member leaves an empty string rather than
  // an earlier value.
  out.clear();
  // A non-object is treated like a missing member. find takes begin and end pointers, which is why
  // the length of the name is measured.
  const Json::Value* member = object.isObject() ? object.find(name, name + std::char_traits<char>::length(name))
                                                : nullptr;
  if (member == nullptr || member->isNull()) return true;
  // Strings, numbers, booleans and null pass this check, so a number such as 5 is read as the text
  // "5".
  if (!member->isConvertibleTo(Json::stringValue)) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kNotText).c_str(), name);
    return false;
  }
  out = member->asString();
  return true;
}

// An override list of the flag or of server settings: each "x" stands for an escaped dot.
std::string ReadOverrideList(const Json::Value& object, const char* name) {
  std::string list;
  // The result is ignored. A member without a text form leaves the list empty, and an empty list
  // matches no version.
  ReadTextMember(object, name, list);
  // For example, "13x0" becomes "13\.0": a regular expression in which the dot is literal.
  ZynOSUtils::ReplaceAll(list, "x", "\\.");
  return list;
}

// An empty list never matches, so an absent or empty override changes nothing. Otherwise
// MatchesSdkVersionList compares the list with the SDK version.
bool MatchesVersion(const std::string& list) { return !list.empty() && ZynOSUtils::MatchesSdkVersionList(list); }

// A store folder chosen by the server's flags decides where secrets go: only an absolute path
// with no ".." component is taken.
bool IsAcceptableStoreFolder(const std::string& path) {
  // An empty or relative path is refused. For example, "/Library/Store" passes, "Store" fails, and
  // "/a/../b" fails once getline yields the ".." part.
  if (path.empty() || path.front() != '/') return false;
  std::istringstream parts(path);
  std::string part;
  // A leading or doubled slash yields empty parts, which pass. Only a part that is exactly ".." is
  // refused, so "..." and "a..b" are allowed.
  while (std::getline(parts, part, '/')) {
    if (part == "..") return false;
  }
  return true;
}

// Builds {"MAC_FS_OVERRIDE": value}. Both the server flags file and the group local flags file use
// this form, so ApplyFlagFiles finds the list under the same key in each.
std::string JsonWithOverride(const std::string& value) {
  Json::Value document(Json::objectValue);
  document[kOverrideKey] = value;
  return WriteJsonText(document);
}

}  // namespace

// The first caller constructs the instance while holding the mutex, and later callers get the same
// pointer. The mutex is not recursive, so nothing on the constructor's path may call GetInstance
// again.
DataStorageFs* DataStorageFs::GetInstance() {
  static std::mutex creation;
  static std::unique_ptr<DataStorageFs> owner;
  std::lock_guard<std::mutex> lock(creation);
  if (!owner) owner = std::make_unique<DataStorageFs>();
  return owner.get();
}

// The marker check comes before LoadConfiguration. That way lockedOff_ is already set when the
// feature flag or flag files try to change the switch, and every such change is refused.
DataStorageFs::DataStorageFs() : storeKey_(GetFileStoreKey()) {
  if (IsLegacyFallbackMarkerPresent()) {
    fileStoreEnabled_ = false;
    lockedOff_ = true;
    ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kLegacyFallbackFound).c_str());
  }
  // Logs the switch as it stands before any configuration is read.
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kFirstSwitch).c_str(), fileStoreEnabled_.load() ? 1 : 0);
  LoadConfiguration(true);
}

// An administrator places the marker in the machine-wide SDK folder; the working directory of
// whichever application loads the SDK is no place to look.
bool DataStorageFs::IsLegacyFallbackMarkerPresent() const {
  std::string maker;
  // A failed or empty lookup of the maker folder counts as no marker, so the store stays
  // switchable.
  if (OSUtils::GetMakerAppSupportFolder(maker) != 0 || maker.empty()) return false;
  return FileHandlingUtilsWithLocking::FileExists(Joined(Joined(maker, kSdkFolderName), kLegacyFallbackMarker));
}

// With setFolder false, the feature flag is checked only for its override, and neither location
// nor group container settings are applied. An exception is logged and the state reached so far is
// kept.
void DataStorageFs::LoadConfiguration(bool setFolder) {
  try {
    ReadFeatureFlagConfig(setFolder);
    // Once the store is off, the capability and flag files are not read, and the keychain switch
    // keeps its value.
    if (!IsFileStoreEnabled()) return;
    // A folder already set by ApplyLocation wins. The app group container only fills an empty
    // folder. If its lookup fails, folder_ stays empty and each StoreFilePath call returns false.
    if (setFolder && GetStorageFolder().empty()) {
      std::string folder;
      if (SetFsStorageFolderLocation(folder) == 0) {
        // folder_ is read by other threads through GetStorageFolder, so every write to it takes
        // folderMutex_.
        std::lock_guard<std::mutex> lock(folderMutex_);
        folder_ = folder;
      }
    }
    ReadCapabilityFile();
    ReadFlagFiles();
  } catch (const std::exception& error) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kLoadFailed).c_str(), error.what());
  }
}

void DataStorageFs::ReadFeatureFlagConfig(bool setFolder) {
  std::string flag;
  GetFeatureFlagValue(kFeatureFlagName, kDefaultFlagValue, flag, kCurrentFlags);
  Json::Value config;
  // A flag that does not parse, or is not an object, leaves every switch and the folder as they
  // were.
  if (!ParseConfigJson(flag, config) || !config.isObject()) return;
  // The feature flag can only switch the store off; nothing here switches it on.
  if (MatchesVersion(ReadOverrideList(config, kOverrideKey))) SetFileStoreEnabled(false);
  if (!setFolder) return;
  // Sandboxed applications skip the location setting but still get the group container override.
  if (!ZynLibFactory::GetInstance()->IsSandboxedApp()) ApplyLocation(config);
  ApplyGroupContainerOverride(config);
}

void DataStorageFs::ApplyLocation(const Json::Value& config) {
  // sizeof counts the terminating NUL, hence the minus one.
  const Json::Value* location = config.find(kLocationKey, kLocationKey + sizeof(kLocationKey) - 1);
  if (location == nullptr || !location->isObject()) return;
  std::string domain;
  std::string path;
  // A non-text domain or path gives up. A missing one reads as empty: an empty domain matches
  // neither branch, and an empty system path fails IsAcceptableStoreFolder.
  if (!ReadTextMember(*location, kDomainKey, domain) || !ReadTextMember(*location, kPathKey, path)) return;
  std::string chosen;
  if (domain == kSystemDomain) {
    if (!IsAcceptableStoreFolder(path)) {
      ZynLog(kModule, kLogError, nullptr, "%s", RevealHiddenString(kLocationRefused).c_str());
      return;
    }
    // The path is checked as the flag gives it, before compat::paths::machine turns it into the
    // folder used.
    chosen = compat::paths::machine(path);
  } else if (domain == kUserDomain) {
    std::string home;
    OSUtils::GetHomeFolder(home);
    // For example, home "/Users/a" with path "/Store" gives "/Users/a/Store", while path "Store"
    // gives "/Users/aStore". The joined result is what gets checked.
    chosen = home + path;  // glued as it stands
    if (!IsAcceptableStoreFolder(chosen)) {
      ZynLog(kModule, kLogError, nullptr, "%s", RevealHiddenString(kLocationRefused).c_str());
      return;
    }
  } else {
    // Any other domain leaves folder_ unchanged.
    return;
  }
  std::lock_guard<std::mutex> lock(folderMutex_);
  folder_ = chosen;
}

void DataStorageFs::ApplyGroupContainerOverride(const Json::Value& config) {
  // An empty override writes nothing and leaves the marker as it is.
  const std::string value = ReadOverrideList(config, kGroupLocalOverrideKey);
  if (value.empty()) return;
  std::string marker;
  // The marker holds the last value written to the group flags. If the value matches, the write is
  // skipped. Without a store folder there is no marker, so the flags are written on every load.
  const bool haveFolder = StoreFilePath(kGroupLocalMarkerFile, marker);
  if (haveFolder) {
    std::string written;
    int64_t errorNumber = 0;
    if (FileHandlingUtilsWithLocking::ReadFileWithLock(marker, written, errorNumber) == kStorageSuccess &&
        written == value) {
      return;  // already written
    }
  }
  // The marker is written only after the flags are written successfully, so a failed write is
  // tried again on the next load.
  if (WriteGroupLocalFlags(JsonWithOverride(value)) == kStorageSuccess && haveFolder) {
    int64_t errorNumber = 0;
    FileHandlingUtilsWithLocking::WriteFileWithLock(marker, value, errorNumber);
  }
}

// The whole text is logged at debug level before parsing. Both a parse refusal and a thrown
// exception give false.
bool DataStorageFs::ParseConfigJson(const std::string& text, Json::Value& root) {
  ZynLog(kModule, kLogDebug, nullptr, RevealHiddenString(kParsing).c_str(), text.c_str());
  try {
    if (ParseJsonText(text, root)) return true;
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kParseFailed).c_str(), "not JSON");
  } catch (const std::exception& error) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kParseThrew).c_str(), error.what());
  }
  return false;
}

void DataStorageFs::SetFileStoreEnabled(bool enabled) {
  // lockedOff_ is set only by the constructor, when it finds the legacy marker. After that, a
  // request to enable is refused just as a request to disable is.
  if (lockedOff_) {
    ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kChangeRefused).c_str(), enabled ? 1 : 0);
    return;
  }
  fileStoreEnabled_ = enabled;
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kFileStoreSwitch).c_str(), enabled ? 1 : 0);
}

void DataStorageFs::SetKeychainAlsoUsed(bool used) {
  // There is no lock-off check here, so the keychain switch changes even when the store is locked
  // off.
  keychainAlsoUsed_ = used;
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kKeychainSwitch).c_str(), used ? 1 : 0);
}

void DataStorageFs::ReadCapabilityFile() {
  std::string path;
  std::string text;
  int64_t errorNumber = 0;
  // Starting from Refused means that without a store folder neither branch below runs, the
  // keychain switch keeps its value, and the refusal is still reported.
  SecureStorageStatus status = kStorageRefused;
  if (StoreFilePath(kCapabilityFile, path)) {
    status = FileHandlingUtilsWithLocking::ReadFileWithLock(path, text, errorNumber);
  }
  // With no capability file, the keychain is used as well.
  if (status == kStorageNotFound) {
    SetKeychainAlsoUsed(true);
  } else if (status == kStorageSuccess) {
    std::istringstream in(text);
    int capability = 0;
    in >> capability;
    // ">>" reads a leading integer. "2" or "2x" gives false, so the store alone is used. "3" or
    // "abc" gives true. Any other read status leaves the switch unchanged.
    SetKeychainAlsoUsed(in.fail() || in.bad() || capability != kFileStoreOnlyCapability);
  }
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kCapabilityStatus).c_str(), status);
  // ReportItemStatus drops success and not-found, so only other failures reach the report under
  // the item name "Config".
  ReportConfigStatus(status, kOperationRead, errorNumber,
                     (path.empty() ? kCapabilityFile : path) + "|" + GetContainerStatusText());
}

SecureStorageStatus DataStorageFs::ReadFlagFiles() {
  std::string localPath;
  std::string candidate;
  // A local flags file in the store folder is preferred to one in the machine-wide SDK folder.
  // Only a file that exists is taken.
  if (StoreFilePath(kLocalFlagsFile, candidate) && FileHandlingUtilsWithLocking::FileExists(candidate)) {
    localPath = candidate;
  } else if (std::string maker; OSUtils::GetMakerAppSupportFolder(maker) == 0 && !maker.empty()) {
    candidate = Joined(Joined(maker, kSdkFolderName), kLocalFlagsFile);
    if (FileHandlingUtilsWithLocking::FileExists(candidate)) localPath = candidate;
  }
  SecureStorageStatus status = kStorageSuccess;
  // One error number serves both reads, so a failed server read replaces the code of a failed
  // local read.
  int64_t errorNumber = 0;
  std::string localText;
  // With no local file, localText stays empty and the status stays success.
  if (!localPath.empty()) {
    const SecureStorageStatus read = FileHandlingUtilsWithLocking::ReadFileWithLock(localPath, localText, errorNumber);
    if (read != kStorageSuccess) {
      status = read;
      localText.clear();
    }
  }
  std::string serverPath;
  std::string serverText;
  // Without a store folder the status is Refused, but a local file already read is still applied
  // below.
  if (!StoreFilePath(kServerFlagsFile, serverPath)) {
    status = kStorageRefused;
  } else if (FileHandlingUtilsWithLocking::FileExists(serverPath)) {
    const SecureStorageStatus read =
        FileHandlingUtilsWithLocking::ReadFileWithLock(serverPath, serverText, errorNumber);
    if (read != kStorageSuccess) {
      status = read;
      serverText.clear();
    }
  }
  // Applied even after a failed read. The failed text was cleared, so it counts as absent.
  ApplyFlagFiles(localText, serverText);
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kFlagFilesStatus).c_str(), status);
  ReportConfigStatus(status, kOperationRead, errorNumber,
                     (serverPath.empty() ? kServerFlagsFile : serverPath) + "|" + GetContainerStatusText());
  // Holds the last failure found, or success.
  return status;
}

// The flag files' lists are regular expressions as written: no "x" stands for a dot here.
void DataStorageFs::ApplyFlagFiles(const std::string& localText, const std::string& serverText) {
  std::string localOverride;
  std::string localFullEnable;
  std::string serverOverride;
  Json::Value local;
  // Empty or unparsable text contributes empty lists, which match nothing.
  if (!localText.empty() && ParseConfigJson(localText, local) && local.isObject()) {
    ReadTextMember(local, kOverrideKey, localOverride);
    ReadTextMember(local, kFullEnableKey, localFullEnable);
  }
  Json::Value server;
  if (!serverText.empty() && ParseConfigJson(serverText, server) && server.isObject()) {
    ReadTextMember(server, kOverrideKey, serverOverride);
  }
  // An override takes precedence over full enable, which is not even checked once the store is
  // off. ReadFlagFiles runs after ReadCapabilityFile, so a matching full enable overrides the
  // capability file's choice.
  if (MatchesVersion(localOverride) || MatchesVersion(serverOverride)) {
    SetFileStoreEnabled(false);
  } else if (MatchesVersion(localFullEnable)) {
    SetKeychainAlsoUsed(false);
  }
}

void DataStorageFs::WriteServerFlags(const std::string& text) {
  // While locked off, server settings are not even stored.
  if (lockedOff_) {
    ZynLog(kModule, kLogDebug, nullptr, "%s", RevealHiddenString(kServerFlagsLockedOff).c_str());
    return;
  }
  // An empty text or "null" in any letter case is ignored.
  if (text.empty() || EqualsIgnoreCase(text, "null")) return;
  Json::Value settings;
  // The key must be present. A present null reads as an empty list and is written, which replaces
  // an earlier override; a non-text member is refused.
  if (!ParseConfigJson(text, settings) || !settings.isObject() || !settings.isMember(kOverrideKey)) return;
  std::string value;
  if (!ReadTextMember(settings, kOverrideKey, value)) return;
  // The "x" conversion happens before writing, so the file holds the finished regular expression.
  // That is why ApplyFlagFiles reads it as written.
  ZynOSUtils::ReplaceAll(value, "x", "\\.");
  WriteServerFlagsFile(JsonWithOverride(value));
}

SecureStorageStatus DataStorageFs::WriteServerFlagsFile(const std::string& text) {
  std::string path;
  int64_t errorNumber = 0;
  SecureStorageStatus status = kStorageRefused;
  // Without a store folder, Refused is reported and nothing is written.
  if (StoreFilePath(kServerFlagsFile, path)) {
    status = FileHandlingUtilsWithLocking::WriteFileWithLock(path, text, errorNumber);
  }
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kServerFlagsStatus).c_str(), status);
  ReportConfigStatus(status, kOperationWrite, errorNumber,
                     (path.empty() ? kServerFlagsFile : path) + "|" + GetContainerStatusText());
  return status;
}

// Without a container the file would land in the working directory under its bare name: refused.
SecureStorageStatus DataStorageFs::WriteGroupLocalFlags(const std::string& text) {
  std::string container;
  std::string path;
  int64_t errorNumber = 0;
  SecureStorageStatus status = kStorageRefused;
  // The container comes from the app group lookup, not from folder_. The file therefore goes there
  // even when ApplyLocation chose another folder, and the lookup also updates folderStatus_.
  if (SetFsStorageFolderLocation(container) == 0 && !container.empty()) {
    path = Joined(container, kGroupLocalFlagsFile);
    status = FileHandlingUtilsWithLocking::WriteFileWithLock(path, text, errorNumber);
  }
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kGroupFlagsStatus).c_str(), status);
  ReportConfigStatus(status, kOperationWrite, errorNumber,
                     (path.empty() ? kGroupLocalFlagsFile : path) + "|" + GetContainerStatusText());
  return status;
}

void DataStorageFs::ReportConfigStatus(SecureStorageStatus status, int32_t operation, int64_t errorNumber,
                                       const std::string& description) {
  // Every configuration status is reported under the item name "Config".
  ReportItemStatus(kConfigItemName, status, operation, errorNumber, description);
}

int DataStorageFs::SetFsStorageFolderLocation(std::string& folder) {
  int64_t errorCode = 0;
  std::string errorText;
  const int result = OSUtils::GetAppGroupStorageFolder(folder, errorCode, errorText);
  // folderStatus_ is the GcAccessStatus value in GetContainerStatusText.
  folderStatus_ = result == 0 ? kFolderFound : kFolderLookupFailed;
  if (result != 0) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kLookupFailed).c_str(), static_cast<long long>(errorCode),
           errorText.c_str());
    ReportStoreFailure(kStorageOtherFailure, errorCode,
                       "Failed in SetFsStorageFolderLocation|desc:" + errorText + "|" + GetContainerStatusText());
  }
  return result;
}

std::string DataStorageFs::GetStorageFolder() const {
  std::lock_guard<std::mutex> lock(folderMutex_);
  return folder_;
}

// With no folder, path is emptied and false is returned. Callers turn this into a Refused status.
bool DataStorageFs::StoreFilePath(const std::string& name, std::string& path) const {
  const std::string folder = GetStorageFolder();
  path = folder.empty() ? std::string() : Joined(folder, name);
  return !folder.empty();
}

// Compares whole bare names only, so "x/.CAPABILITY" is not matched here.
bool DataStorageFs::IsStoreOwnFile(const std::string& name) {
  for (const char* own : {kCapabilityFile, kServerFlagsFile, kLocalFlagsFile, kGroupLocalFlagsFile,
                          kGroupLocalMarkerFile, kSyncLocksFolder, kLegacyFallbackMarker}) {
    if (name == own) return true;
  }
  return false;
}

SecureStorageStatus DataStorageFs::ItemFilePath(const std::string& name, std::string& path) const {
  path.clear();
  // Names come from any caller and from the keychain: an item file stays a plain file of the
  // store folder and never takes the place of the store's own files.
  if (!IsPlainFileName(name) || IsStoreOwnFile(name)) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kBadItemName).c_str(), name.c_str());
    return kStorageInvalidArgument;
  }
  // An acceptable name with no store folder gives Refused.
  return StoreFilePath(name, path) ? kStorageSuccess : kStorageRefused;
}

std::string DataStorageFs::GetItemPath(const std::string& folder, const std::string& fileName,
                                       const std::string& /*key*/) {
  // The key is not used, and unlike ItemFilePath this does no name checks.
  return Joined(folder, fileName);
}

std::string DataStorageFs::GetSyncLockPath(const std::string& name) {
  std::string locks;
  if (!StoreFilePath(kSyncLocksFolder, locks)) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kNoSyncLockFolder).c_str(), name.c_str());
    return std::string();
  }
  // The lock folder is created on every call, and the result of the creation is not checked.
  FileHandlingUtilsWithLocking::CreateDirectories(locks);
  return Joined(locks, name);
}

bool DataStorageFs::HasGroupContainerEntitlement() {
  std::lock_guard<std::mutex> lock(entitlementMutex_);
  // The entitlement is looked up once per instance under the lock. A failed lookup counts as no
  // entitlement and is not retried.
  if (!entitlementChecked_) {
    groupEntitlement_ = false;
    if (OSUtils::HasApplicationGroup(kApplicationGroupId, groupEntitlement_) != 0) groupEntitlement_ = false;
    entitlementChecked_ = true;
  }
  return groupEntitlement_;
}

std::string DataStorageFs::GetContainerStatusText() {
  // For example, "GcEnt:1|GcAccessStatus:" followed by the current folderStatus_ value. It is
  // appended to the report descriptions.
  return "GcEnt:" + std::to_string(HasGroupContainerEntitlement() ? 1 : 0) +
         "|GcAccessStatus:" + std::to_string(folderStatus_.load());
}

}  // namespace orvix::zyn
