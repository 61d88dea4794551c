// Whether the console user accepted the personal-data notice on this machine, kept in a small
// XML preferences file in the user's Application Support folder.

#include <ctime>

#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/context/application_context.h"
#include "app/workflow/workflow_log.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/clock.h"
#include "foundation/files/file_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_document.h"

namespace {

// The file's place below the user's Application Support folder; piiPrefsPath appends it to the
// resolved folder, so the reader and the writer below use the same file.
constexpr const char* kPrefsRelativePath = "/Orvix/PII/com.orvix.pii.prefs";

// The preferences file's path; empty when the folder cannot be resolved.
std::string piiPrefsPath() {
  std::string folder;
  if (!FileUtils::getFolderPath(folder_type::kUserApplicationSupport, folder)) return {};
  return folder + kPrefsRelativePath;
}

// Local wall-clock time from compat::clock as "YYYY-MM-DD HH:MM:SS", 19 characters, so the zeroed
// 32-byte buffer always holds it; it is written as the timestamp property.
std::string localTimestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(compat::clock().wallNow());
  std::tm local{};
  localtime_r(&now, &local);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

bool WorkflowManager::isPiiNoticeShown() {
  const std::string path = piiPrefsPath();
  bool isDirectory = false;
  if (path.empty() || !FileUtils::fileExistsAtPath(path, isDirectory)) return false;
  // A directory at the file's name is deleted recursively and counts as not accepted, which leaves
  // the name free for the next write.
  if (isDirectory) {
    FileUtils::deleteDirectory(path, true);
    return false;
  }
  // Read through FileUtils, which as root takes only the regular file at the name in the home.
  std::string text;
  XmlDocument prefs;
  // A file that cannot be read, or text that does not parse as XML, counts as not accepted.
  if (!FileUtils::readFile(path, text) || !prefs.loadString(text)) return false;
  std::string shown;
  if (!prefs.getValue("/prefs/property[@key='piiNoticeShown']", shown)) return false;
  // The comparison ignores case, so "yes" or "Yes" also count; any other value, or a missing
  // property, gives false.
  return StringUtils::toUpper(shown) == "YES";
}

void WorkflowManager::writePiiNoticePrefs() {
  const std::string path = piiPrefsPath();
  if (path.empty()) return;
  bool isDirectory = false;
  // Whatever exists at the name is removed so the write starts from nothing; when nothing exists,
  // the parent folder (the path up to its last '/') is created first.
  if (FileUtils::fileExistsAtPath(path, isDirectory)) {
    if (isDirectory)
      FileUtils::deleteDirectory(path, true);
    else
      FileUtils::deleteFile(path);
  } else {
    FileUtils::createDirectory(path.substr(0, path.rfind('/')), false);
  }

  ApplicationContext* ctx = context();
  UserProfile* profile = ctx ? ctx->userProfile.get() : nullptr;
  ViewMediatorBase* view = ctx ? ctx->viewMediator.get() : nullptr;
  // The properties in document order; with no context, profile or view mediator the user fields
  // and the button label are written empty rather than left out.
  const std::pair<const char*, std::string> entries[] = {
      {"piiNoticeShown", "YES"},
      {"piiNoticeVersion", "2.0"},
      {"timestamp", localTimestamp()},
      {"orvixID", profile ? profile->email() : std::string()},
      {"userGuid", profile ? profile->userId() : std::string()},
      {"locale", ApplicationContext::getLocale()},
      {"consentButtonLabel", view ? view->getLocalizedString("lui.common.continue") : std::string()},
  };
  XmlDocument prefs;
  XmlNode root = nullptr;
  if (!prefs.loadString("<prefs/>") || !prefs.getRootNode(root)) return;
  // Each entry becomes a <property key="..."> child of the root <prefs> element, with the entry's
  // value as its text.
  for (const auto& [key, value] : entries) {
    XmlNode node = nullptr;
    prefs.addChildAndGetNode("property", value, root, node);
    XmlDocument::addAttribute(node, "key", key);
  }
  std::string text;
  prefs.toString(text);
  // A failed save is only logged; the old file was already removed, so isPiiNoticeShown returns
  // false afterwards.
  if (!CreateFileWithContentAtPath(path, text))
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Save PII failed - File: %s", path.c_str());
}
