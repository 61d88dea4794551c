// The install helper's handshake: the installer proves to the helper, over a named-pipe pair,
// that it belongs to the family (tokens of a time-stamped proof text), the helper answers
// whether it runs elevated and is genuine; the installer then hands it over to another pipe.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "app/collaborators/install_helper_interface.h"

class CommBridge;

namespace install {

class InstallHelperInterface : public ::InstallHelperInterface {
 public:
  // Starts the helper on a new pipe, performs the handshake, tells it to wait on pipeName and
  // closes the channel; true when the handshake succeeded.
  bool launchInstallHelper(std::unique_ptr<CommBridge>& bridge, const std::string& pipeName) override;
  // Opens the channel on name (made when empty), waits for SYNC, sends AUTH and checks
  // AUTH_RESP; true leaves the channel open.
  bool performHandshake(std::unique_ptr<CommBridge>& bridge, const std::string& name) override;

  // REINIT with pipeName; nothing is sent (false) for an empty name.
  static bool sendReinit(CommBridge* bridge, const std::string& pipeName);
  static bool readPacketWithTimeout(CommBridge& bridge, std::string& payload, int timeoutMs);
  // True when the message's msgId is exactly "SYNC".
  static bool getMsgId(const std::string& payload);
  static bool sendAuthPacket(CommBridge& bridge);
  static bool parseAuthResponse(const std::string& payload);
  static void generateTokens(std::string& token, std::string& token2);
  // The tokens of the proof for one "DDMMYYYY:hh:mm" time text.
  static void tokensForTime(const std::string& time, std::string& token, std::string& token2);
  // The time text of a moment, in UTC.
  static std::string utcTimeString(std::time_t when);
  static std::string buildAuthXml(const std::string& token, const std::string& pid, const std::string& token2);
  // The current UTC minute as "DDMMYYYY:hh:mm".
  static void getUtcTimeString(std::string& text);
  // The proof's two fixed words: a key shared with the helper, from the settings
  // INSTALL_HELPER_PROOF_LEAD and INSTALL_HELPER_PROOF_TRAIL (defaults: the family's own).
  static std::string proofLead();
  static std::string proofTrail();
  // Where the helper is: beside the installer's folder, else in the maker's common folder.
  static std::string helperPath();

  // The exact signing identity the helper's signing certificate must carry before it runs.
  std::string signerIdentity;
  InstallHelperInterface();
};

}  // namespace install
