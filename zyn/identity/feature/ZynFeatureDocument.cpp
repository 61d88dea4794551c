// The flags document: parsing a service answer or the flag file's text, applying its clients to
// the flag map, and the encrypted flag file with its notification.
#include <json/json.h>

#include <memory>
#include <utility>

#include "zyn/identity/feature/FeatureFlagKeys.h"
#include "zyn/identity/feature/FeatureFlagNames.h"
#include "zyn/identity/feature/ZynFeatureManager.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/env/ZynEnvironment.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/storage/common/SecureStorageStatus.h"
#include "zyn/storage/items/StorageManager.h"

namespace orvix::zyn {
namespace {

using namespace feature_names;

// With the version below, this prefix gives the second client name, "Zyn_1_40". With the app id it
// gives the third, for example "Zyn_mail" for an app id of mail, or "Zyn_" when no app id is
// known.
constexpr char kClientPrefix[] = "Zyn";
constexpr int kLibraryMajor = 1;
constexpr int kLibraryMinor = 40;
constexpr char kFlagFileName[] = "ZynFeatureConfig";
constexpr char kStageFlagFileName[] = "ZynFeatureConfigStage";
// Passed by address to both EncryptData and DecryptData, so the file is written and read in the
// same mode.
constexpr int kAesCbcMode = 1;

constexpr char kClientsMember[] = "clients";
constexpr char kReleasesMember[] = "releases";
constexpr char kReleaseNameMember[] = "release_name";
constexpr char kFeaturesMember[] = "features";
constexpr char kMetaMember[] = "meta";
constexpr char kMetaKeyMember[] = "k";
constexpr char kMetaValueMember[] = "v";
constexpr char kEtagMember[] = "Etag";

constexpr int kSaveEvent = 801;
constexpr int kLoadEvent = 802;

// Null, or an object or array without members.
bool IsEmptyValue(const Json::Value& value) { return value.isNull() || value.empty(); }

struct AppIdHolder {
  std::mutex mutex;
  std::string appId;
};

// Allocated and never deleted, so the app id stays reachable from code that runs while static
// objects are being destroyed.
AppIdHolder& AppId() {
  static auto* holder = new AppIdHolder();
  return *holder;
}

}  // namespace

// Stores the id under its lock and installs the flag seams only after releasing it.
void SetFeatureFlagAppId(const std::string& appId) {
  {
    std::lock_guard<std::mutex> lock(AppId().mutex);
    AppId().appId = appId;
  }
  // The controller names the application here first thing: from now on the flags are reachable.
  InstallFeatureFlagSeams();
}

std::string GetFeatureFlagAppId() {
  std::lock_guard<std::mutex> lock(AppId().mutex);
  return AppId().appId;
}

// An app config, when present, decides. Otherwise the environment setting decides, with production
// when it cannot be read. Only the stage value changes the flag file's name.
int GetFeatureFlagsEnvironment() {
  if (const SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig(); config != nullptr) {
    return config->GetEnvironment();
  }
  ZynEnvironment environment = kEnvironmentProduction;
  if (!ReadEnvironmentSetting(environment)) environment = kEnvironmentProduction;
  return environment;
}

// A success or a missing file is no event and returns at once. Other statuses are reported with
// the detail "status text|errorText", and an osError of 0 is sent as "-1".
void ReportFlagFileEvent(int eventCode, int status, int64_t osError, const std::string& errorText) {
  if (status == kStorageSuccess || status == kStorageNotFound) return;
  const std::string detail = GetSecureStorageStatusString(static_cast<uint32_t>(status)) + "|" + errorText;
  const std::string osErrorText = osError != 0 ? std::to_string(osError) : "-1";
  const int32_t code = static_cast<int32_t>(MapSecureStorageStatus(static_cast<SecureStorageStatus>(status)));
  int32_t unused = -1;
  ReportStorageEvent(eventCode, code, osErrorText, detail, unused, StorageEventDetails(kFileStoreType), 0);
}

namespace internal {

// The limit is inclusive: a text of exactly kMaxFlagsTextSize bytes passes.
bool ZynFeatureManager::IsFlagsTextSizeValid(const std::string& text) {
  if (text.empty()) {
    ZynLog(kComponent, kLogError, nullptr, "The flags text is empty");
    return false;
  }
  if (text.size() > kMaxFlagsTextSize) {
    ZynLog(kComponent, kLogError, nullptr, "The flags text of %zu bytes exceeds the limit of %zu bytes", text.size(),
           kMaxFlagsTextSize);
    return false;
  }
  return true;
}

bool ZynFeatureManager::ParseFlagsText(const std::string& text) {
  if (!IsFlagsTextSizeValid(text)) return false;
  // Parsed into a value of its own: a text that fails half-way must not leave a half-filled
  // document that a later write would store as if the service had sent it.
  Json::Value parsed;
  // Parsing runs before the lock is taken, so other callers wait only for the swap.
  const bool ok = ParseJsonText(text, parsed);
  std::lock_guard<std::mutex> lock(documentMutex_);
  // A text that does not parse leaves the current document as it was.
  if (!ok) {
    ZynLog(kComponent, kLogError, nullptr, "The flags text does not parse");
    return false;
  }
  // Some parsed values replace the document with an empty object: null, an empty object or array,
  // or any non-object such as a top-level array. After that, WriteFlagsFile returns
  // kFlagFileNothingToWrite.
  if (IsEmptyValue(parsed) || !parsed.isObject()) {
    document_ = Json::Value(Json::objectValue);
    ZynLog(kComponent, kLogError, nullptr, "The flags text is no flags document");
    return false;
  }
  document_ = std::move(parsed);
  return true;
}

// The document lock is held for the whole rebuild, so SetCurrentFlag runs with it held. The result
// is true when no clients are named. It is false when there is no document or an exception
// escapes, for example when "clients" is a non-empty string or an array and the lookup by name
// throws.
bool ZynFeatureManager::RebuildFlagMap() {
  std::lock_guard<std::mutex> lock(documentMutex_);
  try {
    if (!document_.isObject() || document_.empty()) {
      ZynLog(kComponent, kLogError, nullptr, "No flags document to apply");
      return false;
    }
    // Read in place: the document lock is held for the whole rebuild, and the clients of a large
    // answer are not worth copying.
    const Json::Value& clients = document_[kClientsMember];
    if (IsEmptyValue(clients)) {
      ZynLog(kComponent, kLogInfo, nullptr, "The flags document names no clients");
      return true;
    }
    // Clients are applied in the order GetFeatureClientNames returns them; a name missing from
    // "clients" yields null, which ApplyClientFlags skips.
    for (const std::string& name : GetFeatureClientNames()) {
      ApplyClientFlags(clients[name], name);
    }
    return true;
  } catch (const std::exception& error) {
    ZynLog(kComponent, kLogError, nullptr, "Applying the flags document failed: %s", error.what());
  } catch (...) {
    ZynLog(kComponent, kLogError, nullptr, "Applying the flags document failed");
  }
  return false;
}

void ZynFeatureManager::ApplyClientFlags(const Json::Value& client, const std::string& clientName) {
  if (IsEmptyValue(client)) {
    ZynLog(kComponent, kLogDebug, nullptr, "No flags for the client %s", clientName.c_str());
    return;
  }
  // Flags already set from this client before a throw stay set; only its remaining entries are
  // skipped.
  try {
    ApplyReleases(client[kReleasesMember], clientName);
  } catch (const Json::Exception& error) {
    // A malformed client ends only itself; the next client is still applied.
    ZynLog(kComponent, kLogError, nullptr, "The flags of the client %s are malformed: %s", clientName.c_str(),
           error.what());
  }
}

// A release that is not an object makes get or the member lookups throw, which ends this client in
// ApplyClientFlags.
void ZynFeatureManager::ApplyReleases(const Json::Value& releases, const std::string& clientName) {
  if (IsEmptyValue(releases) || !releases.isArray()) {
    ZynLog(kComponent, kLogError, nullptr, "The client %s has no list of releases", clientName.c_str());
    return;
  }
  for (const Json::Value& release : releases) {
    // The release name only labels log lines; a missing one is empty.
    const std::string releaseName = release.get(kReleaseNameMember, "").asString();
    ApplyReleaseFeatures(release[kFeaturesMember], releaseName, clientName);
    ApplyReleaseMeta(release[kMetaMember], releaseName, clientName);
  }
}

void ZynFeatureManager::ApplyReleaseFeatures(const Json::Value& features, const std::string& releaseName,
                                             const std::string& clientName) {
  if (IsEmptyValue(features) || !features.isArray()) {
    ZynLog(kComponent, kLogDebug, nullptr, "No features in release %s of the client %s", releaseName.c_str(),
           clientName.c_str());
    return;
  }
  for (const Json::Value& feature : features) {
    // asString turns a number or bool into its text and null into an empty name, which is skipped;
    // an array or object throws.
    const std::string name = feature.asString();
    if (!name.empty()) SetCurrentFlag(name, kOnValue);
  }
}

void ZynFeatureManager::ApplyReleaseMeta(const Json::Value& meta, const std::string& releaseName,
                                         const std::string& clientName) {
  if (IsEmptyValue(meta) || !meta.isArray()) {
    ZynLog(kComponent, kLogDebug, nullptr, "No meta values in release %s of the client %s", releaseName.c_str(),
           clientName.c_str());
    return;
  }
  for (const Json::Value& entry : meta) {
    const std::string name = entry.get(kMetaKeyMember, "").asString();
    const std::string encoded = entry.get(kMetaValueMember, "").asString();
    // The flag takes the Base64-decoded v; an entry without k is skipped.
    if (!name.empty()) SetCurrentFlag(name, Base64Decode(encoded));
  }
}

// Builds the three client names. An override client id, when set, replaces only the base client
// name. The app id comes from the app config when there is one, otherwise from
// SetFeatureFlagAppId.
std::vector<std::string> ZynFeatureManager::GetFeatureClientNames() {
  const std::string overrideClient = ZynOSUtils::GetOverrideFmClientId();
  std::string appId;
  if (const SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig(); config != nullptr) {
    appId = config->GetAppId();
  } else {
    appId = GetFeatureFlagAppId();
  }
  return {overrideClient.empty() ? kBaseClient : overrideClient,
          std::string(kClientPrefix) + "_" + std::to_string(kLibraryMajor) + "_" + std::to_string(kLibraryMinor),
          std::string(kClientPrefix) + "_" + appId};
}

// Returns 1 and leaves path untouched when the SDK log folder is unknown. Otherwise the path is
// <folder>/ZynFeatureConfigStage in the stage environment and <folder>/ZynFeatureConfig in every
// other.
int ZynFeatureManager::GetFlagsFilePath(std::string& path) {
  std::string folder;
  if (OSUtils::GetSdkLogFolder(folder) != 0) return 1;
  path = folder + "/" + (GetFeatureFlagsEnvironment() == kEnvironmentStage ? kStageFlagFileName : kFlagFileName);
  return 0;
}

// Reads the file under its lock, Base64-decodes it, decrypts it with the flag-file key and parses
// the text into the document. The flag map is not touched, so RebuildFlagMap must follow to apply
// what was loaded.
int ZynFeatureManager::LoadLocalFlags() {
  int status = kFlagFileSuccess;
  int64_t osError = 0;
  std::string path;
  if (GetFlagsFilePath(path) != 0) {
    status = kFlagFileNoPath;
  } else {
    try {
      std::string content;
      status = static_cast<int>(FileHandlingUtilsWithLocking::ReadFileWithLock(path, content, osError));
      if (status == kFlagFileSuccess) {
        std::string plain;
        // A decrypt failure keeps the current document; for an unusable text, ParseFlagsText
        // decides whether the document is kept or cleared.
        if (OSUtils::DecryptData(Base64Decode(content), GetFeatureFlagFileKey(), 0, plain, &kAesCbcMode) != 0) {
          status = kFlagFileDecryptFailed;
        } else if (!ParseFlagsText(plain)) {
          status = kFlagFileUnusable;
        }
      }
    } catch (...) {
      status = kFlagFileException;
    }
  }
  // A missing file is logged at Info like success, and every other status as an Error line; each
  // status is then passed to ReportFlagFileEvent.
  ZynLog(kComponent, status == kFlagFileSuccess || status == kFlagFileMissing ? kLogInfo : kLogError, nullptr,
         "Flag file loaded with status %d", status);
  ReportFlagFileEvent(kLoadEvent, status, osError, "");
  return status;
}

// Runs the load chain in reverse: stamp the time, serialize, encrypt, Base64-encode, write under
// the file lock, and on success announce the fetch.
int ZynFeatureManager::WriteFlagsFile() {
  {
    std::lock_guard<std::mutex> lock(documentMutex_);
    if (!document_.isObject() || document_.empty()) {
      ZynLog(kComponent, kLogError, nullptr, "No flags document to write");
      return kFlagFileNothingToWrite;
    }
  }
  // The lock is dropped before this call because SetCreationTimestamp takes it itself, and
  // std::mutex is not recursive.
  SetCreationTimestamp(GetCurrentTimeMs(0));
  std::string text;
  {
    std::lock_guard<std::mutex> lock(documentMutex_);
    text = WriteJsonText(document_);
  }
  int status = kFlagFileSuccess;
  int64_t osError = 0;
  std::string path;
  std::string cipher;
  if (GetFlagsFilePath(path) != 0) {
    status = kFlagFileNoPath;
  } else if (OSUtils::EncryptData(text, GetFeatureFlagFileKey(), 0, cipher, &kAesCbcMode) != 0) {
    status = kFlagFileEncryptFailed;
  } else {
    status = static_cast<int>(FileHandlingUtilsWithLocking::WriteFileWithLock(
        path, Base64Encode(cipher.data(), static_cast<uint32_t>(cipher.size())), osError));
  }
  // Other processes are told of new flags only after the file has been written.
  if (status == kFlagFileSuccess) NotifyFeatureFetch();
  ZynLog(kComponent, status == kFlagFileSuccess ? kLogInfo : kLogError, nullptr, "Flag file written with status %d",
         status);
  ReportFlagFileEvent(kSaveEvent, status, osError, "");
  return status;
}

void ZynFeatureManager::SetCreationTimestamp(uint64_t milliseconds) {
  std::lock_guard<std::mutex> lock(documentMutex_);
  document_[kCreationTimestampMember] = Json::UInt64(milliseconds);
}

// The tag is kept in the document, so it reaches the file only with the next WriteFlagsFile.
void ZynFeatureManager::StoreEtag(const std::string& tag) {
  std::lock_guard<std::mutex> lock(documentMutex_);
  document_[kEtagMember] = tag;
}

std::string ZynFeatureManager::GetStoredEtag() {
  std::lock_guard<std::mutex> lock(documentMutex_);
  if (!document_.isObject() || document_.empty()) return {};
  const Json::Value& tag = document_[kEtagMember];
  // A null member gives an empty text; a number or bool is returned as its text, and an object or
  // array as empty.
  return tag.isConvertibleTo(Json::stringValue) ? tag.asString() : std::string();
}

Json::Value ZynFeatureManager::GetDocument() {
  std::lock_guard<std::mutex> lock(documentMutex_);
  return document_;
}

// Writes kEventFeatureFetch into the notification file inside its file access scope. Without a
// path there is no announcement, and a failed write is only logged, so it never changes
// WriteFlagsFile's status.
void ZynFeatureManager::NotifyFeatureFetch() {
  std::string path;
  if (ZynOSUtils::GetFeatureFlagNotificationFilePath(path) != 0) return;
  FileHandlingUtilsWithLocking::BeginFileAccessScope(path);
  int64_t osError = 0;
  const uint32_t status = FileHandlingUtilsWithLocking::WriteFileWithLock(path, kEventFeatureFetch, osError);
  FileHandlingUtilsWithLocking::EndFileAccessScope(path);
  ZynLog(kComponent, kLogInfo, nullptr, "Feature fetch announced with status %u", status);
}

}  // namespace internal
}  // namespace orvix::zyn
