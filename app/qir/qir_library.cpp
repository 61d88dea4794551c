/*
 * Loads the package-installation library and binds each of its entries by name, and clears them
 * again before unloading. Entries the library lacks stay null, and hasVersionQuery and
 * hasStartEntry report which sets are usable.
 */
#include "app/qir/qir_library.h"

namespace {

template <typename Fn>
Fn lookUp(const NativeLibrary& library, const char* name) {
  return reinterpret_cast<Fn>(library.getSymbol(name));
}

}  // namespace

bool QirLibrary::load(const std::string& path) {
  // An earlier load wins even when a different path is passed, so the entries keep pointing into
  // the library already loaded.
  if (library_.isLoaded()) return true;
  if (!library_.load(path)) return false;
  createLibraryRef = lookUp<QirCreateLibraryRefFn>(library_, qir_entry::kCreateLibraryRef);
  getInstalledPackagesInfo = lookUp<QirGetInstalledPackagesInfoFn>(library_, qir_entry::kGetInstalledPackagesInfo);
  freeLibraryRef = lookUp<QirFreeLibraryRefFn>(library_, qir_entry::kFreeLibraryRef);
  startWorkflow = lookUp<QirStartWorkflowFn>(library_, qir_entry::kStartWorkflow);
  startWorkflowWithData = lookUp<QirStartWorkflowWithDataFn>(library_, qir_entry::kStartWorkflowWithData);
  getInstallStatus = lookUp<QirGetInstallStatusFn>(library_, qir_entry::kGetInstallStatus);
  freeString = lookUp<QirFreeStringFn>(library_, qir_entry::kFreeString);
  return true;
}

void QirLibrary::unload() {
  // The entries are cleared before the library goes, so none is left pointing into unloaded code.
  createLibraryRef = nullptr;
  getInstalledPackagesInfo = nullptr;
  freeLibraryRef = nullptr;
  startWorkflow = nullptr;
  startWorkflowWithData = nullptr;
  getInstallStatus = nullptr;
  freeString = nullptr;
  library_.unload();
}
