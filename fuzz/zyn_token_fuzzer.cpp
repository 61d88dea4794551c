// The sign-in SDK's readers of the identity service's answers on hostile text: the token answer,
// the claims of a device token, an error answer's text and a jump answer. None may throw, crash or
// read out of bounds.
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zyn/identity/keyrix/KeyrixClientInfo.h"
#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/keyrix/KeyrixTokenResponse.h"
#include "zyn/platform/config/TokenClaims.h"
#include "zyn/platform/encoding/Encodings.h"

using namespace orvix::zyn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  static KeyrixConnector connector(
      std::make_unique<KeyrixClientInfo>("client", "secret", "openid", "http://127.0.0.1:9"));
  const std::string text = fuzz::text(data, size);

  KeyrixTokenResponse token;
  connector.ParseTokenResponse(text, token);
  KeyrixConnector::ParseErrorText(text);
  std::string jump;
  connector.ParseJumpResponse(text, jump);

  // As a device token, and as the claims part of one.
  std::string deviceId, userId, id, clientId;
  ParseJwtClaims("fuzz", text, deviceId, userId, id, clientId);
  const std::string claims = Base64Encode(text.data(), static_cast<uint32_t>(text.size()));
  ParseJwtClaims("fuzz", "e30." + claims + ".sig", deviceId, userId, id, clientId);
  return 0;
}
