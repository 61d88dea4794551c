// The helper tool's request document and the file that carries it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/value.h>
#include <json/writer.h>
#include <tinyxml2.h>

#include <cerrno>
#include <memory>

#include "compat/platform/no_links.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/files/UniqueFd.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/storage/helper/ZynuHelper.h"

namespace orvix::zyn::internal {
namespace {

constexpr char kRefreshTokenMember[] = "refresh_token";

constexpr auto kUnknownMode = HideString("Unknown helper request mode: %s");
constexpr auto kProfileNotRewritten = HideString("User profile sent as given: %s");
constexpr auto kNoTempFolder = HideString("No temporary folder for the helper request");
constexpr auto kTempFolderNotMade = HideString("Temporary folder could not be made: %s");
constexpr auto kNoUuid = HideString("No name for the helper request file");
constexpr auto kRequestNotWritten = HideString("Helper request file not written: %d");

// The identity's profile as the tool gets it: a JSON object without a refresh token gains the
// device token as one (on one line); anything else goes as given.
std::string ProfileText(const ZynuHelperRequest& request, bool& failed, std::string& reason) {
  failed = false;
  try {
    Json::Value value;
    if (!ParseJsonText(request.userProfile, value)) return request.userProfile;
    if (!value.get(kRefreshTokenMember, "").asString().empty()) return request.userProfile;
    value[kRefreshTokenMember] = request.deviceToken;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
  } catch (const std::exception& error) {
    failed = true;
    reason = error.what();
  } catch (...) {
    failed = true;
  }
  return request.userProfile;
}

}  // namespace

void ZynuHelper::AddTextElement(tinyxml2::XMLDocument& document, tinyxml2::XMLElement* parent, const char* name,
                                const std::string& text) {
  tinyxml2::XMLElement* element = document.NewElement(name);
  element->SetText(text.c_str());
  parent->InsertEndChild(element);
}

std::string ZynuHelper::BuildRequestDocument(const ZynuHelperRequest& request) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = document.NewElement("ZYNUInfo");
  AddTextElement(document, root, "mode", request.mode);
  AddTextElement(document, root, "source", "zyn");
  const std::string& mode = request.mode;
  if (mode == kZynuModeProxyCredentials) {
    AddTextElement(document, root, "proxyusername", request.proxyUserName);
    AddTextElement(document, root, "proxypassword", request.proxyPassword);
  } else if (mode == kZynuModeGetItem || mode == kZynuModeSaveItem || mode == kZynuModeDeleteItem) {
    AddTextElement(document, root, "resourcename", request.resourceName);
    AddTextElement(document, root, "key", request.key);
    if (mode == kZynuModeSaveItem) AddTextElement(document, root, "data", request.data);
  } else if (mode == kZynuModeUpdateIdentity || mode == kZynuModeNewDeviceToken) {
    tinyxml2::XMLElement* profile = document.NewElement("profileinfo");
    AddTextElement(document, profile, "devicetoken", request.deviceToken);
    AddTextElement(document, profile, "deviceid", request.deviceId);
    bool failed = false;
    std::string reason;
    const std::string text = ProfileText(request, failed, reason);
    if (failed) {
      ZynLog(logName_.c_str(), kLogError, nullptr, RevealHiddenString(kProfileNotRewritten).c_str(), reason.c_str());
    }
    AddTextElement(document, profile, "userprofile", text);
    root->InsertEndChild(profile);
  } else if (mode == kZynuModeSignOut) {
    tinyxml2::XMLElement* profile = document.NewElement("profileinfo");
    AddTextElement(document, profile, "userguid", request.userGuid);
    root->InsertEndChild(profile);
  } else {
    ZynLog(logName_.c_str(), kLogError, nullptr, RevealHiddenString(kUnknownMode).c_str(), mode.c_str());
    return "";
  }
  document.InsertEndChild(root);
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  return WriteRequestFile(std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1)));
}

std::string ZynuHelper::WriteRequestFile(const std::string& document) {
  std::string folder;
  if (OSUtils::GetTemporaryDirectory(folder) != 0 || folder.empty()) {
    ZynLog(logName_.c_str(), kLogError, nullptr, "%s", RevealHiddenString(kNoTempFolder).c_str());
    return "";
  }
  // Requests carry secrets and the tool reads them by name: a folder made for them is this
  // process's alone, and one that was there must be this process's (or root's) and closed to
  // others, or sticky, so nobody else can swap a request before the tool reads it.
  bool made = false;
  const UniqueFd requests(compat::nolinks::openFolder(folder, true, 0700, &made));
  struct stat status {};
  if (!requests.IsValid() || (made && ::fchmod(requests.Get(), 0700) != 0) || ::fstat(requests.Get(), &status) != 0 ||
      !OSUtils::OwnedByRootOrSelf(status.st_uid) ||
      ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0)) {
    ZynLog(logName_.c_str(), kLogError, nullptr, RevealHiddenString(kTempFolderNotMade).c_str(), folder.c_str());
    return "";
  }
  std::string uuid;
  if (OSUtils::CreateUuidString(uuid) != 0 || uuid.empty()) {
    ZynLog(logName_.c_str(), kLogError, nullptr, "%s", RevealHiddenString(kNoUuid).c_str());
    return "";
  }
  const std::string path = folder + uuid;
  // A new file of our own: never one placed there before us, never through a link, never readable
  // by others.
  UniqueFd file(compat::nolinks::openFileAt(requests.Get(), uuid, O_WRONLY | O_CREAT | O_EXCL, 0600));
  int64_t errorNumber = 0;
  const bool written = file.IsValid() && FileHandlingUtilsWithLocking::WriteAllToFd(file.Get(), document, errorNumber);
  const bool created = file.IsValid();
  if (!written || !file.Reset()) {
    if (errorNumber == 0) errorNumber = errno;
    ZynLog(logName_.c_str(), kLogError, nullptr, RevealHiddenString(kRequestNotWritten).c_str(),
           static_cast<int>(errorNumber));
    // A cut request is useless to the tool and may hold part of a secret.
    if (created) ::unlinkat(requests.Get(), uuid.c_str(), 0);
    return "";
  }
  return path;
}

}  // namespace orvix::zyn::internal
