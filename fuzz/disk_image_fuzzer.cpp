// The installer's own disk image as a hostile file: the trailer that locates the property
// list, the "ProductDetails" string in it, its Base64 and the embedded parameters' JSON, read
// the way the application context reads them.
#include <memory>
#include <string>

#include "app/config/config_xml.h"
#include "app/config/embedded_params.h"
#include "foundation/strings/base64.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string image = fuzz::scratch() + "/image.dmg";
  fuzz::writeFile(image, data, size);
  std::string plist;
  int errorNumber = 0;
  if (embedded_params::readImagePropertyList(image, plist, errorNumber) != embedded_params::PlistRead::kRead) return 0;
  if (plist.size() > size) std::abort();  // nothing is read from outside the file
  std::string value;
  if (!embedded_params::findProductDetails(plist, value)) return 0;
  std::unique_ptr<unsigned char[]> bytes;
  int32_t length = 0;
  if (!utilDecodeBase64Data(value.c_str(), value.size(), &bytes, length)) return 0;
  std::string json;
  if (length > 0 && bytes) json.assign(reinterpret_cast<const char*>(bytes.get()), static_cast<size_t>(length));
  ConfigXml config;
  config.readEmbeddedJsonValues(json);
  return 0;
}
