// The SDK's ties to files other programs of the family place on the machine or share with it
// (the maker's shared configuration folder, the keychain routing marker, the helper tool, the
// notification files, the installer's workflow id) and small text and file utilities beside them.
// Free functions without state; ZynLUDDataHelper is filled once and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace orvix::zyn {

namespace ZynOSUtils {

// ---- Preference switches ----
bool IsSoftVirtualizationModeForVdiEnabled();
bool IsJumpViaExternalBrowserDisabled();
bool IsUmidLcDisabled();
// The "OverrideFmClientID" preference; empty when unset.
std::string GetOverrideFmClientId();
bool IsFeatureFlagsDisabledByPreference();
// The preference read without failure and equals `expected` exactly.
bool PreferenceEquals(int key, const std::string& expected);

// ---- Shared configuration folder and helper tool ----

// The maker's "OperatingConfigs" folder. 0, or 1 without a maker folder.
int GetSharedConfigFolder(std::string& out);
// "TOOLKIT.CONFIG" in that folder; empty without a maker folder.
std::string GetToolkitConfigPath();
// The "runtimeMode" text of the toolkit configuration; empty when missing or unreadable.
std::string ReadRuntimeMode();
// The keychain routing marker exists as a regular file.
bool IsKeychainRoutedToHelper();
// 0 with the first helper-tool candidate that is a regular file; else non-zero, `out` emptied.
int FindHelperToolPath(std::string& out);

// Replaces the file at `path` with `content`. 0 when every byte was written and the file closed,
// 1 otherwise.
int WriteFile(const std::string& content, const std::string& path);

// ---- Notification files ----

// Appends the sign-in notification file (its folder made when missing); a declared sandboxed
// application gets the group copy inserted first. 0, or 1 when the folder is not available.
int GetSharedNotificationFilePaths(std::vector<std::string>& paths);
// Appends the status notification file. 0/1.
int GetStatusNotificationFilePaths(std::vector<std::string>& paths);
// The feature-flag notification file. 0/1.
int GetFeatureFlagNotificationFilePath(std::string& out);

// ---- Text and file utilities ----

// "?" + query without a query yet, "&" + query after one, the bare query after a final "?";
// an empty URL stays empty.
std::string AppendQueryString(const std::string& url, const std::string& query);
// 0 with the parsed value; 1 with `out` cleared.
int ParseJsonText(const std::string& text, Json::Value& out);
// The locked whole-file read and write; 1 on an exception.
uint32_t ReadFileLocked(const std::string& path, std::string& content);
uint32_t WriteFileLocked(const std::string& path, const std::string& content);
// Replaces every occurrence, never searching inserted text again. An empty `search` changes nothing.
void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);
// A comma-separated list of patterns (used as written, no trimming) of which one matches the
// SDK's version text whole; invalid patterns are logged and skipped.
bool MatchesSdkVersionList(const std::string& patterns);

// 0 with the installer's workflow id; the helper's load status (1 when the file was missing or
// short); 1 while the SDK shuts down or when there is no helper.
int GetInstallerWorkflowId(std::string& id);

}  // namespace ZynOSUtils

// The workflow id the installer leaves for the SDK, loaded once.
class ZynLUDDataHelper {
 public:
  ZynLUDDataHelper();

  const std::string& GetWorkflowId() const { return workflowId_; }
  // 255 before loading, 0 when read, 1 when the file is missing or shorter than the id.
  int GetLoadStatus() const { return loadStatus_; }

 private:
  void LoadZuvuTempId();

  std::string workflowId_;
  int loadStatus_ = 255;
};

}  // namespace orvix::zyn
