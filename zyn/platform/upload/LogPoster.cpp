/*
 * Uploads the app's log copies from a background thread on two schedules and keeps the number of
 * SDK log copies bounded. Start runs RunRecurringLogPosting through ThreadWrapper. That loop reads
 * thresholds and intervals from the app's log control file, then waits on logPostingWakeUp_
 * between deadlines, holding logPostingMutex_ except while blocked. Each post prunes surplus
 * copies, measures the app's copies, gets a token through the services object and sends each copy,
 * renaming accepted ones so later posts skip them. Stop marks the stopping state, wakes the loop
 * and waits for the thread; the destructor calls it.
 */
#include "zyn/platform/upload/LogPoster.h"

#include <json/value.h>

#include <sys/stat.h>

#include <algorithm>

#include "compat/platform/clock.h"
#include "compat/platform/no_links.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/env/OrvixEndpointConfig.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/http/HttpRequestMac.h"
#include "zyn/platform/logging/LogControl.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/threads/ClockWait.h"
#include "zyn/platform/threads/ThreadWrapper.h"

namespace orvix::zyn {
namespace {

constexpr char kModule[] = "ZynController";
constexpr char kTaskName[] = "RecurringLogPosting";
constexpr char kRenamedEnding[] = "-x.log";

constexpr auto kSettingsUnreadable = HideString("Log upload settings not read: %s");
constexpr auto kMaxSizeClamped = HideString("Log upload maximum size limited to %llu KB");
constexpr auto kIntervalClamped = HideString("Log upload interval raised to %llu ms");
constexpr auto kPostStopped = HideString("Log post ended early, the SDK is stopping");
constexpr auto kPruning = HideString("Deleting %zu surplus log copies");
constexpr auto kSizeUnknown = HideString("Size of a log copy not readable: %s");
constexpr auto kNotAFile = HideString("Log copy that is not a regular file left alone: %s");
constexpr auto kTooLarge = HideString("Log copy larger than %lld bytes deleted: %s");
constexpr auto kNotRead = HideString("Log copy not read: %s: %s");
constexpr auto kNoConnectorToken = HideString("No connector token for the log upload: %d");
constexpr auto kNoAccessToken = HideString("No access token for the log upload: %d");
constexpr auto kRefused = HideString("Log upload refused, credentials not accepted");
constexpr auto kTooLargeForService = HideString("Log copy too large for the service, not offered again");
constexpr auto kUploadFailed = HideString("Log upload failed with HTTP status %d");

// A copy may be this large, or this large with the boost preference.
constexpr int64_t kBoostedFileLimit = 10240000;
constexpr uint64_t kBoostedCopyLimit = 100;
// What both call sites of a post pass.
constexpr uint64_t kPerFileLimitKb = 2000;
constexpr uint64_t kCopyLimit = 30;
// The first frequent post after start.
constexpr std::chrono::seconds kFirstPostOnSessionStart(5);
constexpr std::chrono::seconds kFirstPostOtherwise(300);
// Seconds a single upload may take.
constexpr int32_t kUploadTimeout = 60;

// The folders that hold copies: the SDK log folder, then the user log folder, each when it can be had.
std::vector<std::string> LogFolders() {
  std::vector<std::string> folders;
  std::string folder;
  if (OSUtils::GetSdkLogFolder(folder) == 0) folders.push_back(folder);
  folder.clear();
  if (OSUtils::GetUserLogsFolder(folder) == 0) folders.push_back(folder);
  return folders;
}

std::vector<std::string> ListSorted(const std::vector<std::string>& patterns) {
  std::vector<std::string> paths;
  for (const std::string& folder : LogFolders()) FileHandlingUtilsWithLocking::ListDirectory(folder, patterns, paths);
  // Sorts ascending by the part of each file name from its first blank on, across both folders;
  // pruning deletes from the front of this list.
  std::stable_sort(paths.begin(), paths.end(), &LogPoster::CompareLogFiles);
  return paths;
}

std::string FileNameOf(const std::string& path) {
  std::string name;
  FileHandlingUtilsWithLocking::GetBaseName(path, name);
  return name;
}

}  // namespace

LogPoster::LogPoster(std::shared_ptr<LogUploadServices> services)
    : services_(services ? std::move(services) : std::make_shared<PlainLogUploadServices>()) {}

// The thread works on `this`, so it must end before the members are destroyed.
LogPoster::~LogPoster() { Stop(); }

void LogPoster::Start() {
  task_ = ThreadWrapper::RunAsync([this] { RunRecurringLogPosting(); }, kTaskName);
}

void LogPoster::Stop() {
  // The stopping state is set before the mutex is taken: the loop holds the mutex while posting,
  // and PostLogFiles checks Stopping() between files, so the post ends early and frees the lock.
  runState_.store(kRunStateStopping);
  {
    std::lock_guard<std::mutex> lock(logPostingMutex_);
    frequentDeadline_ = compat::steadyNow();
  }
  logPostingWakeUp_.notify_all();
  // Without a started thread the future is invalid and nothing is awaited; a second Stop, as from
  // the destructor after an explicit one, finds the thread finished and returns.
  if (task_.valid()) task_.wait();
}

void LogPoster::ReadUploadSettings() {
  const SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig();
  std::string folder;
  // No settings are read while stopping, without an app config or app id, or when the SDK log
  // folder is unknown; the atomics then keep what they held.
  if (Stopping() || config == nullptr || config->GetAppId().empty() || OSUtils::GetSdkLogFolder(folder) != 0) return;
  try {
    internal::LogControl control;
    std::string text;
    FileHandlingUtilsWithLocking::ReadFileContents(
        folder + "/" + kLogFilePrefix + config->GetAppId() + kLogControlFileSuffix, text, kSmallFileLimit);
    // Drops everything from the first 0xFF byte on; with none, find gives npos, min turns it into
    // the size, and nothing is erased.
    text.erase(std::min(text.find('\xff'), text.size()));
    Json::Value json;
    // Text that does not parse skips this test; only JSON that parses but does not convert ends
    // the read here.
    if (ZynOSUtils::ParseJsonText(text, json) == 0 && !control.FromJsonQuiet(json)) {
      ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kSettingsUnreadable).c_str(), "conversion");
      return;
    }
    minUploadSize_.exchange(control.GetMinFileUploadSize());
    maxUploadSize_.exchange(control.GetMaxFileUploadSize());
    uploadInterval_.exchange(control.GetUploadInterval());
    uploadOnSessionStart_.exchange(control.GetUploadOnSessionStart());
    // A maximum above the control's ceiling is lowered to it, and an interval under its floor is
    // raised to it, each with a log line.
    if (maxUploadSize_.load() > control.maxFileUploadSizeCeiling) {
      maxUploadSize_.exchange(control.maxFileUploadSizeCeiling);
      ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kMaxSizeClamped).c_str(),
             static_cast<unsigned long long>(control.maxFileUploadSizeCeiling));
    }
    if (uploadInterval_.load() < control.uploadIntervalFloor) {
      uploadInterval_.exchange(control.uploadIntervalFloor);
      ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kIntervalClamped).c_str(),
             static_cast<unsigned long long>(control.uploadIntervalFloor));
    }
  } catch (const std::exception& error) {
    // Any std::exception from reading or converting is logged; fields already exchanged keep their
    // new values.
    ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kSettingsUnreadable).c_str(), error.what());
  }
}

void LogPoster::RunRecurringLogPosting() {
  // The settings are read outside the mutex, once per run of the loop.
  ReadUploadSettings();
  const auto start = compat::steadyNow();
  std::unique_lock<std::mutex> lock(logPostingMutex_);
  // Both deadlines count from one clock reading: the first frequent post comes 5 s after start
  // when session-start uploads are on, else after 300 s; the periodic post comes after
  // uploadInterval_ ms, for example 600000 ms for ten minutes.
  frequentDeadline_ = start + (uploadOnSessionStart_.load() ? kFirstPostOnSessionStart : kFirstPostOtherwise);
  periodicDeadline_ = start + std::chrono::milliseconds(uploadInterval_.load());
  if (Stopping()) return;
  for (;;) {
    const auto now = compat::steadyNow();
    // The periodic post sends once the copies together reach minUploadSize_ KB, the frequent post
    // at maxUploadSize_ KB; each deadline is reset from `now` before posting, so time spent
    // posting counts toward the next interval.
    if (now >= periodicDeadline_) {
      periodicDeadline_ = now + std::chrono::milliseconds(uploadInterval_.load());
      if (!PostLogFiles(minUploadSize_.load(), kPerFileLimitKb, kCopyLimit)) {
        ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kPostStopped).c_str());
      }
    }
    if (now >= frequentDeadline_) {
      frequentDeadline_ = now + std::chrono::milliseconds(frequentInterval_.load());
      if (!PostLogFiles(maxUploadSize_.load(), kPerFileLimitKb, kCopyLimit)) {
        ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kPostStopped).c_str());
      }
    }
    // Sleeps until the earlier deadline; a notify from Stop ends the wait at once through the
    // Stopping() test, and a test clock is followed through WaitUntilWithClock.
    const auto next = std::min(frequentDeadline_, periodicDeadline_);
    if (next > now) {
      WaitUntilWithClock(logPostingWakeUp_, lock, next, [this] { return Stopping(); });
    }
    // Also catches a stop that came during a post when no wait was needed.
    if (Stopping()) return;
  }
}

bool LogPoster::PostLogFiles(uint64_t thresholdKb, uint64_t perFileLimitKb, uint64_t copyLimit) {
  // For example, 2000 KB gives 2048000 bytes per copy; the boost preference raises this to
  // 10240000 bytes and the copy limit to 100.
  int64_t fileLimit = static_cast<int64_t>(perFileLimitKb * 1024);
  if (OSUtils::IsSdkConfigPreferenceSet(OSUtils::kPrefLoggingBoostFileLimits)) {
    copyLimit = kBoostedCopyLimit;
    fileLimit = kBoostedFileLimit;
  }
  // A stop before any work gives true; false comes only from a stop that cuts a prune or a send
  // short.
  if (Stopping()) return true;

  const std::vector<std::string> copies = CollectSdkLogFiles();
  // Copies past the limit are deleted from the front of the sorted list: 33 copies with a limit of
  // 30 delete the first 3.
  if (copies.size() > copyLimit) {
    const size_t surplus = copies.size() - copyLimit;
    ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kPruning).c_str(), surplus);
    for (size_t i = 0; i < surplus; ++i) {
      if (Stopping()) return false;
      FileHandlingUtilsWithLocking::RemoveFile(copies[i]);
    }
  }

  const std::vector<std::string> files = CollectAppLogFiles();
  if (files.empty()) return true;
  std::vector<int64_t> uploadSizes;
  uint64_t total = 0;
  for (const std::string& path : files) {
    if (Stopping()) return false;
    int64_t size = 0;
    struct stat info {};
    if (compat::nolinks::status(path, info, false) && !S_ISREG(info.st_mode)) {
      // A link or anything else the reader refuses is left alone: not counted, sent or renamed.
      ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kNotAFile).c_str(), FileNameOf(path).c_str());
      size = 0;
    } else if (!FileHandlingUtilsWithLocking::GetFileSize(path, size)) {
      ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kSizeUnknown).c_str(), FileNameOf(path).c_str());
      size = 0;
    } else if (size > fileLimit) {
      ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kTooLarge).c_str(), static_cast<long long>(fileLimit),
             FileNameOf(path).c_str());
      FileHandlingUtilsWithLocking::RemoveFile(path);
      size = 0;
    } else if (IsRenamedLogFile(path)) {
      size = 0;
    }
    // uploadSizes stays index-aligned with files; a zero marks a copy that the send loop below
    // skips.
    uploadSizes.push_back(size);
    total += static_cast<uint64_t>(size);
  }
  // For example, a threshold of 100 KB needs at least 102400 bytes across the copies that count.
  if (total < thresholdKb * 1024) return true;

  std::string token;
  const std::error_code connector = services_->GetConnectorStatus(token);
  // When the connector gives no token, an access token is fetched with KeyrixAccessToken and taken
  // from its JSON answer; if neither works, the post ends with true and nothing is sent.
  if (connector) {
    token.clear();
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kNoConnectorToken).c_str(), connector.value());
    std::string answer;
    const std::error_code fetched = services_->KeyrixAccessToken(true, answer);
    if (!fetched && !answer.empty()) {
      token = GetAccessTokenFromJson(answer);
    } else {
      ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kNoAccessToken).c_str(), fetched.value());
    }
  }
  if (token.empty()) return true;

  for (size_t i = 0; i < files.size(); ++i) {
    if (uploadSizes[i] == 0) continue;
    if (Stopping()) return false;
    std::string path = files[i];
    std::string body;
    // A link planted among the copies must not carry another file's text to the service, and a
    // copy that grew past the limit since it was measured is not read whole.
    if (!FileHandlingUtilsWithLocking::ReadFileContents(path, body, static_cast<size_t>(fileLimit))) {
      ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kNotRead).c_str(), FileNameOf(path).c_str(),
             compat::nolinks::causeOf(errno).c_str());
      // A copy that cannot be read is skipped, and the others still go out.
      continue;
    }
    internal::HttpRestResponseData response;
    UploadLogFile(body, token, response);
    const int status = response.httpStatusCode;
    // Accepted copies are renamed. A 401 ends this post's sending and leaves the remaining copies
    // for a later post. A 413 renames the copy like a success. Any other status leaves the copy to
    // be tried again.
    if (status == 200 || status == 201 || status == 204) {
      RenameLogFileForUpload(path);
    } else if (status == 401) {
      ZynLog(kModule, kLogError, nullptr, "%s", RevealHiddenString(kRefused).c_str());
      break;
    } else if (status == 413) {
      ZynLog(kModule, kLogError, nullptr, "%s", RevealHiddenString(kTooLargeForService).c_str());
      RenameLogFileForUpload(path);
    } else {
      ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kUploadFailed).c_str(), status);
    }
  }
  return true;
}

int32_t LogPoster::UploadLogFile(const std::string& body, const std::string& accessToken,
                                 internal::HttpRestResponseData& response) {
  std::shared_ptr<ZynLibFactory> factory = ZynLibFactory::GetInstance();
  const std::unique_ptr<internal::IOrvixEndpointConfig> endpoints = factory->CreateEndpointConfig();
  const SdkConfigContext* config = factory->GetAppConfig();
  NameValueList headers;
  headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  // Without an app config, the X-Api-Key header is sent empty.
  headers.emplace_back("X-Api-Key", config != nullptr ? config->GetClientId() : std::string());
  headers.emplace_back("Authorization", "Bearer " + accessToken);
  std::unique_ptr<internal::HttpRequest> request = internal::HttpRestConnectorForPost(
      endpoints->GetLogUploadHost() + endpoints->GetLogUploadPath(), headers, {}, body);
  // With no request object, the call returns kHttpStatusNotSet and leaves `response` untouched.
  if (!request) return internal::kHttpStatusNotSet;
  std::string userName;
  std::string password;
  // Proxy credentials are set only when the services report them with 0.
  if (services_->GetProxyCredentials(userName, password) == 0) request->SetProxyCredentials(userName, password);
  return request->Execute(response, kUploadTimeout, 0);
}

std::vector<std::string> LogPoster::CollectSdkLogFiles() const {
  const SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig();
  if (config == nullptr) return {};
  const std::string& appId = config->GetAppId();
  // SDK copies are names under either prefix that hold the app id, a blank and end in ".log".
  return ListSorted({std::string(kLogFilePrefix) + appId + "*" + " " + "*" + ".log",
                     std::string(kWorkflowLogFilePrefix) + appId + "*" + " " + "*" + ".log"});
}

std::vector<std::string> LogPoster::CollectAppLogFiles() const {
  const SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig();
  if (config == nullptr) return {};
  // App copies start with app id and version followed directly by a blank; these include renamed
  // copies, which PostLogFiles counts as zero.
  const std::string name = config->GetAppId() + config->GetAppVersion();
  return ListSorted({std::string(kLogFilePrefix) + name + " " + "*",
                     std::string(kWorkflowLogFilePrefix) + name + " " + "*"});
}

bool LogPoster::CompareLogFiles(const std::string& a, const std::string& b) {
  // The time stamp follows the first blank of the file name; a blank in a folder above must not
  // take its place, or pruning would delete new copies first.
  const std::string nameA = FileNameOf(a);
  const std::string nameB = FileNameOf(b);
  const size_t blankA = nameA.find(' ');
  const size_t blankB = nameB.find(' ');
  // If either name lacks a blank, the full paths are compared instead.
  if (blankA == std::string::npos || blankB == std::string::npos) return a < b;
  // For example, "pA 2" and "pB 1" compare as " 2" against " 1", so "pB 1" sorts first although
  // "pA" precedes "pB".
  return nameA.compare(blankA, std::string::npos, nameB, blankB, std::string::npos) < 0;
}

bool LogPoster::IsRenamedLogFile(const std::string& path) {
  // Six characters, without the array's NUL.
  const size_t length = sizeof(kRenamedEnding) - 1;
  return path.size() >= length && path.compare(path.size() - length, length, kRenamedEnding) == 0;
}

bool LogPoster::RenameLogFileForUpload(std::string& path) {
  const std::string original = path;
  // The name loses its extension and gains "-x.log", the ending IsRenamedLogFile looks for; the
  // rename's result is returned, and `path` holds the new name either way.
  FileHandlingUtilsWithLocking::RemoveExtension(path);
  path += kRenamedEnding;
  return FileHandlingUtilsWithLocking::RenameFile(original, path);
}

}  // namespace orvix::zyn
