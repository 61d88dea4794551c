/*
 * Implements the ZynOSUtils functions and ZynLUDDataHelper. Shared configuration and helper-tool
 * paths are built on the maker's Application Support folder from OSUtils. Notification paths are
 * built on the user's maker folder, which UserMakerFolder creates when it is missing. Reads go
 * through FileHandlingUtilsWithLocking, capped at kSmallFileLimit. Several entry points catch
 * every exception and turn it into 1 or an empty text. The workflow id is read once, when
 * ZynLUDDataHelper is constructed, and GetInstallerWorkflowId reaches that helper through the
 * factory.
 */
#include "zyn/platform/os/ZynOSUtils.h"

#include <json/value.h>

#include <algorithm>
// GCC 12 reports a false -Wmaybe-uninitialized inside <regex>'s std::function members at -O1.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "compat/platform/paths.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn {
namespace {

// Module name passed to every ZynLog call in this file.
constexpr char kModule[] = "ZynOSUtils";

constexpr char kSharedConfigFolderName[] = "OperatingConfigs";
constexpr char kToolkitConfigFile[] = "TOOLKIT.CONFIG";
constexpr char kKeychainRoutingMarker[] = "KeychainRouteToZYNU.CONFIG";
constexpr char kRuntimeModeMember[] = "runtimeMode";
constexpr char kWorkflowIdFile[] = "Library/Application Support/Orvix/ZUVU/temp_bosk_wid";
// The id is the first 38 bytes of the file: extra bytes are dropped, and fewer bytes count as no
// id.
constexpr size_t kWorkflowIdLength = 38;

constexpr auto kSandboxMismatch = HideString("Declared sandbox setting %d differs from the entitlement %d");
constexpr auto kBadVersionPattern = HideString("Version pattern is not a valid expression: %s");

// The maker's folder in the user's Application Support folder, existing or made.
int UserMakerFolder(std::string& folder) {
  std::string appSupport;
  // Unlike the maker folder below, this folder gets a "/" added before kMakerFolderName.
  if (OSUtils::GetUserAppSupportFolder(appSupport) != 0) return 1;
  folder = appSupport + "/" + kMakerFolderName;
  if (!FileHandlingUtilsWithLocking::DirectoryExists(folder) && !FileHandlingUtilsWithLocking::CreateDirectories(folder)) {
    return 1;
  }
  return 0;
}

}  // namespace

namespace ZynOSUtils {

bool IsSoftVirtualizationModeForVdiEnabled() {
  return OSUtils::IsSdkConfigPreferenceSet(OSUtils::kPrefEnableSoftVirtualizationModeForVDI);
}

bool IsJumpViaExternalBrowserDisabled() { return OSUtils::IsSdkConfigPreferenceSet(OSUtils::kPrefDisableJmpViaExtBrw); }

bool IsUmidLcDisabled() { return OSUtils::IsSdkConfigPreferenceSet(OSUtils::kPrefDisableUMIDLC); }

std::string GetOverrideFmClientId() {
  std::string value;
  OSUtils::ReadSdkConfigPreference(OSUtils::kPrefOverrideFmClientID, value);
  return value;
}

bool IsFeatureFlagsDisabledByPreference() { return PreferenceEquals(OSUtils::kPrefDisableFeatureFlags, "1"); }

bool PreferenceEquals(int key, const std::string& expected) {
  std::string value;
  return OSUtils::ReadSdkConfigPreference(key, value) == 0 && value == expected;
}

int GetSharedConfigFolder(std::string& out) {
  std::string maker;
  if (OSUtils::GetMakerAppSupportFolder(maker) != 0) return 1;
  // The name is appended with no "/" between, just as FindHelperToolPath's candidates are built
  // from the same maker folder.
  out = maker + kSharedConfigFolderName;
  return 0;
}

std::string GetToolkitConfigPath() {
  std::string folder;
  if (GetSharedConfigFolder(folder) != 0) return "";
  return folder + "/" + kToolkitConfigFile;
}

std::string ReadRuntimeMode() {
  try {
    std::string text;
    if (!FileHandlingUtilsWithLocking::ReadFileContents(GetToolkitConfigPath(), text, kSmallFileLimit)) return "";
    // Everything from the first 0xFF byte on is dropped; std::min turns a missing byte (npos) into
    // "keep all". For example, "{...}\xff junk" parses only the braces.
    text.erase(std::min(text.find('\xff'), text.size()));
    Json::Value json;
    if (text.empty() || !::orvix::zyn::ParseJsonText(text, json) || !json.isObject()) return "";
    // A member that asString cannot turn into text throws, and the catch below turns that into an
    // empty result.
    return json.get(kRuntimeModeMember, "").asString();
  } catch (...) {
    return "";
  }
}

bool IsKeychainRoutedToHelper() {
  std::string folder;
  if (GetSharedConfigFolder(folder) != 0) return false;
  return FileHandlingUtilsWithLocking::FileExists(folder + "/" + kKeychainRoutingMarker);
}

int FindHelperToolPath(std::string& out) {
  std::string maker;
  const int status = OSUtils::GetMakerAppSupportFolder(maker);
  if (status != 0) {
    out.clear();
    return status;
  }
  // The candidates are tried in this order, and the first one that is not missing wins even if the
  // second also exists.
  for (const std::string& candidate :
       {maker + "Didiz Ivoredi Redira/Vemm/" + kHelperToolRelativePath, maker + "ZUVU/Nexlo/Q9/" + kHelperToolRelativePath}) {
    if (!OSUtils::IsFileMissing(candidate)) {
      out = candidate;
      return 0;
    }
  }
  out.clear();
  return 1;
}

int WriteFile(const std::string& content, const std::string& path) {
  // A write or close that fails is a failure too: the caller must not run the helper tool on a
  // cut request.
  return FileHandlingUtilsWithLocking::WriteStringToFile(path, content) ? 0 : 1;
}

int GetSharedNotificationFilePaths(std::vector<std::string>& paths) {
  std::string folder;
  if (UserMakerFolder(folder) != 0) return 1;
  paths.push_back(folder + "/" + kLicenseNotificationFile);
  // Sandboxing is taken from the factory's declaration. The entitlement check below only logs a
  // mismatch and never changes which paths are returned.
  const bool declared = ZynLibFactory::GetInstance()->IsSandboxedApp();
  bool entitled = false;
  if (OSUtils::IsAppSandboxed(entitled) == 0 && entitled != declared) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kSandboxMismatch).c_str(), declared ? 1 : 0,
           entitled ? 1 : 0);
  }
  std::string groupCopy;
  // The group copy goes to the front, ahead of the sign-in file appended above and of anything the
  // caller already had in `paths`.
  if (declared && OSUtils::GetAppGroupNotificationFilePath(groupCopy) == 0) paths.insert(paths.begin(), groupCopy);
  return 0;
}

int GetStatusNotificationFilePaths(std::vector<std::string>& paths) {
  std::string folder;
  if (UserMakerFolder(folder) != 0) return 1;
  paths.push_back(folder + "/" + kStatusNotificationFile);
  return 0;
}

int GetFeatureFlagNotificationFilePath(std::string& out) {
  std::string folder;
  if (UserMakerFolder(folder) != 0) return 1;
  out = folder + "/" + kFeatureFlagNotificationFile;
  return 0;
}

std::string AppendQueryString(const std::string& url, const std::string& query) {
  if (url.empty()) return "";
  const size_t mark = url.find('?');
  if (mark == std::string::npos) return url + "?" + query;
  // For example, "a?" with "x=1" gives "a?x=1", while "a?b=2" gives "a?b=2&x=1".
  if (mark + 1 == url.size()) return url + query;
  return url + "&" + query;
}

int ParseJsonText(const std::string& text, Json::Value& out) {
  try {
    Json::Value parsed;
    if (::orvix::zyn::ParseJsonText(text, parsed)) {
      out = std::move(parsed);
      return 0;
    }
  } catch (...) {
  }
  // On failure `out` is reset to a null value, so a partial parse never leaks to the caller.
  out = Json::Value();
  return 1;
}

uint32_t ReadFileLocked(const std::string& path, std::string& content) {
  try {
    int64_t errorNumber = 0;
    return FileHandlingUtilsWithLocking::ReadFileWithLock(path, content, errorNumber);
  } catch (...) {
    return 1;
  }
}

uint32_t WriteFileLocked(const std::string& path, const std::string& content) {
  try {
    int64_t errorNumber = 0;
    return FileHandlingUtilsWithLocking::WriteFileWithLock(path, content, errorNumber);
  } catch (...) {
    return 1;
  }
}

void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement) {
  if (search.empty()) return;
  // The search resumes after the inserted text, so it always ends. Replacing "a" with "aa" in
  // "aa": a match at 0 gives "aaa", the search from 2 gives "aaaa", and the search from 4 finds
  // nothing.
  for (size_t at = text.find(search); at != std::string::npos; at = text.find(search, at + replacement.size())) {
    text.replace(at, search.size(), replacement);
  }
}

bool MatchesSdkVersionList(const std::string& patterns) {
  if (patterns.empty()) return false;
  for (const std::string& item : SplitByRegex(patterns, kComma)) {
    try {
      // regex_match must cover the whole version text, and each pattern is compiled again on every
      // call.
      if (std::regex_match(kSdkVersion, std::regex(item, std::regex::ECMAScript))) return true;
    } catch (const std::regex_error&) {
      ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kBadVersionPattern).c_str(), item.c_str());
    }
  }
  return false;
}

int GetInstallerWorkflowId(std::string& id) {
  try {
    // The shutdown state is checked before the factory instance is touched at all.
    if (ZynLibFactory::GetSdkState() == kShutdownState) return 1;
    auto helper = ZynLibFactory::GetInstance()->GetLUDDataHelper();
    if (!helper) return 1;
    id = helper->GetWorkflowId();
    // `id` is assigned even when loading failed, and then it stays empty; callers must check the
    // status.
    return helper->GetLoadStatus();
  } catch (...) {
    return 1;
  }
}

}  // namespace ZynOSUtils

// LoadZuvuTempId always sets 0 or 1, so the initial 255 is never seen after construction.
ZynLUDDataHelper::ZynLUDDataHelper() { LoadZuvuTempId(); }

void ZynLUDDataHelper::LoadZuvuTempId() {
  // The id file's path is taken relative to the home folder.
  const std::string path = compat::paths::home(kWorkflowIdFile);
  std::string content;
  // The user's file, read by a process that may be root: a link, a FIFO or an endless file there
  // counts as no id.
  if (FileHandlingUtilsWithLocking::ReadFileContents(path, content, kSmallFileLimit) &&
      content.size() >= kWorkflowIdLength) {
    workflowId_ = content.substr(0, kWorkflowIdLength);
    loadStatus_ = 0;
    return;
  }
  loadStatus_ = 1;
}

}  // namespace orvix::zyn
