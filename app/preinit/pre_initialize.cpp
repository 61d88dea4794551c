// Pre-initialisation of the application context: the command line, the modes, the sources
// of the configuration store in their order, update detection and the ESD layout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "app/collaborators/async_product_install_manager.h"
#include "app/collaborators/ingest.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/config/config_guid_handler.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/preinit/main_bundle.h"
#include "app/qir/qir_library.h"
#include "app/workflow/relaunch_options.h"
#include "app/workflow/workflow_manager.h"
#include "compat/address/address_for_log.h"
#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/locale/locale_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_document.h"

namespace {

// The module name that every log line in this file carries.
constexpr const char* kModule = "ApplicationContext";
constexpr const char* kSharedConfigFile = "M3Config.xml";
// Matches each property of the qev.bootstrapper namespace; parseOluConfigXml copies each match's
// name and text into the store.
constexpr const char* kSharedConfigProperties = "/M3Config/config/namespace[@name='qev.bootstrapper']/property";
// The version of the installed package element named OLUC, in the report that
// getInstalledPackagesInfo returns.
constexpr const char* kInstalledCoreVersion =
    "/package_installation_info/installed_package_element[name='OLUC']/version";

namespace option {
// Option names read from the command line in preInitialize.
constexpr const char* kPipeName = "pipename";
constexpr const char* kWorkflowId = "workflowId";
constexpr const char* kBoskInstallerWorkflowId = "boskInstallerWorkflowID";
constexpr const char* kLocale = "locale";
constexpr const char* kEnvironment = "environment";
constexpr const char* kKwzWorkflow = "kwzWorkFlow";
constexpr const char* kSourcePath = "sourcePath";
constexpr const char* kDelayLaunch = "delayLaunch";
constexpr const char* kMode = "mode";
}  // namespace option

// Flushed at once, so each line is out while the run goes on, even when standard output is a pipe
// and so fully buffered.
void printLine(const char* text) {
  std::fputs(text, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

// False both when the folder type cannot be resolved and when its path does not exist.
bool folderExists(FolderType type) {
  std::string path;
  return FileUtils::getFolderPath(type, path) && FileUtils::fileExists(path);
}

// caps.db in the maker's machine folder is touched (or made empty) on every root run.
void touchCapsDb() {
  // Nothing happens when the folder type cannot be resolved.
  std::string folder;
  if (!FileUtils::getFolderPath(folder_type::kOrvixLocal, folder)) return;
  FileUtils::appendPathComponent(folder, "caps");
  std::string path = folder;
  FileUtils::appendPathComponent(path, "caps.db");
  // An existing file only has its times set; its contents are never rewritten.
  if (FileUtils::fileExists(path)) {
    // Through a descriptor of the very file: no link at the name, a regular file with one name,
    // and root's own, so nothing another user made or points at has its times set by root.
    const compat::OwnedFd file(compat::nolinks::openFile(path, O_RDONLY, 0));
    struct stat status {};
    // futimens with a null pointer sets both access and modification times to now.
    const bool touched = file.valid() && ::fstat(file.get(), &status) == 0 && status.st_uid == ::geteuid() &&
                         ::futimens(file.get(), nullptr) == 0;
    if (!touched)
      qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
             "Failed to change modified datetime of caps.db at path: %s", path.c_str());
    return;
  }
  // A missing caps folder is made first; when that fails, no file is written.
  if (!FileUtils::createDirectory(folder, false)) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Failed to create caps directory at path: %s", folder.c_str());
    return;
  }
  // Written by root into a machine folder: the link check stays on.
  if (!CreateFileWithContentAtPath(path, ""))
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Failed to create caps.db at path: %s", path.c_str());
}

}  // namespace

// Sources are read in a fixed order: the bundle's config XML, then the embedded data or the GUID
// handler, then the shared file, then the environment option. Returns false only when a silent run
// is asked for without admin rights on an ESD layout. Every other path returns true, even when a
// source fails to load.
bool ApplicationContext::preInitialize(int argc, char** argv) {
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Pre initializing the application");
  commandLine.parse(argc, argv);
  // A pipe name on the command line marks this process as a child. Only a child takes sourcePath
  // from its command line, both here and in readEmbeddedDataFromDmg.
  childProcess = commandLine.hasArgument(option::kPipeName);
  // Clean-up mode needs both the parent's pid and the volume name; either one alone does not set
  // it.
  cleanupMode =
      commandLine.hasArgument(relaunch_option::kParentPid) && commandLine.hasArgument(relaunch_option::kVolumeName);

  // Uses isAdmin as it stands before the test workflow below may set it, so a TEST run not already
  // admin leaves caps.db alone.
  if (isAdmin) touchCapsDb();

  std::string pipeName;
  // The helper pipe name is a fresh GUID on each run, separate from any pipename passed in.
  StringUtils::createGUID(pipeName);
  installHelperPipeName = pipeName;
  commandLine.getArgumentValue(option::kWorkflowId, workflowId);
  commandLine.getArgumentValue(option::kBoskInstallerWorkflowId, boskInstallerWorkflowId);

  // The OS UI locale is the default; a locale option, when given, is read into the same variable
  // afterwards.
  LocaleUtils::getUILocale(locale);
  commandLine.getArgumentValue(option::kLocale, locale);
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "OS locale set to: %s", locale.c_str());

  // First source: the bundle's configuration XML.
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Extracting config xml");
  const std::string configText = app::readBundleResource("config", "xml");
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Config xml extracted");
  configXml.parseConfigXml(configText);

  // A SAP code of TEST selects the test workflow and sets admin rights for the rest of the run.
  testWorkflow = configXml.getSapCode() == "TEST";
  if (testWorkflow) {
    qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "Entering test workflow");
    isAdmin = true;
  }

  // Second source: the parameters embedded in the disk image, or else its name's codes.
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Extracting embedded data");
  std::string embedded;
  // Three outcomes. Decoded, non-empty data is applied as JSON; decoded but empty data is only
  // logged; a failed read or decode falls back to the GUID handler. An empty payload therefore
  // does not trigger the fallback.
  if (readEmbeddedData(embedded)) {
    if (!embedded.empty()) {
      qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Found embedded data");
      if (configXml.readEmbeddedJsonValues(embedded))
        qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr,
               "Embedded Json contextParams : %s", configXml.getContextParams().c_str());
      else
        qevLog(kModule, zuvu::LOG_LEVEL_WARN, "InitError", "Failed to initialize with embedded json data");
    } else {
      qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Empty embedded data found in the binary");
    }
  } else if (!configGuidHandler->initConfigWithGuid()) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Failed to initialize decode utils");
  }
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Parsing configuration xml");

  // Third source: the family's shared configuration file; then the command line.
  parseOluConfigXml();
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Configuration xml parsed");
  std::string environment;
  // Applied after the shared file has been read.
  if (commandLine.getArgumentValue(option::kEnvironment, environment)) configXml.setEnvironment(environment);

  // A string flag, reset on every pre-initialisation and set to "true" only on the LUD-only path
  // below.
  kwzWorkflow = "false";
  std::string session;
  // The session id is a fresh GUID with its braces removed: a GUID written {x} becomes x.
  StringUtils::createGUID(session);
  StringUtils::replaceAll(session, "{", "");
  StringUtils::replaceAll(session, "}", "");
  sessionId = session;

  // Either folder marks an update. The installed version is passed on only when the lookup
  // succeeds, and a null singleton is skipped.
  if (folderExists(folder_type::kDazuzUdurodApp) || folderExists(folder_type::kDidizIvorediRedira)) {
    updateWorkflow = true;
    VODWrapper* vod = VODWrapper::getInstance();
    Ingest* ingest = Ingest::getInstance();
    if (vod) vod->workflowType = "Update";
    if (ingest) ingest->updateWorkflow = true;
    std::string version;
    if (getInstalledApplicationVersion(version)) {
      if (vod) vod->installedVersion = version;
      if (ingest) ingest->currentVersion = version;
    }
  }

  bool esdRun = false;
  // Only a LUD-only configuration looks for the ESD layout; otherwise esdRun stays false and
  // installerMode is not set here.
  if (configXml.isLUDOnly()) {
    if (commandLine.hasArgument(option::kKwzWorkflow)) kwzWorkflow = "true";
    // The layout is looked for in the folder holding the bundle. A child with a non-empty
    // sourcePath looks there for packages and products instead, while the library is still looked
    // for beside the bundle.
    std::string beside = app::mainBundlePath();
    FileUtils::stripLastPathComponent(beside);
    std::string packages = beside, resources = beside, products = beside;
    std::string sourcePath;
    if (childProcess && commandLine.getArgumentValue(option::kSourcePath, sourcePath) && !sourcePath.empty()) {
      packages = sourcePath;
      products = sourcePath;
    }
    FileUtils::appendPathComponent(packages, "packages");
    FileUtils::appendPathComponent(resources, "resources");
    FileUtils::appendPathComponent(resources, kQirLibraryFileName);
    FileUtils::appendPathComponent(products, "products");

    // fileExistsAtPath also reports the type: packages must be a folder and the library a file.
    bool packagesIsFolder = false, libraryIsFolder = false;
    const bool packagesExist = FileUtils::fileExistsAtPath(packages, packagesIsFolder);
    const bool libraryExists = FileUtils::fileExistsAtPath(resources, libraryIsFolder);
    // The packages and the products' list are installed as root without a signature of their
    // own: a root process takes them only from where nobody but root can change them.
    // (Nobody else can add a products folder beside packages that only root can change.)
    const bool layoutUsable =
        app::usableAsRoot(packages) && (!FileUtils::fileExists(products) || app::usableAsRoot(products));
    // A folder that is not there is nobody's to change: the run simply has no packages.
    const bool packagesThere = app::entryAt(packages);
    std::string mode;
    // Both silent and RVT ask for a silent run; RVT also marks it as a silent update.
    const bool silentAsked =
        commandLine.getArgumentValue(option::kMode, mode) && (mode == "silent" || mode == "RVT");
    // The first branch is a packages entry that is missing and fails the root check; the second is
    // packages present but changeable by another user. With a usable layout, neither message
    // appears. Standard error is written only when a silent run was asked for.
    if (!layoutUsable && !packagesThere) {
      qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "There are no packages beside %s", beside.c_str());
      if (silentAsked)
        std::fprintf(stderr,
                     "There are no packages beside %s: a silent installation installs the packages shipped beside "
                     "the installer, and the run goes on as a windowed installation.\n",
                     beside.c_str());
    } else if (!layoutUsable) {
      qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
             "The packages beside %s can be changed by another user; not installing them as root", beside.c_str());
      // An administrator who asked for a silent run learns at once why it will not be one.
      if (silentAsked)
        std::fprintf(stderr,
                     "The packages beside %s can be changed by another user: a root installation does not install "
                     "them, and the run goes on as a windowed installation.\n",
                     beside.c_str());
    }
    // All five conditions are needed; if any fails, esdRun stays false and the mode is left as it
    // was.
    if (packagesExist && packagesIsFolder && libraryExists && !libraryIsFolder && layoutUsable) {
      esdRun = true;
      std::string delayLaunch;
      // Only the exact value "true" chooses OEM-ESD.
      if (commandLine.getArgumentValue(option::kDelayLaunch, delayLaunch) && delayLaunch == "true") {
        installerMode = kInstallerModeOemEsd;
        qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Installer running in OEM-ESD mode.");
      } else {
        installerMode = kInstallerModeEsd;
        qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Installer running in ESD mode.");
      }
      std::string applicationInfo = packages;
      FileUtils::appendPathComponent(applicationInfo, "ApplicationInfo.xml");
      // Read from the packages folder, so with a sourcePath it comes from the source too.
      workflowManager->initializeApplicationXML(applicationInfo);
      if (FileUtils::fileExists(products)) asyncProductInstallManager->setProductsFolder(products);

      // The start line is printed before the admin check, so a refused run shows both lines.
      if (silentAsked) {
        qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Installer running in silent mode.");
        silentMode = true;
        silentUpdate = mode == "RVT";
        printLine("Starting installer...");
        if (!isAdmin) {
          qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Installer not in admin mode. Quitting.");
          printLine("Please run in admin mode. Quitting.");
          return false;
        }
      }
      // A KRVT SAP code makes a silent update even when no silent mode was asked for.
      if (configXml.getSapCode() == "KRVT") silentUpdate = true;
      // RVT wins over ESD-Update, which wins over ESD. This replaces the Update type set earlier.
      if (VODWrapper* vod = VODWrapper::getInstance())
        vod->workflowType = silentUpdate ? "RVT" : updateWorkflow ? "ESD-Update" : "ESD";
    }
  }

  // Runs on every path that returns true, telling Ingest whether the run is ESD.
  if (Ingest* ingest = Ingest::getInstance()) ingest->initialize(esdRun);
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Application pre initialized successfully.");
  return true;
}

// Returns false, leaving the store untouched, when the folder cannot be resolved, the file is
// missing, root may not read it, it does not parse or it has no matching property. A property
// without a name attribute is stored under an empty key.
bool ApplicationContext::parseOluConfigXml() {
  std::string path;
  if (!FileUtils::getFolderPath(folder_type::kDazuzUdurodApp, path)) return false;
  FileUtils::appendPathComponent(path, kSharedConfigFile);
  if (!FileUtils::fileExists(path) || !app::usableAsRootOrSay(path)) return false;
  XmlDocument document;
  if (!document.loadFile(path)) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Could not initialize M3Config xml");
    return false;
  }
  int count = 0;
  const XmlNodeList properties = document.selectNodes(kSharedConfigProperties, &count);
  if (count <= 0) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "No qev property node found in M3Config xml");
    return false;
  }
  for (XmlNode property : properties) {
    if (!property) continue;
    const XmlStringMap attributes = XmlDocument::getAttributes(property);
    const auto name = attributes.find("name");
    const std::string key = name == attributes.end() ? std::string() : name->second;
    std::string value;
    XmlDocument::firstChildToString(property, value);
    configXml.setValue(key, value);
    // A shared setting may be a password or an address with credentials: logged as any value is.
    qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "Inside parseOluConfigXml. Added key:%s with value:%s",
           key.c_str(), compat::valueForLog(key, value).c_str());
  }
  return true;
}

// Loads the QIR library from the Core folder of the kDidizIvorediRedira folder, asks it for the
// installed packages' report for the application folder, and reads OLUC's version from it. A
// library root should not use is refused before loading. Each later failure unloads the library
// and logs.
bool ApplicationContext::getInstalledApplicationVersion(std::string& version) {
  std::string path;
  FileUtils::getFolderPath(folder_type::kDidizIvorediRedira, path);
  FileUtils::appendPathComponent(path, "Core");
  FileUtils::appendPathComponent(path, kQirLibraryFileName);
  QirLibrary library;
  if (!app::usableAsRoot(path) || !library.load(path)) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
           "getInstalledApplicationVersion: Failed to load QIR library at path: %s", path.c_str());
    return false;
  }
  if (!library.hasVersionQuery()) {
    library.unload();
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
           "getInstalledApplicationVersion: Invalid QIR library at path: %s", path.c_str());
    return false;
  }
  std::string applicationFolder;
  FileUtils::getFolderPath(folder_type::kDazuzUdurodApp, applicationFolder);
  QirLibraryRef ref = nullptr;
  // Any non-zero result from createLibraryRef is a failure.
  if (library.createLibraryRef(&ref, applicationFolder.c_str()) != 0) {
    library.unload();
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "getInstalledApplicationVersion: error in qir_createLibraryRef");
    return false;
  }
  const char* info = nullptr;
  const int result = library.getInstalledPackagesInfo(ref, &info);
  // The text belongs to the library's handle: copied before the handle is freed.
  const std::string text = result == 0 && info ? info : "";
  // The ref is freed and the library unloaded before the result is checked, so nothing stays
  // loaded on any path after this point.
  library.freeLibraryRef(&ref);
  library.unload();
  if (result != 0) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
           "getInstalledApplicationVersion: error in qir_getInstalledPackagesInfo");
    return false;
  }
  XmlDocument document;
  if (!document.loadString(text)) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "getInstalledApplicationVersion: invalid xml");
    return false;
  }
  if (!document.getValue(kInstalledCoreVersion, version)) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "getInstalledApplicationVersion: no package for 'OLUC' found.");
    return false;
  }
  return true;
}
