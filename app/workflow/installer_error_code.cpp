/*
 * Turns installer status codes into the error dialog to show and into readable status names, all
 * from the one kErrorRows table. errorDialogFor looks up a code's row and falls back to the
 * generic dialog when the code is missing or its row has no dialog key. installerStatusNames
 * builds a code-to-name map from the same rows once, on first use, leaving out unnamed rows.
 * errorCodeToName instead asks the VOD wrapper's own name table and otherwise returns the number
 * as text. The remaining helpers read silent mode from the context and name an error source.
 */
#include "app/workflow/installer_error_code.h"

#include "app/collaborators/vod_wrapper.h"
#include "app/context/application_context.h"

namespace {

constexpr const char* kGenericTitle = "lui.error.info.generic.title";
constexpr const char* kActivityMonitorFix = "mac.openActivityMonitor";
constexpr const char* kRestartFix = "restartMachine";
constexpr const char* kFileExtractionDialog = "lui.error.install.fileExtraction";

// One row of the error table. A null dialog key means the generic dialog.
struct ErrorRow {
  int32_t code;
  const char* name;  // null: the code has no name
  const char* dialogKey;
  const char* titleKey;
  const char* fixes[2];
};

// Rows of the codes that share the file-extraction dialog and the backup dialog.
constexpr ErrorRow extractionRow(int32_t code, const char* name) {
  return {code, name, kFileExtractionDialog, kGenericTitle, {"disableAntivirus", "quitAndRestart"}};
}
// The backup and database codes share the backup dialog with the generic title and no fixes.
constexpr ErrorRow backupRow(int32_t code, const char* name) {
  return {code, name, "lui.error.install.fileBackup", kGenericTitle, {}};
}

// Lookups take the first row with a matching code, and so does the map built from it, so a
// repeated code would hide its later row. Rows with a null dialog key show the generic dialog, and
// a null name keeps the code out of the name map.
const ErrorRow kErrorRows[] = {
    {kErrorNone, "QIR_STATUS_SUCCESS", nullptr, nullptr, {}},
    {kErrorGeneral, "QIR_STATUS_ERROR", "lui.error.init.generic", kGenericTitle, {}},
    {kErrorInvalidLibraryRef, "QIR_STATUS_INVALID_LIBRARY_REF", nullptr, nullptr, {}},
    {kErrorInvalidArguments, "QIR_STATUS_INVALID_ARGUMENTS", nullptr, nullptr, {}},
    {kErrorPackageAuthenticity, "QIR_STATUS_PACKAGE_AUTHENTICITY_FAILURE", kDownloadFailureDialogKey, nullptr, {}},
    {kErrorPackageNotInstalled, "QIR_STATUS_PACKAGE_NOT_INSTALLED", nullptr, nullptr, {}},
    {kErrorIncompatibleOS, "QIR_STATUS_INCOMPATIBLE_OS", "lui.error.init.compatibility.generic", nullptr, {}},
    {kErrorCaseSensitiveVolume, "QIR_STATUS_CASE_SENSITIVE_VOLUME", "lui.error.init.caseSensitiveVolume", nullptr, {}},
    {kErrorInsufficientDiskSpace, "QIR_STATUS_INSUFFICIENT_FREE_DISK_SPACE", "lui.error.install.lowDiskSpace", nullptr,
     {}},
    {kErrorNoAdminPrivilege, "QIR_STATUS_NO_ADMIN_PRIVILEGE", "lui.error.install.adminPrivilege", nullptr, {}},
    {kErrorInvalidArchitecture, "QIR_STATUS_INVALID_ARCHITECTURE", "lui.error.install.invalidArchitecture.mac",
     "lui.error.product.noProgress.title", {}},
    {kErrorFileNotFound, "QIR_STATUS_FILE_NOT_FOUND", "lui.error.install.fileAccess", nullptr, {}},
    extractionRow(kErrorFileCorrupted, "QIR_STATUS_FILE_CORRUPTED"),
    {kErrorFileCopy, "QIR_STATUS_FILE_COPY_ERROR", "lui.error.install.fileCopy", nullptr, {}},
    {kErrorFileCreate, "QIR_STATUS_FILE_CREATE_ERROR", "lui.error.install.fileCreate", nullptr, {}},
    extractionRow(kErrorFileDelete, "QIR_STATUS_FILE_DELETE_ERROR"),
    extractionRow(kErrorFileExtraction, "QIR_STATUS_FILE_EXTRACTION_ERROR"),
    {kErrorFileSetPermissions, "QIR_STATUS_FILE_SET_PERMISSIONS_ERROR", "lui.error.install.fileAccess", nullptr, {}},
    extractionRow(kErrorCorruptedApplicationXml, "QIR_STATUS_FILE_CORRUPTED_APPLICATION_XML"),
    extractionRow(kErrorCorruptedQirx, "QIR_STATUS_FILE_CORRUPTED_QIRX"),
    backupRow(kErrorFailedToBackup, "QIR_STATUS_FAILED_TO_BACKUP"),
    backupRow(kErrorBackupUnnamed, nullptr),
    backupRow(kErrorDatabaseInit, "QIR_STATUS_DATABASE_INIT_ERROR"),
    backupRow(kErrorDatabaseClose, "QIR_STATUS_DATABASE_CLOSE_ERROR"),
    backupRow(kErrorDatabaseDelete, "QIR_STATUS_DATABASE_DELETE_ERROR"),
    {kErrorInvalidRelationshipType, "QIR_STATUS_INVALID_RELATIONSHIP_TYPE", nullptr, nullptr, {}},
    {kErrorInvalidAppletType, "QIR_STATUS_INVALID_APPLET_TYPE", nullptr, nullptr, {}},
    {kErrorRunningFromNetworkPath, "QIR_STATUS_BOSK_RUNNING_FROM_NETWORK_PATH", "lui.error.init.networkPath", nullptr,
     {}},
    {kErrorQirValidation, "QIR_STATUS_QIR_VALIDATION_FAILURE", kDownloadFailureDialogKey, nullptr, {}},
    {kErrorLuHelperValidation, "QIR_STATUS_LU_HELPER_VALIDATION_FAILURE", kDownloadFailureDialogKey, nullptr, {}},
    {kErrorOtherInstallerRunning, "QIR_STATUS_ORVIX_INSTALLER_RUNNING", "lui.error.init.anotherInstallerRunning",
     "lui.error.anotherInstallerRunning.title", {kActivityMonitorFix, kRestartFix}},
    {kErrorVeskRunning, "QIR_STATUS_VESK_RUNNING", "lui.error.install.veskRunning", nullptr, {}},
    {kErrorVeskCloseError, "QIR_STATUS_VESK_CLOSE_ERROR", "lui.error.install.veskRunning", nullptr, {}},
    {kErrorNotifierRunning, "QIR_STATUS_NOTIFIER_RUNNING", "lui.error.install.notifierRunning", nullptr, {}},
    {kErrorNotifierCloseError, "QIR_STATUS_NOTIFIER_CLOSE_ERROR", "lui.error.install.notifierRunning", nullptr, {}},
    {kErrorOluRunning, "QIR_STATUS_OLU_RUNNING", "lui.error.install.ludRunning", nullptr, {}},
    {kErrorMsiInstallerRunning, "QIR_STATUS_MSI_INSTALLER_RUNNING", "lui.error.init.anotherMSIRunning",
     "lui.error.init.anotherMSIRunning.title", {kActivityMonitorFix, kRestartFix}},
    {kErrorBrowserPluginLoaded, "QIR_STATUS_VESKDETECTPLUGIN_LOADED", "lui.error.install.browserPluginLoaded", nullptr,
     {}},
    {kErrorOluFailedToQuit, "QIR_STATUS_OLU_FAILED_TO_QUIT", nullptr, nullptr, {}},
    {kErrorUninstallFailed, "QIR_STATUS_UNINSTALL_FAILED", nullptr, nullptr, {}},
    {kErrorUninstallPartialSuccess, "QIR_STATUS_UNINSTALL_PARTIAL_SUCCESS", nullptr, nullptr, {}},
    {kErrorDownload, "QIR_STATUS_DOWNLOAD_ERROR", "lui.error.install.downloadStatus", kGenericTitle, {}},
    {kErrorDownloadExtraction, "QIR_STATUS_DOWNLOAD_EXTRACTION_ERROR", "lui.error.download.extraction", nullptr, {}},
    {kErrorDownloadSignCheck, "QIR_STATUS_DOWNLOAD_SIGN_CHECK_ERROR", kDownloadFailureDialogKey, nullptr, {}},
    {kErrorDownloadFileHandling, "QIR_STATUS_DOWNLOAD_FILE_HANDLING_ERROR", "lui.error.download.fileAccess", nullptr,
     {}},
    {kErrorDownloadInvalidFile, "QIR_STATUS_DOWNLOAD_DOWNLOAD_INVALID_FILE_ERROR", "lui.error.download.validation",
     nullptr, {}},
    {kErrorNetworkUnavailable, "QIR_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE", nullptr, nullptr, {}},
    {kErrorServerUnresponsive, "QIR_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE", "lui.error.download.serverUnresponsive",
     nullptr, {}},
    {kErrorDownloadDiskFull, "QIR_STATUS_DOWNLOAD_OUTPUT_DISK_FULL", "lui.error.download.lowDiskSpace", nullptr, {}},
    {kErrorDownloadWritePermission, "QIR_STATUS_DOWNLOAD_WRITE_PERMISSION", "lui.error.download.permision", nullptr,
     {}},
    {kErrorByteRangeNotSupported, "QIR_STATUS_DOWNLOAD_HTTP_BYTE_RANGE_NOT_SUPPORTED", "lui.error.download.generic",
     nullptr, {}},
    {kErrorDownloadInvalidConfiguration, "QIR_STATUS_DOWNLOAD_INVALID_CONFIGURATION", "lui.error.download.generic",
     nullptr, {}},
    {kErrorProxyAuthenticationRequired, "QIR_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED",
     "lui.error.download.proxy", nullptr, {}},
    {kErrorDownloadInvalidUrl, "QIR_STATUS_DOWNLOAD_HTTP_INVALID_URL", "lui.error.download.generic", nullptr, {}},
    {kErrorDownloadDataValidation, "QIR_STATUS_DOWNLOAD_DATA_VALIDATION_ERROR", kDownloadFailureDialogKey, nullptr,
     {}},
    {kErrorDownloadCanceled, "QIR_STATUS_DOWNLOAD_CANCELED", nullptr, nullptr, {}},
};

// A linear scan that returns nullptr for a code with no row.
const ErrorRow* findRow(int32_t code) {
  for (const ErrorRow& row : kErrorRows)
    if (row.code == code) return &row;
  return nullptr;
}

}  // namespace

// For example, kErrorOtherInstallerRunning gives its own dialog and title plus the
// activity-monitor and restart fixes. kErrorIncompatibleOS gets its dialog but keeps ErrorDialog's
// default title. An unknown code, or kErrorNone with its null key, gets only the generic dialog
// key.
ErrorDialog errorDialogFor(int32_t code) {
  ErrorDialog dialog;
  const ErrorRow* row = findRow(code);
  dialog.dialogKey = row && row->dialogKey ? row->dialogKey : kGenericErrorDialogKey;
  if (!row || !row->dialogKey) return dialog;
  if (row->titleKey) dialog.titleKey = row->titleKey;
  for (const char* fix : row->fixes)
    if (fix) dialog.fixes.emplace_back(fix);
  return dialog;
}

// Reuses the file-extraction dialog and generic title but offers disk-utility and restart fixes
// instead.
ErrorDialog tmpFolderErrorDialog() { return {kFileExtractionDialog, kGenericTitle, {"runDiskUtility", kRestartFix}}; }

const std::map<int32_t, std::string>& installerStatusNames() {
  // A function-local static, initialised once on the first call. emplace keeps the first name for
  // a code.
  static const std::map<int32_t, std::string> names = [] {
    std::map<int32_t, std::string> table;
    for (const ErrorRow& row : kErrorRows)
      if (row.name) table.emplace(row.code, row.name);
    return table;
  }();
  return names;
}

// Starts from the decimal text, so a code the VOD table lacks, or a call made with no VOD
// instance, returns for example "9999".
std::string errorCodeToName(int code) {
  std::string name = std::to_string(code);
  if (VODWrapper* vod = VODWrapper::getInstance()) {
    const std::map<int32_t, std::string>& names = vod->statusNames();
    auto it = names.find(code);
    if (it != names.end()) name = it->second;
  }
  return name;
}

// Reports false when no context exists yet.
bool isSilentMode() {
  ApplicationContext* context = ApplicationContext::peekInstance();
  return context && context->silentMode;
}

// Only sources 1 to 3 have names. Any other value, including 0 and negatives, gives "invalid".
std::string getErrorSourceName(int source) {
  switch (source) {
    case 1:
      return "qir";
    case 2:
      return "luim";
    case 3:
      return "qev";
    default:
      return "invalid";
  }
}
