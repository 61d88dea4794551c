// The library-download thread: finds the newest usable copy of the package-installation
// library (shipped, on the machine, or downloaded), checks its signer and loads it.
//
// The checked file and the loaded file are one and the same: the chosen copy is first copied
// into a fresh folder that only this process's user can write, and both the signature check
// and the load use that copy, so nobody can swap the file in between.

#include <cstdlib>
#include <string>
#include <vector>

#include "app/collaborators/asset_downloader.h"
#include "app/collaborators/collaborator_factories.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/qir/qir_interface.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_log.h"
#include "app/workflow/workflow_manager.h"
#include "foundation/crypto/crypt_utils.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/library_version.h"
#include "foundation/files/private_copy.h"
#include "foundation/strings/string_utils.h"

namespace {

constexpr const char* kDownloadFolderName = "LUBOSK";
constexpr const char* kPackageExtension = "qirx";
constexpr const char* kChainSeparator = "{|}";
// The code-signature stand-in keeps an item's signature in a file beside it.
constexpr const char* kSignatureSuffix = ".p7s";

// Copies the machine's library and, when present, its signature beside it.
bool copyWithSignature(const std::string& source, const std::string& destination) {
  if (!FileUtils::copyFile(source, destination, true)) return false;
  const std::string signature = source + kSignatureSuffix;
  return !FileUtils::fileExists(signature) || FileUtils::copyFile(signature, destination + kSignatureSuffix, true);
}

// The first (signing) entry of a signer chain.
std::string leafSigner(const std::string& chain) {
  const size_t end = chain.find(kChainSeparator);
  return end == std::string::npos ? chain : chain.substr(0, end);
}

}  // namespace

void* WorkflowManager::downloadQirThreadProc(void*) {
  ZUVUUtils::setCurrentThreadName("QirDownload");
  ApplicationContext* ctx = context();
  if (ctx && ctx->workflowManager) ctx->workflowManager->handleDownloadQIRState();
  return nullptr;
}

void WorkflowManager::handleDownloadQIRState() {
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside handleDownloadQIRState");
  if (!downloadAndValidateQir()) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "Inside handleDownloadQIRState, Failed in download or load QIR ");
    return;
  }
  if (collectingLogs) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_WARN, nullptr, "Inside handleDownloadQIRState, Lct Workflow in progress");
    return;
  }
  setProgress(5);
  // A quit taken while the library loaded has ended the workflow; the installation must not
  // start over it.
  if (!moveState(DOWNLOADING_QIR, INSTALL_OLU)) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr,
           "Inside handleDownloadQIRState, the workflow has moved on (state %s); not installing",
           stateName(getCurrentState()).c_str());
    return;
  }
  syncWorkflowData();
}

bool WorkflowManager::downloadAndValidateQir() {
  ApplicationContext* ctx = context();
  if (!ctx) return false;
  std::string libraryPath;
  if (ctx->installerMode == kInstallerModeEsd || ctx->installerMode == kInstallerModeOemEsd) {
    FileUtils::getFolderPath(folder_type::kRunningProgramParent, libraryPath);
    FileUtils::appendPathComponent(libraryPath, "resources");
    FileUtils::appendPathComponent(libraryPath, kQirLibraryFileName);
  } else {
    std::string downloadFolder = ctx->getTempExtractionPath();
    FileUtils::appendPathComponent(downloadFolder, kDownloadFolderName);
    if (FileUtils::fileExists(downloadFolder)) FileUtils::deleteDirectory(downloadFolder, true);
    FileUtils::createDirectory(downloadFolder, false);
    VersionRecord required;
    StringUtils::parseVersion(applicationInfo.bootstrapperVersion, required);

    std::string machineCopy;
    FileUtils::getFolderPath(folder_type::kDidizIvorediRedira, machineCopy);
    FileUtils::appendPathComponent(machineCopy, "Core");
    FileUtils::appendPathComponent(machineCopy, kQirLibraryFileName);
    const bool machineCopyExists = FileUtils::fileExists(machineCopy);
    VersionRecord machineVersion;
    const bool versionRead =
        machineCopyExists && LibraryVersionUtils::GetDynamicLibraryVersion(machineCopy, machineVersion);

    if (versionRead && StringUtils::compareVersionTriples(machineVersion, required) >= 0) {
      libraryPath = downloadFolder;
      FileUtils::appendPathComponent(libraryPath, kQirLibraryFileName);
      if (!copyWithSignature(machineCopy, libraryPath)) {
        qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "failed to copy qir library from machine to %s",
               libraryPath.c_str());
        setWorkflowError(kErrorFileCopy, false);
        return false;
      }
      qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "QIR dll is latest on machine");
    } else {
      if (!machineCopyExists)
        qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "MachineQIRDLL not found at location: %s",
               machineCopy.c_str());
      else if (!versionRead)
        qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr,
               "Failed to get the MachineQIRDLL version from location: %s", machineCopy.c_str());
      std::unique_ptr<AssetDownloader> downloader = app::create(&app::CollaboratorFactories::assetDownloader);
      if (!downloader->downloadAsset(applicationInfo.bootstrapperManifestUrl, downloadFolder, false)) {
        qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Failed in download QIR ");
        return false;
      }
      std::vector<std::string> packages;
      FileUtils::listFilesWithExtension(downloadFolder, kPackageExtension, packages, true);
      libraryPath = downloadFolder;
      if (packages.size() == 1) {
        libraryPath = packages.front();
        FileUtils::stripLastPathComponent(libraryPath);
      }
      FileUtils::appendPathComponent(libraryPath, kQirLibraryFileName);
    }
  }

  // What is checked below is the private copy, and the private copy is what gets loaded.
  const std::string checkedCopy = zuvu::files::makePrivateCopy(libraryPath, ctx->getTempExtractionPath(), kSignatureSuffix);
  std::string chain;
  if (checkedCopy.empty() || CryptUtils::getCANameChain(checkedCopy, chain)) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr, "could not get the CANameChain of the library %s",
           libraryPath.c_str());
    setWorkflowError(kErrorFileCorrupted, false);
    return false;
  }
  // The signing certificate itself must be the maker's; a maker's name further up the chain
  // (or inside another company's name) does not count.
  if (leafSigner(chain) != qirSignerIdentity || !CryptUtils::isOrvixCertificateChain(chain)) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "QIR Validation Failed:Process certificate didnt match to Orvix certificate! CANameChain: %s",
           chain.c_str());
    setWorkflowError(kErrorQirValidation, false);
    return false;
  }
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "QIR validation successful");

  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_TRACE, nullptr, "Loading QIR from path %s", checkedCopy.c_str());
  if (!qirLibrary.load(checkedCopy)) {
    setErrorDescription("QIRLoadFailure");
    setWorkflowError(kErrorGeneral, false);
    return false;
  }
  return true;
}
