// The context parameters embedded in the installer's own disk image: the UDIF trailer at the
// end of the image file locates the image's property list, whose "ProductDetails" string
// holds the parameters as Base64 JSON.
#pragma once

#include <string>

namespace embedded_params {

// Outcome of readImagePropertyList.
enum class PlistRead {
  kRead,        // the property list was read
  kOpenFailed,  // the image file could not be opened (errorNumber tells why)
  kMalformed,   // too short for a trailer, or the trailer points outside the file
};

// Reads the property list that the trailer (XML offset at byte 216, length at 224, both
// big-endian) of the image file locates, up to its first NUL. The file is only read.
PlistRead readImagePropertyList(const std::string& imagePath, std::string& plist, int& errorNumber);

// The text between the first "<string>" that follows the first "<key>ProductDetails</key>"
// and the next "</string>"; false when the text is shorter than 25 bytes or either is missing.
bool findProductDetails(const std::string& plist, std::string& value);

}  // namespace embedded_params
