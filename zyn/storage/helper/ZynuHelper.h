// The SDK's client of its out-of-process helper tool. Each command is an XML request file in the
// process's temporary folder plus a command line; sign-out, proxy credentials and identity changes
// start the tool and leave it running, keychain item reads, writes and deletes wait for its answer.
// It also writes the short notification words that the family's other applications watch for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

namespace orvix::zyn::internal {

// Mode words of the request document.
inline constexpr char kZynuModeProxyCredentials[] = "proxycredentials";
inline constexpr char kZynuModeGetItem[] = "getitemfromstorage";
inline constexpr char kZynuModeSaveItem[] = "savetostorage";
inline constexpr char kZynuModeDeleteItem[] = "deleteitemfromstorage";
inline constexpr char kZynuModeUpdateIdentity[] = "updateidentity";
inline constexpr char kZynuModeNewDeviceToken[] = "newdevicetoken";
inline constexpr char kZynuModeSignOut[] = "signout";

// Notification words of the status-notification file.
inline constexpr char kNotificationNewDeviceToken[] = "NEWDT";
inline constexpr char kNotificationKeyrixActive[] = "KEYRIX_ACTIVE";

// A waiting command's tool is stopped after this many seconds (the environment variable, when it
// holds a positive number, replaces the 60 s).
inline constexpr char kHelperToolTimeoutSetting[] = "ZYN_HELPER_TOOL_TIMEOUT_SECONDS";

// What one request document carries; fields a command does not set stay empty.
struct ZynuHelperRequest {
  explicit ZynuHelperRequest(std::string modeWord) : mode(std::move(modeWord)) {}

  std::string mode;
  std::string proxyUserName;
  std::string proxyPassword;
  std::string userGuid;
  std::string deviceToken;
  std::string deviceId;
  std::string userProfile;
  std::string resourceName;
  std::string key;
  std::string data;
};

// What UpdateIdentity needs of the identity library above this one, which installs it when its
// principal components are first used. Without it no token answer can be fetched.
struct ZynuIdentityServices {
  // A fresh token answer for the device token from the identity service; the identity client's
  // status (0 success).
  std::function<int32_t(const std::string& deviceToken, const std::string& deviceId, std::string& answer)>
      fetchTokenAnswer;
  // The local sign-out clean-up of the user's cached data.
  std::function<void()> clearCachedUserData;
};
// Replaces the services (empty members: none). Returns the previous ones.
ZynuIdentityServices SetZynuIdentityServices(ZynuIdentityServices services);

// The identity client's statuses after which the user's cached data goes: access denied, account
// disabled, password changed.
inline constexpr int32_t kIdentityAccessDenied = 3;
inline constexpr int32_t kIdentityAccountDisabled = 31;
inline constexpr int32_t kIdentityPasswordChanged = 34;

// "NEWDT" follows a new device token's launch after this pause, so the tool has stored it first.
inline constexpr std::chrono::nanoseconds kNewDeviceTokenNotificationDelay = std::chrono::seconds(5);

class ZynuHelper : public std::enable_shared_from_this<ZynuHelper> {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  // Statuses of the client itself (the storage commands otherwise answer the tool's own).
  static constexpr uint16_t kStarted = 0;
  static constexpr int kNoToolStatus = 4;       // storage commands: the tool did not run or answer
  static constexpr uint16_t kInvalidParam = 5;
  static constexpr uint16_t kFetchAccessTokenFailed = 214;  // "Error Fetching Access Token"
  static constexpr uint16_t kGenericFailure = 503;
  static constexpr uint16_t kNoToolPath = 505;

  // The process-wide client, made for `callerName` on the first call; later names are ignored.
  static std::shared_ptr<ZynuHelper> GetInstance(const std::string& callerName);
  // Drops the process-wide client (tasks still running keep theirs). Returns 0.
  static int ResetInstance();

  bool SetHelperToolPath(const std::string& path);
  // The tool's path, searched for while none is known; empty when it cannot be found.
  std::string GetHelperToolPath();
  const std::string& GetCallerName() const { return callerName_; }

  // Commands that start the tool and do not wait: 0, 5, 503 or 505.
  uint16_t SignOut(const std::string& userId);
  uint16_t SetProxyCredentials(const std::string& userName, const std::string& password);
  // Writes "KEYRIX_ACTIVE" on a thread of its own; returns 0 at once.
  uint16_t TriggerUpdateKeyrixStatus();
  // Hands a new or changed identity to the tool: "newdevicetoken" (then "NEWDT" into the status
  // file after a pause, even when the launch failed) or "updateidentity". An empty `tokenAnswer` is
  // first fetched from the identity service. Records the device token and id in the in-memory
  // state. 0 when started; 5 for an empty device token or id (nothing changed); 214 when no token
  // answer could be fetched (`tokenAnswer` emptied, no tool; access denied, a disabled account or a
  // changed password also clear the user's cached data); 503 for an empty answer, no request file
  // or a tool that did not start; 505 without a tool path.
  uint16_t UpdateIdentity(const std::string& deviceToken, const std::string& deviceId, bool newDeviceToken,
                          std::string& tokenAnswer);

  // Commands that wait for the tool: its status, or 4 when it did not run or answer.
  int GetItemFromStorage(const std::string& resourceName, const std::string& key, std::string& value,
                         Pairs* pairs = nullptr);
  int SaveToStorage(const std::string& resourceName, const std::string& key, const std::string& data);
  int DeleteItemFromStorage(const std::string& resourceName, const std::string& key);

  // Runs the tool with the command word and (when `sendFile`) the request file. 0 when it was
  // started (and, when `wait`, has ended), 5 without a command or a needed request file, 505 without
  // a tool path, 503 when it could not be started or was stopped for running too long.
  uint16_t RunHelperTool(const std::string& command, const std::string& requestPath, int& status,
                         std::string& output, Pairs* pairs, bool wait, bool sendFile);
  uint16_t LaunchHelperTool(const std::string& command, const std::string& requestPath, bool sendFile);

  // Writes every notification still in its pause at once and returns when all of them have
  // ended; the SDK's shutdown calls it, so that a run that ends loses none.
  static void FinishNotifications();

  // Writes `word` as the whole content of the status-notification file under its file lock.
  bool WriteNotificationFile(const std::string& word);

  // Builds, prints and writes the request document; its path, or "" for an unknown mode or a file
  // that could not be written.
  std::string BuildRequestDocument(const ZynuHelperRequest& request);
  static void AddTextElement(tinyxml2::XMLDocument& document, tinyxml2::XMLElement* parent, const char* name,
                             const std::string& text);
  // Writes `document` to a new file of its own, readable by the user only; its path, or "".
  std::string WriteRequestFile(const std::string& document);

  ZynuHelper(const ZynuHelper&) = delete;
  ZynuHelper& operator=(const ZynuHelper&) = delete;

 private:
  explicit ZynuHelper(std::string callerName);

  // Builds the request and starts the tool with it, not waiting; `beforeLaunch` runs once the
  // request file exists.
  uint16_t LaunchWithRequest(const ZynuHelperRequest& request, const char* command,
                             const std::function<void()>& beforeLaunch = nullptr);
  // Writes `word` into the status-notification file on a thread of its own after `delay` on the
  // injectable clock (cut short by FinishNotifications); the task holds the client, so a reset
  // meanwhile cannot pull it away.
  void NotifyLater(const char* word, std::chrono::nanoseconds delay);
  // Builds the request, runs the tool with it and waits; the tool's status.
  int RunWaiting(const ZynuHelperRequest& request, const char* command, std::string& output, Pairs* pairs);

  const std::string logName_ = "ZynuCommands";
  std::mutex pathMutex_;  // guards helperToolPath_ only; never held while the tool runs
  std::string helperToolPath_;
  const std::string callerName_;
};

}  // namespace orvix::zyn::internal
