// The desktop application's messaging library as the installer sees it: its file name, its
// three exports and the two message records they pass. The library itself belongs to the
// product family; its stand-in in tools/ is built against this header.
#pragma once

#include <cstdint>

#include "foundation/log/log_sink.h"

inline constexpr const char* kFerrowLibraryFileName = "VivuzoZiduzez.dylib";

// One message handed to sendMessage; built by the sender for one call and released after it.
struct FerrowOutgoingMessage {
  const char* name;    // the message name
  const char* data;    // the message data: XML text or the empty text
  const char* sender;  // the sending component
  const char* reserved;
  int64_t reservedNumber;
};

// One message handed to the client's message callback: NUL-terminated texts, valid for the
// call only; a null data counts as empty.
struct FerrowIncomingMessage {
  const char* name;
  const char* data;
  const char* sender;
};

using FerrowMessageCallback = void (*)(const FerrowIncomingMessage* message);

extern "C" {
// Registers the client: from then on the library calls onMessage, on a thread of its own, for
// each message addressed to it. 0 on success.
using FerrowInitializeFn = int32_t (*)(LogCallback logCallback, const char* clientName, FerrowMessageCallback onMessage);
// Shuts the client down; no callback runs after it returns.
using FerrowCloseFn = int32_t (*)();
// Sends one message; the result carries no meaning for the installer.
using FerrowSendMessageFn = int32_t (*)(const FerrowOutgoingMessage* message);
}

namespace ferrow_entry {
inline constexpr const char* kInitialize = "initializeFerrow";
inline constexpr const char* kClose = "closeFerrow";
inline constexpr const char* kSendMessage = "sendMessage";
}  // namespace ferrow_entry

// The names of the messages the installer sends and handles.
namespace ferrow_message {
inline constexpr const char* kProductDeploymentEvent = "ferrow.SuiteMessage.any.oluc.app.ProductDeploymentEvent";
inline constexpr const char* kAppsUILoaded = "ferrow.SuiteMessage.any.oluc.app.AppsUILoaded";
inline constexpr const char* kRegistrationAck = "ferrow.SuiteMessage.oluc.apps.registrationAck";
inline constexpr const char* kStatus = "ferrow.SuiteMessage.oluc.apps.status";
inline constexpr const char* kRegister = "ferrow.SuiteMessage.oluc.apps.registerForStatusMessages";
inline constexpr const char* kDeregister = "ferrow.SuiteMessage.oluc.apps.deregisterForStatusMessages";
inline constexpr const char* kPerformAppAction = "ferrow.SuiteMessage.oluc.apps.performAppAction";
inline constexpr const char* kConfirmAppAction = "ferrow.SuiteMessage.oluc.apps.confirmAppAction";
}  // namespace ferrow_message
