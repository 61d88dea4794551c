// Stand-in for the family's install helper: "Dizev Udororazu --pipename=<name>". It serves
// one handshake after another: opens the named pipe pair (the peer's side), sends SYNC, checks
// the AUTH tokens against the proof of this or the last minute, answers AUTH_RESP (eStatus
// "true" when it runs as root, or as INSTALL_HELPER_ELEVATED says ("1" or "0"); signStatus
// "true") and waits; a REINIT moves it to the pipe it names, a closed channel ends it (exit 0).
// Bad tokens end it with exit 1. As root it takes its first channel as root's only, and the
// later ones as those of the user PKEXEC_UID names (root when unnamed). With
// INSTALL_HELPER_RECORD set it appends one line per step to that file; INSTALL_HELPER_CHANNEL_MS
// sets how long it waits for the peer of each channel, and for the AUTH after its SYNC and for
// the REINIT (or the close) after its AUTH_RESP (120 s each unless set), so that a test whose
// peer never comes fails quickly. A peer that keeps a channel open and silent, or talks without
// ever re-initialising it, ends it at that bound ("idle", exit 1): messages other than REINIT do
// not put the bound off. A termination signal ends it at once (its default action); a starter
// that asked for it (endWithStarter) ends it with itself until the first handshake is done.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "compat/platform/clock.h"
#include "compat/platform/root_session.h"
#include "compat/platform/root_state.h"
#include "foundation/ipc/comm_bridge.h"
#include "foundation/xml/xml_document.h"
#include "install/helper_tool/helper_tool_protocol.h"
#include "install/install_helper/install_helper_interface.h"

namespace {

using install::InstallHelperInterface;

void record(const std::string& line) {
  const char* path = std::getenv("INSTALL_HELPER_RECORD");
  if (!path || !*path) return;
  if (FILE* out = std::fopen(path, "a")) {
    std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
  }
}

int send(CommBridge& bridge, const std::string& text) {
  return bridge.writePacket(CommBridgePacket{CB_PktID_InstallHelper, kCommBridgeReserved,
                                             static_cast<int32_t>(text.size() + 1), text});
}

using Deadline = std::chrono::steady_clock::time_point;

// How the wait for a message ended.
enum class Next { kMessage, kClosed, kIdle };

// The next message's id and document, unless the channel ends first or nothing comes before the
// deadline.
Next nextMessage(CommBridge& bridge, XmlDocument& doc, std::string& id, Deadline deadline) {
  while (compat::steadyNow() < deadline) {
    CommBridgePacket packet;
    const int rc = bridge.readPacket(packet);
    if (rc < 0) return Next::kClosed;
    if (rc == kCBOk) {
      if (packet.packetType == CB_PktID_Error) return Next::kClosed;
      id.clear();
      doc.loadString(packet.payload);
      doc.getValue("/msg/msgId", id);
      return Next::kMessage;
    }
    compat::sleepMs(10);
  }
  record("idle");
  return Next::kIdle;
}

bool tokensValid(const XmlDocument& doc) {
  std::string token, token2;
  doc.getValue("/msg/token", token);
  doc.getValue("/msg/token2", token2);
  const std::time_t now = std::time(nullptr);
  for (std::time_t when : {now, now - 60}) {
    std::string expected, expected2;
    InstallHelperInterface::tokensForTime(InstallHelperInterface::utcTimeString(when), expected, expected2);
    if (token == expected && (token2.empty() || token2 == expected2)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  compat::root_session::leaveRequesterSession(compat::root_session::Start::kForAnotherUser, argv);
  if (!compat::root_state::settle()) return 1;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--pipename=", 0) == 0) name = arg.substr(11);
  }
  if (name.empty()) return 2;
  const char* elevatedSetting = std::getenv("INSTALL_HELPER_ELEVATED");
  const bool elevated =
      elevatedSetting && *elevatedSetting ? std::string(elevatedSetting) == "1" : ::geteuid() == 0;
  const char* channelSetting = std::getenv("INSTALL_HELPER_CHANNEL_MS");
  const int channelMs = channelSetting && *channelSetting ? std::atoi(channelSetting) : 120000;
  // As root, its first channel is its root starter's alone; every channel it is re-initialised
  // on after that is the user's its starter named (the parent's: an elevated child's requester),
  // accepted only as that user's, never taken for root's. Nobody named: root's alone.
  const bool root = ::geteuid() == 0;
  const uid_t handedTo = install::helper_tool::requesterUid().value_or(0);
  for (bool first = true; !name.empty(); first = false) {
    CommBridge bridge;
    if (root) bridge.setPeerUid(first ? 0 : handedTo);
    if (bridge.initCommBridge(3, name, true, channelMs, nullptr, nullptr) != kCBOk) return 1;
    record("open " + name);
    send(bridge, "<?xml version=\"1.0\"?><msg><msgId>SYNC</msgId></msg>");
    XmlDocument doc;
    std::string id;
    const auto bound = std::chrono::milliseconds(channelMs);
    if (nextMessage(bridge, doc, id, compat::steadyNow() + bound) != Next::kMessage || id != "AUTH") {
      bridge.closeBridge();
      return 1;
    }
    if (!tokensValid(doc)) {
      record("bad tokens");
      send(bridge, "<?xml version=\"1.0\"?><msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus>"
                   "<signStatus>false</signStatus></msg>");
      bridge.closeBridge();
      return 1;
    }
    record("auth ok");
    // Proven to: from here it goes on to the channel it is handed, past its starter's end (an
    // elevated child hands it to its parent and ends). Cleared before the answer, so that the
    // starter, once answered, cannot end before this.
    if (first) ::prctl(PR_SET_PDEATHSIG, 0);
    send(bridge, std::string("<?xml version=\"1.0\"?><msg><msgId>AUTH_RESP</msgId><eStatus>") +
                     (elevated ? "true" : "false") + "</eStatus><signStatus>true</signStatus></msg>");
    name.clear();
    // Fixed once: a peer's other messages do not put it off.
    const Deadline reinitBy = compat::steadyNow() + bound;
    Next next;
    while ((next = nextMessage(bridge, doc, id, reinitBy)) == Next::kMessage) {
      if (id != "REINIT") continue;
      doc.getValue("/msg/pipeName", name);
      record("reinit " + name);
      break;
    }
    bridge.closeBridge();
    if (next == Next::kIdle) return 1;
  }
  record("closed");
  return 0;
}
