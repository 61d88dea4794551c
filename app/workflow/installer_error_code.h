// The installer's error codes (the same numbers as the package-installation library's
// statuses), their names, and the error dialog the UI shows for each.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The short name of an error source for error events: 1 "qir", 2 "luim", 3 "qev", any other
// value "invalid".
std::string getErrorSourceName(int source);

enum InstallerErrorCode : int32_t {
  kErrorNone = 0,                         // no error
  kErrorGeneral = 1,                      // general failure, also: the library failed to load
  kErrorInvalidLibraryRef = 2,            // the library was given a bad reference
  kErrorInvalidArguments = 3,             // the library was given bad arguments
  kErrorPackageAuthenticity = 4,          // the downloaded package failed its authenticity check
  kErrorPackageNotInstalled = 5,          // the package is not installed
  kErrorIncompatibleOS = 21,              // the OS is not supported
  kErrorCaseSensitiveVolume = 22,         // the system volume is case-sensitive
  kErrorInsufficientDiskSpace = 23,       // not enough free disk space
  kErrorNoAdminPrivilege = 24,            // administrator rights are missing
  kErrorInvalidArchitecture = 25,         // the machine's architecture is not supported
  kErrorFileNotFound = 41,                // a file is missing
  kErrorFileCorrupted = 42,               // a file is damaged, or the library's signer chain is unreadable
  kErrorFileCopy = 43,                    // a copy failed
  kErrorFileCreate = 44,                  // a file could not be made
  kErrorFileDelete = 45,                  // a file could not be removed
  kErrorFileExtraction = 46,              // unpacking failed
  kErrorFileSetPermissions = 47,          // permissions could not be set
  kErrorCorruptedApplicationXml = 48,     // the application-information XML is damaged
  kErrorCorruptedQirx = 49,               // the library's package is damaged
  kErrorFailedToBackup = 50,              // a backup failed
  kErrorBackupUnnamed = 61,               // a backup-class failure without a name
  kErrorDatabaseInit = 62,                // the library's database did not open
  kErrorDatabaseClose = 63,               // the library's database did not close
  kErrorDatabaseDelete = 64,              // the library's database could not be removed
  kErrorInvalidRelationshipType = 65,     // bad relationship type
  kErrorInvalidAppletType = 66,           // bad applet type
  kErrorRunningFromNetworkPath = 71,      // the installer was started from a network path
  kErrorQirValidation = 72,               // the library is not signed by the maker
  kErrorLuHelperValidation = 73,          // a companion tool is not signed by the maker
  kErrorOtherInstallerRunning = 81,       // another installer of the family holds a machine-wide lock
  kErrorVeskRunning = 82,                 // the older manager is at work
  kErrorVeskCloseError = 83,              // the older manager could not be closed
  kErrorNotifierRunning = 84,             // the notifier runs
  kErrorNotifierCloseError = 85,          // the notifier could not be closed
  kErrorOluRunning = 86,                  // the desktop application runs
  kErrorMsiInstallerRunning = 87,         // another package installer runs
  kErrorBrowserPluginLoaded = 88,         // the detection plug-in is loaded
  kErrorOluFailedToQuit = 89,             // the desktop application did not quit
  kErrorUninstallFailed = 101,            // uninstallation failed
  kErrorUninstallPartialSuccess = 102,    // uninstallation partly failed
  kErrorDownload = 201,                   // a download failed
  kErrorDownloadExtraction = 202,         // a download did not unpack
  kErrorDownloadSignCheck = 203,          // a download failed its code-signature check
  kErrorDownloadFileHandling = 204,       // a downloaded file could not be handled
  kErrorDownloadInvalidFile = 205,        // a downloaded file is invalid
  kErrorNetworkUnavailable = 206,         // the network or the server cannot be reached
  kErrorServerUnresponsive = 207,         // the server does not answer
  kErrorDownloadDiskFull = 208,           // the download's disk is full
  kErrorDownloadWritePermission = 209,    // the download cannot be written
  kErrorByteRangeNotSupported = 210,      // the server does not serve byte ranges
  kErrorDownloadInvalidConfiguration = 211,  // bad download configuration
  kErrorProxyAuthenticationRequired = 212,   // the proxy wants credentials
  kErrorDownloadInvalidUrl = 213,            // bad download address
  kErrorDownloadDataValidation = 214,        // a download failed its data validation
  kErrorDownloadCanceled = 215,              // the user quit
  kErrorTmpInaccessible = 702,               // the temporary folder is unusable (shown as K702)
  kErrorTranslatedProduct = 703,             // the product would run translated (shown as K703)
  kErrorNoProductData = 405,                 // no product data
  kErrorNoProgressFromService = 711,         // no progress from the desktop service (telemetry only)
};

// The dialog the UI shows for an error.
struct ErrorDialog {
  std::string dialogKey;
  std::string titleKey;  // empty: no title
  std::vector<std::string> fixes;
};

// Dialog key of the one dialog that says a download failed (codes 4, 72, 73, 203, 214).
inline constexpr const char* kDownloadFailureDialogKey = "lui.error.download.failed";
// Dialog key of every code without a dialog of its own.
inline constexpr const char* kGenericErrorDialogKey = "lui.error.generic";

// The dialog of code as the error table gives it (the generic dialog for a code without a
// row). The cases decided at run time (temporary folder, ESD compatibility, network, proxy)
// are the caller's.
ErrorDialog errorDialogFor(int32_t code);
// The dialog shown in place of codes 1 and 81 when the temporary folder is unusable.
ErrorDialog tmpFolderErrorDialog();

// Status code -> status name, for every code of the error table that has a name.
const std::map<int32_t, std::string>& installerStatusNames();

// The status name of code from the event channel's status-name table, or the code's decimal
// text when the table has no entry.
std::string errorCodeToName(int code);

// True when the application context runs in silent mode.
bool isSilentMode();
