// Installs the products shipped beside the installer with the async installer engine.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the operations default to doing nothing.
#pragma once

#include <string>

class AsyncProductInstallManager {
 public:
  virtual ~AsyncProductInstallManager() = default;
  // Sets the folder that holds the products list shipped beside the installer.
  virtual void setProductsFolder(const std::string& /*folder*/) {}
};
