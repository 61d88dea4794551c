// The package-installation library loaded from one path, with its entries resolved by name.
#pragma once

#include <string>

#include "app/qir/qir_interface.h"
#include "foundation/dynlib/native_library.h"

class QirLibrary {
 public:
  QirLibrary() = default;
  QirLibrary(const QirLibrary&) = delete;
  QirLibrary& operator=(const QirLibrary&) = delete;

  // Loads the library at path and looks up every entry; true when it loaded (entries it lacks
  // stay null). A library already loaded is kept.
  bool load(const std::string& path);
  // Unloads the library and forgets its entries.
  void unload();
  bool isLoaded() const { return library_.isLoaded(); }

  // True when the three entries of the version query are present.
  bool hasVersionQuery() const { return createLibraryRef && getInstalledPackagesInfo && freeLibraryRef; }
  // True when one of the two start entries is present.
  bool hasStartEntry() const { return startWorkflow || startWorkflowWithData; }

  // The entries; null when the library lacks one.
  QirCreateLibraryRefFn createLibraryRef = nullptr;
  QirGetInstalledPackagesInfoFn getInstalledPackagesInfo = nullptr;
  QirFreeLibraryRefFn freeLibraryRef = nullptr;
  QirStartWorkflowFn startWorkflow = nullptr;
  QirStartWorkflowWithDataFn startWorkflowWithData = nullptr;
  QirGetInstallStatusFn getInstallStatus = nullptr;
  QirFreeStringFn freeString = nullptr;

 private:
  NativeLibrary library_;
};
