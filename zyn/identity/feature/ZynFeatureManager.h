// The SDK's feature flags: the one process-wide holder of the flags the feature-flag service
// delivers (the last answer as a document, kept in an encrypted file shared by every application
// of the family), the flag map built from it, and a snapshot of that map taken at start. It runs
// at most one fetch from the service and any number of reloads from the file. The rest of the SDK
// asks through the free query functions (FeatureFlagValues.h reaches this manager once
// InstallFeatureFlagSeams ran).
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zyn/platform/encoding/Encodings.h"

namespace orvix::zyn {
namespace internal {

// Results of the fetch task (only logged), beside the fetch's own codes below.
enum FeatureFetchTaskResult : int {
  kFeatureFetchDisabled = 4,     // flags switched off by the machine preference
  kFeatureFetchReloaded = 15,    // flags still fresh: reloaded from the file instead
  kFeatureFetchException = 16,   // an exception ended the task
};

// Results of one exchange with the feature-flag service.
enum FeatureFetchResult : int {
  kFeatureFetchSuccess = 0,        // 200 parsed and stored
  kFeatureFetchNetworkError = 102, // transport failure, or a status other than 200, 304 and 401
  kFeatureFetchUnauthorised = 104, // 401
  kFeatureFetchNotBuilt = 107,     // no request could be built
  kFeatureFetchNotModified = 111,  // 304: the stored flags were renewed
  kFeatureFetchParseError = 236,   // a 200 answer the parser refused
};

// Statuses of the flag file's load and write (storage statuses).
enum FlagFileStatus : int {
  kFlagFileSuccess = 0,
  kFlagFileNoPath = 3,           // the SDK folder cannot be had
  kFlagFileNothingToWrite = 5,   // the document is not a non-empty object
  kFlagFileMissing = 8,
  kFlagFileException = 10,
  kFlagFileEncryptFailed = 12,
  kFlagFileDecryptFailed = 13,
  kFlagFileUnusable = 20,        // the plain text is no usable flags document
};

class ZynFeatureManager {
 public:
  // Longest flags text that is parsed (5 MiB).
  static constexpr size_t kMaxFlagsTextSize = 0x500000;

  // Reads the flag file into the maps unless the preference switches flags off, then freezes the
  // start-up snapshot (empty for the whole life when there was nothing to read).
  ZynFeatureManager();
  // Stops the tasks and waits for them.
  ~ZynFeatureManager();
  ZynFeatureManager(const ZynFeatureManager&) = delete;
  ZynFeatureManager& operator=(const ZynFeatureManager&) = delete;

  // ---- Queries (each one lookup under the flag-map lock) ----
  bool HasFlag(const std::string& name, bool fromStartupSnapshot);
  // The value text; empty when absent.
  std::string GetFlagValue(const std::string& name, bool fromStartupSnapshot);
  // The value is exactly "true".
  bool IsFlagEnabled(const std::string& name, bool fromStartupSnapshot);
  // Copies the current flags into the snapshot; only the constructor calls it.
  void SnapshotStartupFlags();
  bool IsEnabled() const { return enabled_.load(); }

  // ---- Tasks ----
  // Starts the task "FetchFeatureFlags" unless one was ever started or the tasks are stopped.
  void FetchFlagsAsync(bool force);
  // The fetch task's body: 4 when disabled; the fetch's result when forced or stale; 15 after a
  // reload when fresh; 16 after an exception.
  int FetchFlags(bool force);
  // ttl (seconds) * 1000 + creationTimestamp - now > 0, computed without overflow. Throws the
  // JSON library's error for members that are no integers.
  bool AreFlagsFresh();
  // Starts a task "UpdateFeatureFlags" that reloads the file; waits for the previous reload first.
  // Starts even after StopTasks.
  void UpdateFeatureFlagsFromFsAsync();
  // Reloads the file and rebuilds; false when disabled or nothing was loaded.
  bool UpdateFlagsFromFs();
  // No fetch starts afterwards; waits for the fetch and the latest reload.
  void StopTasks();

  // ---- Document and flag file ----
  // Replaces the document with the parsed text. A text of 0 or more than 5 MiB bytes is refused
  // unparsed and a text that does not parse leaves the document as it was (false); a text that
  // is no non-empty object sets the document to {} (false).
  bool ParseFlagsText(const std::string& text);
  // Applies the document's clients to the current flags; false when the document is not a
  // non-empty object or an exception escaped.
  bool RebuildFlagMap();
  void ApplyClientFlags(const Json::Value& client, const std::string& clientName);
  void ApplyReleases(const Json::Value& releases, const std::string& clientName);
  void ApplyReleaseFeatures(const Json::Value& features, const std::string& releaseName,
                            const std::string& clientName);
  void ApplyReleaseMeta(const Json::Value& meta, const std::string& releaseName, const std::string& clientName);
  // The base client (or the "OverrideFmClientID" preference), "Zyn_1_40", "Zyn_<application id>".
  static std::vector<std::string> GetFeatureClientNames();
  // Reads, decrypts and parses the flag file (FlagFileStatus); reports failures other than 8.
  int LoadLocalFlags();
  // Stamps, encrypts and writes the document, then announces it (FlagFileStatus).
  int WriteFlagsFile();
  // "<SDK log folder>/ZynFeatureConfigStage" in environment 2, else ".../ZynFeatureConfig". 0, or
  // non-zero without the folder.
  static int GetFlagsFilePath(std::string& path);
  static bool IsFlagsTextSizeValid(const std::string& text);
  void SetCreationTimestamp(uint64_t milliseconds);
  void StoreEtag(const std::string& tag);
  // "" when the document is not a non-empty object or holds no tag.
  std::string GetStoredEtag();
  // Writes "FEATURE_FETCH" into the feature-flag notification file.
  static void NotifyFeatureFetch();
  // A copy of the document, for tests and diagnostics.
  Json::Value GetDocument();

  // ---- Fetch ----
  // One exchange with the service (FeatureFetchResult).
  int FetchFlagsFromServer();
  // The cached access token of the stored principal's device token; empty when there is none.
  void GetAccessTokenForFetch(std::string& token);
  NameValueList BuildRequestHeaders(const std::string& token);
  NameValueList BuildQueryParameters();
  std::string BuildFeatureFlagUrl();
  // Built by the first call and kept.
  const std::vector<std::string>& GetQueryClientIds();

 private:
  void SetCurrentFlag(const std::string& name, const std::string& value);

  Json::Value document_;
  std::mutex documentMutex_;
  std::vector<std::string> queryClientIds_;
  bool queryClientIdsBuilt_ = false;
  std::unordered_map<std::string, std::string> currentFlags_;
  std::unordered_map<std::string, std::string> startupFlags_;
  std::mutex flagMapMutex_;
  std::mutex taskMutex_;
  std::atomic<bool> stopping_{false};
  std::future<void> fetchFuture_;
  // Shared, so that StopTasks can wait on a copy while a reload swaps in its successor.
  std::shared_future<void> updateFuture_;
  std::atomic<bool> enabled_{true};
};

}  // namespace internal

// ---- The SDK-wide queries of this library (the flag value queries are in FeatureFlagValues.h) ----

// "0.0" without a manager; otherwise the current "FeatureFlagsVersion" ("" when absent).
std::string GetFeatureFlagsVersion();
// Keeps the application id that names the application client when no SDK configuration is
// loaded, and connects the platform's flag queries and reloads to the manager.
void SetFeatureFlagAppId(const std::string& appId);
std::string GetFeatureFlagAppId();
// Stops the manager's tasks (the manager is made first when there is none).
void StopFeatureFlagTasks();
// The SDK configuration's environment, else the environment setting's, else 5.
int GetFeatureFlagsEnvironment();
// Storage telemetry for a flag-file failure (801 save, 802 load); nothing for statuses 0 and 8.
void ReportFlagFileEvent(int eventCode, int status, int64_t osError, const std::string& errorText);
// The platform's flag queries and the notification watcher's reload reach the manager from now on.
void InstallFeatureFlagSeams();
// "MAC_X86_64".
std::string GetOsPlatformTag();

// The stored principal's device token as the fetch reads it: 0 with the token, or the principal
// store's non-zero status when none is stored. The principal layer installs it (empty: none, so
// fetches go without a token). Returns the previous one.
using StoredDeviceTokenReader = std::function<int32_t(std::string& deviceToken)>;
StoredDeviceTokenReader SetStoredDeviceTokenReader(StoredDeviceTokenReader reader);

}  // namespace orvix::zyn
