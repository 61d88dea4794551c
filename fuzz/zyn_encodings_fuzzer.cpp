// The sign-in SDK's readers of query strings, sign-in result URLs and Base64 on hostile text.
#include <string>
#include <unordered_map>

#include "fuzz/fuzz_support.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/http/RequestUtils.h"

using namespace orvix::zyn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  const std::string text = fuzz::text(data, size);

  NameValueList pairs;
  ParseQueryString(text, &pairs);
  std::unordered_map<std::string, std::string> map;
  ParseQueryStringToMap(text, map);
  GetAuthResultParameter(text, "code");
  std::string out;
  ExtractDeviceTokenFromAuthResult(text, out);
  ExtractAuthCodeFromAuthResult(text, out);

  // Whatever the decoder makes of the text, its own encoding of bytes decodes back to them.
  const std::string decoded = Base64Decode(text);
  if (Base64Decode(Base64Encode(decoded.data(), static_cast<uint32_t>(decoded.size()))) != decoded) std::abort();
  return 0;
}
