// The package-installation library's interface: the entries the installer looks up by name
// (C linkage), the records that cross the boundary and the statuses and answers both sides
// rely on. The library itself is a component of the product family, loaded at run time.
#pragma once

#include <cstddef>
#include <cstdint>

// The library's file name, in its installed folder and beside an ESD installer.
inline constexpr const char* kQirLibraryFileName = "OrvixQIR.dylib";

// The signing identity of the maker's certificate that signs the library; the signing
// certificate's name must be exactly this.
inline constexpr const char* kQirSignerIdentity = "Developer ID Application: Orvix Systems, Inc. (ORVX123456)";

// The library's own handle, made by qir_createLibraryRef.
using QirLibraryRef = void*;

// What the library reports to the progress callback (QirProgressInfo::kind).
enum QirProgressKind : int32_t {
  kQirDownloadStarted = 1,  // the packages' download started
  kQirDownloadEnded = 2,    // the download ended
  kQirDownloadFailed = 3,   // the download failed
  kQirProgress = 4,         // progress only
  kQirInstallStarted = 5,   // the installation started
};

// What the progress callback answers the library.
enum QirCallbackAnswer : int32_t {
  kQirAnswerNoRecord = -1,  // no record was given
  kQirAnswerContinue = 0,   // go on
  kQirAnswerWait = 2,       // wait: a dialog is up
  kQirAnswerResume = 3,     // resume
  kQirAnswerCancel = 4,     // cancel
  kQirAnswerRetry = 5,      // retry (for error 212 with the proxy credentials filled in)
};

// Statuses of the start entries that the installer tells apart; every other value is a
// failure (an installer error code).
enum QirStatus : int32_t {
  kQirStatusInstalled = 0,        // installed
  kQirStatusNoUpdateNeeded = 6,   // the desktop application needed no update
  kQirStatusProxyAuth = 212,      // proxy authentication is required
  kQirStatusCancelled = 215,      // cancelled
};

// The record the library passes to the progress callback. Laid out as the library reads it
// on a 64-bit build; the gaps belong to the library.
struct QirProgressInfo {
  float progress;                // 0 to 100
  int32_t kind;                  // a QirProgressKind
  uint8_t reserved8[20];
  int32_t errorCode;             // 0 or an installer error code
  uint8_t retryable;             // non-zero: the library can retry the failed step
  uint8_t reserved33[7];
  const char* proxyUserName;     // written by the installer when it answers retry to error 212
  const char* proxyPassword;
  uint8_t reserved56[16];
  int32_t subErrorCode;
  uint8_t reserved76[4];
};

// The installer's progress callback; answers a QirCallbackAnswer.
using QirProgressCallback = int32_t (*)(QirProgressInfo* info);

// The record the installer passes to the start entries.
struct QirStartParams {
  int32_t installerMode;             // the context's InstallerMode
  QirProgressCallback progressCallback;
  const char* applicationXml;        // the desktop application's element of the application information
  const char* proxyUserName;
  const char* proxyPassword;
};

static_assert(sizeof(void*) == 8, "the library's records are laid out for 64-bit builds");
static_assert(offsetof(QirStartParams, installerMode) == 0);
static_assert(offsetof(QirStartParams, progressCallback) == 8);
static_assert(offsetof(QirStartParams, applicationXml) == 16);
static_assert(offsetof(QirStartParams, proxyUserName) == 24);
static_assert(offsetof(QirStartParams, proxyPassword) == 32);
static_assert(sizeof(QirStartParams) == 40);
static_assert(offsetof(QirProgressInfo, progress) == 0);
static_assert(offsetof(QirProgressInfo, kind) == 4);
static_assert(offsetof(QirProgressInfo, errorCode) == 28);
static_assert(offsetof(QirProgressInfo, retryable) == 32);
static_assert(offsetof(QirProgressInfo, proxyUserName) == 40);
static_assert(offsetof(QirProgressInfo, proxyPassword) == 48);
static_assert(offsetof(QirProgressInfo, subErrorCode) == 72);
static_assert(sizeof(QirProgressInfo) == 80);

// The entries, by the names under which they are looked up.
extern "C" {
// 0 when ref receives a new handle for the family's application folder.
using QirCreateLibraryRefFn = int (*)(QirLibraryRef* ref, const char* applicationFolder);
// 0 when text receives the XML list of installed packages (owned by the library).
using QirGetInstalledPackagesInfoFn = int (*)(QirLibraryRef ref, const char** text);
// Frees the handle and clears it.
using QirFreeLibraryRefFn = void (*)(QirLibraryRef* ref);
// Runs the installation; returns its status when it has ended, calling the progress
// callback on the calling thread meanwhile. outSlot is set to 0 by the caller.
using QirStartWorkflowFn = int32_t (*)(const QirStartParams* params, void** outSlot);
// As QirStartWorkflowFn with a data XML text.
using QirStartWorkflowWithDataFn = int32_t (*)(const QirStartParams* params, const char* dataXml, void** outSlot);
// Hands out the last result text (an XML document) when text is not null.
using QirGetInstallStatusFn = void (*)(char** text);
// Frees a text handed out by qir_getInstallStatus and clears the pointer.
using QirFreeStringFn = void (*)(char** text);
}

namespace qir_entry {
inline constexpr const char* kCreateLibraryRef = "qir_createLibraryRef";
inline constexpr const char* kGetInstalledPackagesInfo = "qir_getInstalledPackagesInfo";
inline constexpr const char* kFreeLibraryRef = "qir_freeLibraryRef";
inline constexpr const char* kStartWorkflow = "qir_startWorkflow";
inline constexpr const char* kStartWorkflowWithData = "qir_startWorkflowWithData";
inline constexpr const char* kGetInstallStatus = "qir_getInstallStatus";
inline constexpr const char* kFreeString = "qir_freeString";
}  // namespace qir_entry
