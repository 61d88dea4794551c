/*
 * Loads the messaging library from a signed private copy, resolves its initialise, close and send
 * exports, and registers the installer as a client with the static onMessage as its callback.
 * Messages go out only after initializeFerrow has succeeded. Incoming ones pass through onMessage,
 * which holds gDispatchMutex shared while it hands a message to a manager of the application
 * context. closeDispatch takes the same mutex exclusively, so a manager being deleted first waits
 * for a dispatch in progress and then receives nothing more. The destructor closes the client
 * before it unloads the library.
 */
#include "install/handover/vivuzo_ziduzez_helper.h"

#include <dlfcn.h>

#include <mutex>
#include <shared_mutex>

#include "app/collaborators/async_product_install_manager.h"
#include "app/collaborators/lud_manager.h"
#include "app/collaborators/product_install_manager.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/qir/qir_interface.h"
#include "foundation/files/file_utils.h"
#include "install/signature/signed_library_copy.h"

namespace install {
namespace {

constexpr const char* kModule = "VivuzoZiduzezHelper";
constexpr const char* kClientName = "LUDI";
constexpr const char* kSender = "ODCS";
constexpr const char* kLibraryFolder = "TLU";

// Every log line of this file is tagged with kModule and passes no extra context.
#define FERROW_LOG(level, ...) qevLog(kModule, level, nullptr, __VA_ARGS__)

// The managers' kinds of apps back-end messages.
constexpr int kAppsBLRegistrationAck = 0;
// These equal the values of AppsBLMessageKind that processAppsBLMsg reads: 0 is the registration
// acknowledgement and 1 a status message.
constexpr int kAppsBLStatus = 1;

// Dispatches hold it shared; closing takes it whole, so no manager goes while a message is
// handed to it.
std::shared_mutex gDispatchMutex;
// False until an initialisation succeeds and again after closeDispatch; read only under
// gDispatchMutex.
bool gDispatchOpen = false;

// Casts the library's symbol to the export's function type; every caller treats a null result as a
// missing export and fails the initialisation.
template <typename Fn>
Fn lookUp(const NativeLibrary& library, const char* name) {
  return reinterpret_cast<Fn>(library.getSymbol(name));
}

}  // namespace

VivuzoZiduzezHelper::VivuzoZiduzezHelper() : signerIdentity(kQirSignerIdentity) {}

// library.isLoaded() is checked because closeFerrowFn can survive from an earlier call while the
// library is gone, and an unloaded library's function must not be called.
VivuzoZiduzezHelper::~VivuzoZiduzezHelper() {
  // Closing first ends the library's callback thread, so no message arrives while the rest goes.
  if (library.isLoaded() && closeFerrowFn) closeFerrowFn();
  libraryInitialized = false;
  library.unload();
}

std::string VivuzoZiduzezHelper::libraryPath() {
  std::string path;
  FileUtils::getFolderPath(folder_type::kDidizIvorediRedira, path);
  FileUtils::appendPathComponent(path, kLibraryFolder);
  FileUtils::appendPathComponent(path, kFerrowLibraryFileName);
  return path;
}

bool VivuzoZiduzezHelper::initializeFerrow() {
  FERROW_LOG(zuvu::LOG_LEVEL_DEBUG, "initialize VivuzoZiduzez");
  if (libraryInitialized) {
    FERROW_LOG(zuvu::LOG_LEVEL_DEBUG, "Already initialized. return");
    return true;
  }
  // On a retry after a failed lookup or initialisation the library is already loaded, so only the
  // exports are resolved again.
  if (!library.isLoaded()) {
    // The library runs inside the installer, so it is loaded only once its signer is known to
    // be the maker, and from a private copy that nobody can swap after the check.
    ApplicationContext* ctx = ApplicationContext::peekInstance();
    const std::string copy =
        makeSignedPrivateCopy(libraryPath(), ctx ? ctx->getTempExtractionPath() : std::string(), signerIdentity);
    if (copy.empty()) {
      FERROW_LOG(zuvu::LOG_LEVEL_ERROR, "%s at %s does not carry the maker's signature; not loading it",
                 kFerrowLibraryFileName, libraryPath().c_str());
      return false;
    }
    // dlerror keeps the last error of any earlier dl call; clearing it here means a null result
    // below means this load set no message.
    dlerror();  // only an error of this load may be reported below
    if (!library.load(copy)) {
      if (const char* error = dlerror())
        FERROW_LOG(zuvu::LOG_LEVEL_WARN, "Could not load library %s : Error : %s", kFerrowLibraryFileName, error);
      return false;
    }
  }
  initializeFerrowFn = lookUp<FerrowInitializeFn>(library, ferrow_entry::kInitialize);
  if (!initializeFerrowFn) {
    FERROW_LOG(zuvu::LOG_LEVEL_ERROR, "Could not get handle to %s lib function initializeFerrow() !",
               kFerrowLibraryFileName);
    return false;
  }
  closeFerrowFn = lookUp<FerrowCloseFn>(library, ferrow_entry::kClose);
  if (!closeFerrowFn) {
    FERROW_LOG(zuvu::LOG_LEVEL_ERROR, "Could not get handle to %s lib function closeFerrow() !", kFerrowLibraryFileName);
    return false;
  }
  sendMessageFn = lookUp<FerrowSendMessageFn>(library, ferrow_entry::kSendMessage);
  if (!sendMessageFn) {
    FERROW_LOG(zuvu::LOG_LEVEL_ERROR, "Could not get handle to %s lib function sendMessage() !", kFerrowLibraryFileName);
    return false;
  }
  // A nonzero result leaves libraryInitialized false, so a later call tries again with the same
  // loaded library.
  if (initializeFerrowFn(gQevLogCallback, kClientName, &VivuzoZiduzezHelper::onMessage) != 0) {
    FERROW_LOG(zuvu::LOG_LEVEL_ERROR, "%s lib function initializeFerrow() returned error!", kFerrowLibraryFileName);
    return false;
  }
  {
    std::unique_lock<std::shared_mutex> lock(gDispatchMutex);
    gDispatchOpen = true;
  }
  // Set last, after all three exports are stored, so a sender on another thread that sees true
  // never calls a null sendMessageFn.
  libraryInitialized = true;
  return true;
}

void VivuzoZiduzezHelper::closeDispatch() {
  std::unique_lock<std::shared_mutex> lock(gDispatchMutex);
  gDispatchOpen = false;
}

void VivuzoZiduzezHelper::sendMessageToAppBL(const std::string& name, const std::string& data) {
  // The message borrows name's and data's buffers, which stay valid until sendMessageFn returns.
  const FerrowOutgoingMessage message{name.c_str(), data.c_str(), kSender, "", 0};
  FERROW_LOG(zuvu::LOG_LEVEL_INFO, "sending Msg to AppsBL %s", name.c_str());
  // The log line is written even when nothing is sent, so the log shows requests made before the
  // library was ready.
  if (!libraryInitialized) return;
  sendMessageFn(&message);
}

void VivuzoZiduzezHelper::onMessage(const FerrowIncomingMessage* message) {
  if (!message || !message->name) return;
  const std::string name = message->name;
  // A null data pointer becomes an empty string, so a manager never receives a null body.
  const std::string data = message->data ? message->data : "";
  FERROW_LOG(zuvu::LOG_LEVEL_TRACE, "Msg received: %s  !", name.c_str());
  FERROW_LOG(zuvu::LOG_LEVEL_TRACE, "Msg data: %s  !", data.c_str());
  // The lock is taken only after name and data are copied, so building the strings never delays
  // closeDispatch; it is held until the manager's handler returns.
  std::shared_lock<std::shared_mutex> lock(gDispatchMutex);
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  // A closed dispatch, a missing context or a shutting-down context drops the message before any
  // manager is touched.
  if (!gDispatchOpen || !ctx || ctx->shuttingDown) return;
  if (name == ferrow_message::kProductDeploymentEvent) {
    if (ctx->asyncProductInstallManager) ctx->asyncProductInstallManager->processAsyncMessage(data);
  } else if (name == ferrow_message::kAppsUILoaded) {
    if (ctx->ludManager) ctx->ludManager->handleAppsLoadedMessage();
  } else if (name == ferrow_message::kRegistrationAck) {
    if (ctx->productInstallManager) ctx->productInstallManager->processAppsBLMsg(kAppsBLRegistrationAck, "");
  } else if (name == ferrow_message::kStatus) {
    if (ctx->productInstallManager) ctx->productInstallManager->processAppsBLMsg(kAppsBLStatus, data);
  }
}

}  // namespace install
