// Plays the installer's parent on an elevated child's channel, as any local user may who had
// the child started for them: "elevation_parent <channel> <state> <until> <install helper
// channel> <seconds> [<service channel>]" opens the channel (its files made by this user), names
// the install helper's next channel in the gateway's first message, sends one workflow record
// asking for state (a number), then prints every state the child sends back, one a line, until
// it sends until, the channel closes or the seconds pass. With a service channel it then goes on
// as the parent does once the child has handed the install helper over: the handshake on the
// install helper's channel ("handshake ok" or "handshake failed"), the re-initialisation on the
// service channel ("reinit sent") and, as the desktop service, the handshake there ("service
// handshake ok" or "service handshake failed"). "elevation_parent --install-helper <install
// helper channel> <service channel>" does only that last part. "elevation_parent --flood
// <channel> <seconds>" opens the channel, prints "open", and for the seconds writes packets of the
// largest size, of a type the child does not handle, as fast as the channel takes them.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/workflow/workflow_data.h"
#include "foundation/ipc/comm_bridge.h"
#include "foundation/strings/base64.h"
#include "install/install_helper/install_helper_interface.h"

namespace {

int send(CommBridge& bridge, int32_t type, const std::string& payload) {
  const auto size = static_cast<int32_t>(payload.size() + 1);
  return bridge.writePacket(CommBridgePacket{type, kCommBridgeReserved, size, payload});
}

bool stateOf(const std::string& payload, int32_t& state) {
  std::unique_ptr<unsigned char[]> bytes;
  int32_t length = 0;
  WorkflowData data;
  if (!utilDecodeBase64Data(payload.c_str(), payload.size(), &bytes, length) || length <= 0) return false;
  const std::string image(reinterpret_cast<const char*>(bytes.get()), static_cast<size_t>(length));
  if (!workflowDataFromImage(image, data)) return false;
  state = data.state;
  return true;
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// The parent's side of the install helper once the child has handed it over, then the desktop
// service's side of the re-initialisation. 0 when both handshakes succeeded.
int handOver(const std::string& helperChannel, const std::string& serviceChannel) {
  install::InstallHelperInterface helper;
  std::unique_ptr<CommBridge> parent;
  if (!helper.performHandshake(parent, helperChannel)) {
    say("handshake failed");
    return 1;
  }
  say("handshake ok");
  const bool sent = install::InstallHelperInterface::sendReinit(parent.get(), serviceChannel);
  parent->closeBridge();
  if (!sent) return 1;
  say("reinit sent");
  std::unique_ptr<CommBridge> service;
  const bool served = helper.performHandshake(service, serviceChannel);
  if (service) service->closeBridge();
  say(served ? "service handshake ok" : "service handshake failed");
  return served ? 0 : 1;
}

// What a parent may send: more than the child takes, for as long as it likes.
int flood(const std::string& channel, int seconds) {
  constexpr int32_t kUnhandled = 99;
  CommBridge bridge;
  if (bridge.initCommBridge(1, channel, true, seconds * 1000, nullptr, nullptr) != kCBOk) {
    say("no child");
    return 1;
  }
  say("open");
  const std::string largest(kCommBridgeMaxPayload - 1, 'f');
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end && bridge.pipesOpen()) {
    if (send(bridge, kUnhandled, largest) == kCBFailed) break;
  }
  bridge.closeBridge();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--install-helper") return handOver(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--flood") return flood(argv[2], std::atoi(argv[3]));
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: %s <channel> <state> <until> <install helper channel> <seconds> [<service channel>]\n"
                 "       %s --install-helper <install helper channel> <service channel>\n",
                 argv[0], argv[0]);
    return 2;
  }
  const int32_t asked = static_cast<int32_t>(std::strtol(argv[2], nullptr, 0));
  const int32_t until = static_cast<int32_t>(std::strtol(argv[3], nullptr, 0));
  const int seconds = std::atoi(argv[5]);
  CommBridge bridge;
  // The child may be slow to come (root checks it before it starts): it has the whole time.
  if (bridge.initCommBridge(1, argv[1], true, seconds * 1000, nullptr, nullptr) != kCBOk) {
    std::printf("no child\n");
    return 1;
  }
  send(bridge, CB_PktID_GatewayInit,
       std::string("<init><installHelperPipeName>") + argv[4] + "</installHelperPipeName></init>");
  WorkflowData data;
  data.state = asked;
  std::string payload;
  const std::string image = workflowDataToImage(data);
  utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(image.data()), static_cast<int32_t>(image.size()),
                         payload);
  send(bridge, CB_PktID_WorkflowData, payload);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool reached = false;
  while (!reached && std::chrono::steady_clock::now() < end) {
    CommBridgePacket packet;
    const int rc = bridge.readPacket(packet);
    if (rc < 0 || (rc == kCBOk && packet.packetType == CB_PktID_Error)) break;
    int32_t state = 0;
    if (rc == kCBOk && packet.packetType == CB_PktID_WorkflowData && stateOf(packet.payload, state)) {
      std::printf("%d\n", static_cast<int>(state));
      std::fflush(stdout);
      reached = state == until;
    }
    if (rc != kCBOk) ::usleep(10000);
  }
  bridge.closeBridge();
  if (argc == 7 && reached) return handOver(argv[4], argv[6]);
  return 0;
}
