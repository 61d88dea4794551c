// The sign-in SDK's stored principal record (the "User DT" item, which the family's other
// applications write too) on hostile text, read as the principal store reads it: parsed, turned
// into the record (the JSON library's conversion errors are the store's to catch), and the device
// token's claims read.
#include <json/json.h>

#include <exception>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zyn/identity/principal/PrincipalEntity.h"
#include "zyn/platform/config/TokenClaims.h"
#include "zyn/platform/encoding/JsonText.h"

using namespace orvix::zyn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  std::unique_ptr<internal::UserPrincipalStoredEntity> stored;
  try {
    Json::Value value;
    if (!ParseJsonText(fuzz::text(data, size), value)) return 0;
    stored = internal::UserPrincipalStoredEntity::FromJson(value);
  } catch (const std::exception&) {
    return 0;
  }
  if (!stored) return 0;
  std::string deviceId, userId, id, clientId;
  ParseJwtClaims("fuzz", stored->GetDeviceToken(), deviceId, userId, id, clientId);
  std::string written;
  stored->ToJson(written);
  return 0;
}
