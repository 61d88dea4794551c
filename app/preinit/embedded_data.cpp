// The application context's reading of its own disk image: which image the installer runs
// from, and the context parameters embedded in it.
#include <cstring>
#include <memory>

#include "app/config/embedded_params.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/preinit/main_bundle.h"
#include "app/preinit/mounted_volumes.h"
#include "compat/platform/paths.h"
#include "foundation/files/file_utils.h"
#include "foundation/strings/base64.h"
#include "foundation/system/os_info.h"

namespace {

// The module name that every log line in this file carries.
constexpr const char* kModule = "ApplicationContext";

// True when prefix is the start of text. compare clips the range to what text has, so a text
// shorter than prefix gives false and an empty prefix gives true.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// Gets the base64 value out of the image's property list through readEmbeddedDataFromDmg and
// decodes it. Returns false when either step fails. A decoded length of zero still returns true
// with text empty, which preInitialize logs as empty embedded data instead of falling back to the
// GUID handler.
bool ApplicationContext::readEmbeddedData(std::string& text) {
  std::string value;
  if (!readEmbeddedDataFromDmg(value)) return false;
  std::unique_ptr<unsigned char[]> bytes;
  int32_t length = 0;
  if (!utilDecodeBase64Data(value.c_str(), value.size(), &bytes, length)) return false;
  // Cleared first, so an empty decoding leaves no earlier content behind.
  text.clear();
  // Every decoded byte counts, NULs included.
  if (length > 0 && bytes) text.assign(reinterpret_cast<const char*>(bytes.get()), static_cast<size_t>(length));
  return true;
}

// Finds the image, refuses it when root could be reading a file another user can change, reads its
// property list and takes the product details from it. Only a child process takes sourcePath from
// its command line. installerDmgPath and mountedVolumePath are filled as side effects of
// getSelfDmgPath.
bool ApplicationContext::readEmbeddedDataFromDmg(std::string& value) {
  std::string sourcePath;
  if (childProcess) commandLine.getArgumentValue("sourcePath", sourcePath);
  if (!getSelfDmgPath(sourcePath, installerDmgPath, mountedVolumePath)) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Unable to fetch mounted DMG path");
    return false;
  }
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Mounted DMG path : %s", installerDmgPath.c_str());
  if (!app::usableAsRoot(installerDmgPath)) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
           "The DMG at %s can be changed by another user; not reading it as root", installerDmgPath.c_str());
    return false;
  }
  std::string plist;
  int errorNumber = 0;
  const embedded_params::PlistRead read = embedded_params::readImagePropertyList(installerDmgPath, plist, errorNumber);
  if (read == embedded_params::PlistRead::kOpenFailed) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
           "Unable to read DMG file from path: %s with errorCode [%d]", installerDmgPath.c_str(),
        errorNumber);
    return false;
  }
  // Any result other than a read or an open failure ends quietly, with no log line.
  if (read != embedded_params::PlistRead::kRead) return false;
  return embedded_params::findProductDetails(plist, value);
}

// With a sourcePath, the bundle's own last component is appended to it, so the search looks for
// the same bundle name under the source. For example, bundle /tmp/x/Setup.app with sourcePath
// /Volumes/Inst gives /Volumes/Inst/Setup.app.
bool ApplicationContext::getSelfDmgPath(const std::string& sourcePath, std::string& imagePath,
                                        std::string& mountPath) {
  std::string appPath = app::mainBundlePath();
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr,
         "getSelfDmgPath sourcePathValue: %s appPath: %s ", sourcePath.c_str(), appPath.c_str());
  std::string bundleName;
  FileUtils::getLastPathComponent(appPath, bundleName);
  if (!sourcePath.empty()) {
    appPath = sourcePath;
    FileUtils::appendPathComponent(appPath, bundleName);
  }

  OSVersion os;
  GetCurrentOSVersion(os);
  // From 10.12 on, a volume matches when its same-named entry has the bundle's contents; before
  // that, it matches by path prefix. On an older system, a bundle path outside the volumes folder
  // therefore fails at once.
  const bool recent = os.major > 10 || (os.major == 10 && os.minor >= 12);
  // The volumes folder of the Mac layout, below the system root.
  const std::string volumesFolder = compat::paths::machine("/Volumes");
  if (!startsWith(appPath, volumesFolder) && !recent) {
    imagePath.clear();
    return false;
  }

  std::string appLastComponent;
  FileUtils::getLastPathComponent(appPath, appLastComponent);
  for (const app::MountedVolume& volume : app::listMountedVolumes()) {
    const std::string volumePath = volume.path;
    std::string slashed = volumePath;
    if (slashed.empty() || slashed.back() != '/') slashed += "/";
    qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr,
           "getSelfDmgPath volumePath: %s volumePathWithSlash: %s ", volumePath.c_str(),
        slashed.c_str());
    // Entries outside the volumes folder, such as the system root that defaultVolumes lists first,
    // are skipped.
    if (!startsWith(volumePath, volumesFolder + "/")) continue;
    const bool isInstallerVolume =
        recent ? app::contentsEqualAtPaths(appPath, slashed + appLastComponent) : startsWith(appPath, slashed);
    qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "getSelfDmgPath isValidVolume %d", isInstallerVolume ? 1 : 0);
    if (!isInstallerVolume) continue;

    // The first matching volume decides. One not known to be removable (false, or unreadable and
    // so empty) ends the search in failure without trying later volumes.
    if (!volume.removable.value_or(false)) {
      imagePath.clear();
      return false;
    }
    mountPath = volumePath;
    std::string found;
    // mountPath is already set even when no image is found for the volume.
    if (app::findImageForVolume(volumePath, found)) {
      imagePath = found;
      return true;
    }
    imagePath.clear();
    return false;
  }
  imagePath.clear();
  return false;
}
