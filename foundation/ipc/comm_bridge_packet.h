// The packets of the named-pipe channel and their type numbers.
#pragma once

#include <cstdint>
#include <string>

// Packet type numbers. The channel itself makes CB_PktID_Error and CB_PktID_None; the others
// belong to its users and are listed here so that the numbers stay unique.
enum CB_PktID : int32_t {
  CB_PktID_GatewayInit = 1,           // parent/child: initial message of the gateway
  CB_PktID_MediatorToChild = 2,       // parent/child: view-mediator message
  CB_PktID_MediatorToParent = 3,      // parent/child: view-mediator message, other direction
  CB_PktID_Error = 4,                 // made by the channel on a read or write failure
  CB_PktID_Terminate = 5,             // the peer ends the exchange
  CB_PktID_WorkflowData = 6,          // parent/child: workflow data
  CB_PktID_ProxyCredentials = 7,      // parent/child: proxy credentials
  CB_PktID_WorkflowProgress = 8,      // parent/child: workflow progress
  CB_PktID_SelfUpdateVersion = 9,     // parent/child: self-update version
  CB_PktID_InstallHelper = 10,        // install helper: handshake and re-initialisation messages
  CB_PktID_LogCollectorManifest = 16, // parent/child: the log collector's manifest address
  CB_PktID_LogCollectorStart = 17,    // parent/child: start of the log collector
  CB_PktID_None = 0xffff,             // no packet: what readPacket hands out for an empty queue
};

// The reserved word of every packet the system builds.
constexpr int32_t kCommBridgeReserved = 0xffff;
// Largest payload length on the wire, its terminating NUL included.
constexpr int32_t kCommBridgeMaxPayload = 409600;

struct CommBridgePacket {
  int32_t packetType = CB_PktID_None;
  int32_t reserved = kCommBridgeReserved;
  int32_t payloadLength = 0;  // payload bytes plus the terminating NUL
  std::string payload;
};
