// Async products install next to the desktop application, before the requested product. From
// installation media the elevated child installs each one listed in the media's
// "products.xml" with the async installer engine; otherwise the desktop service installs them
// and reports product deployment events, which become the installer's async progress and move
// the workflow on to the product installation when they end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/collaborators/async_product_install_manager.h"

namespace install {

// Event types of a product deployment event.
enum AsyncEventType : int32_t {
  kAsyncEventUnknown = -1,  // any other text
  kAsyncEventStart = 0,     // "Start"
  kAsyncEventProgress = 1,  // "Progress"
  kAsyncEventEnd = 2,       // "End"
  kAsyncEventError = 3,     // "Error"
};

// One product deployment event.
struct AsyncProgressMsg {
  std::string productCode;
  int32_t eventType = kAsyncEventUnknown;
  int32_t progress = 0;  // read only for "Progress"
};

class AsyncProductInstallManager : public ::AsyncProductInstallManager {
 public:
  AsyncProductInstallManager() = default;
  // Closes the messaging library's dispatch first, so no event reaches it while it goes.
  ~AsyncProductInstallManager() override;
  void setProductsFolder(const std::string& folder) override { productsFolder = folder; }
  // Fills driverXmlPaths from the products folder's "products.xml"; their number, 0 when the
  // file is missing, does not load or lists nothing.
  int32_t readProductsXml() override;
  // Runs the engine for every listed product in turn, showing the progress; false when a
  // driver file is missing or a run failed (the later ones run all the same).
  bool installAsyncProductsWithResult();
  void installAsyncProducts() override { installAsyncProductsWithResult(); }
  // False from installation media (mode 1); else whether the self-update version is above 5.0.
  bool isAsyncInstallSupported() override;
  // Applies the event when its product code is exactly "ASYNC".
  void processAsyncMessage(const std::string& data) override;
  // Reads the event; false for empty data or data that is not XML.
  static bool parseAsyncProgressMsg(const std::string& data, AsyncProgressMsg& message);
  // Applies one event to the page and the workflow while INSTALLING_ASYNC_PRODUCT.
  void handleAsyncProgress(const AsyncProgressMsg& message);

  // "Skarn/Setup" in the maker's desktop-common folder.
  static std::string enginePath();

  std::string productsFolder;
  std::vector<std::string> driverXmlPaths;
};

}  // namespace install
