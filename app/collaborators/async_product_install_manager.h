// Installs the products shipped beside the installer with the async installer engine.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the operations default to doing nothing.
#pragma once

#include <cstdint>
#include <string>

class AsyncProductInstallManager {
 public:
  virtual ~AsyncProductInstallManager() = default;
  // Sets the folder that holds the products list shipped beside the installer.
  virtual void setProductsFolder(const std::string& /*folder*/) {}
  // The number of products in the shipped products list; 0 when it is missing or invalid.
  virtual int32_t readProductsXml() { return 0; }
  // False in ESD mode; otherwise whether the context's selfUpdateVersion is above 5.0.
  virtual bool isAsyncInstallSupported() { return false; }
  // Installs each shipped product with the async installer engine.
  virtual void installAsyncProducts() {}
  // A product deployment event of the desktop service (its message data).
  virtual void processAsyncMessage(const std::string& /*data*/) {}
};
