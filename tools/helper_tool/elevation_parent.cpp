// Plays the installer's parent on an elevated child's channel, as any local user may who had
// the child started for them: "elevation_parent <channel> <state> <until> <install helper
// channel> <seconds>" opens the channel (its files made by this user), names the install
// helper's next channel in the gateway's first message, sends one workflow record asking for
// state (a number), then prints every state the child sends back, one a line, until it sends
// until, the channel closes or the seconds pass.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/workflow/workflow_data.h"
#include "foundation/ipc/comm_bridge.h"
#include "foundation/strings/base64.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <channel> <state> <until> <install helper channel> <seconds>\n", argv[0]);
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
  while (std::chrono::steady_clock::now() < end) {
    CommBridgePacket packet;
    const int rc = bridge.readPacket(packet);
    if (rc < 0 || (rc == kCBOk && packet.packetType == CB_PktID_Error)) break;
    int32_t state = 0;
    if (rc == kCBOk && packet.packetType == CB_PktID_WorkflowData && stateOf(packet.payload, state)) {
      std::printf("%d\n", static_cast<int>(state));
      std::fflush(stdout);
      if (state == until) break;
    }
    if (rc != kCBOk) ::usleep(10000);
  }
  bridge.closeBridge();
  return 0;
}
