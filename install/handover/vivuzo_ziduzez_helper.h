// The installer's wrapper around the desktop application's messaging library: loads the
// library once (a private copy, after its code-signature check), resolves its three exports,
// registers the installer as the client "LUDI", sends messages to the apps back end and hands
// each incoming message to the manager that waits for it.
#pragma once

#include <atomic>
#include <string>

#include "app/collaborators/vivuzo_ziduzez_helper.h"
#include "foundation/dynlib/native_library.h"
#include "install/handover/ferrow_interface.h"

namespace install {

class VivuzoZiduzezHelper : public ::VivuzoZiduzezHelper {
 public:
  VivuzoZiduzezHelper();
  // Closes the library's client (when its close export was found) and unloads it.
  ~VivuzoZiduzezHelper() override;
  VivuzoZiduzezHelper(const VivuzoZiduzezHelper&) = delete;
  VivuzoZiduzezHelper& operator=(const VivuzoZiduzezHelper&) = delete;

  // True when the library is (or already was) loaded and initialised. A failure (missing or
  // unsigned library, missing export, a nonzero initialisation result) is logged and may be
  // retried by a later call.
  bool initializeFerrow() override;
  // Sends one message with the sender "ODCS"; nothing is sent before the library is ready.
  void sendMessageToAppBL(const std::string& name, const std::string& data) override;
  // The library's message callback: dispatches the four handled names (compared exactly) to
  // the context's managers and ignores every other message.
  static void onMessage(const FerrowIncomingMessage* message);
  // Stops handing messages to the managers and waits for a dispatch in progress to end. The
  // managers call it as they go (the context deletes them before this wrapper, whose library
  // thread runs until then); a later successful initialisation opens the dispatch again.
  static void closeDispatch();

  bool isInitialized() const { return libraryInitialized.load(); }
  // "TLU/VivuzoZiduzez.dylib" in the maker's desktop-common folder.
  static std::string libraryPath();

  // The exact signing identity the library's signing certificate must carry.
  std::string signerIdentity;

 private:
  NativeLibrary library;
  FerrowInitializeFn initializeFerrowFn = nullptr;
  FerrowCloseFn closeFerrowFn = nullptr;
  FerrowSendMessageFn sendMessageFn = nullptr;
  // Read by senders on other threads (the product installation's time-out threads).
  std::atomic<bool> libraryInitialized{false};
};

}  // namespace install
