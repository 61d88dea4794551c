// Unpacks an AppleDouble file ("._name", the macOS side file of a ZIP made on a Mac) onto
// the file it belongs to: its extended attributes, Finder information and resource fork
// become "user." extended attributes, the Linux form of the Mac's named attributes.
#pragma once

#include <string>
#include <vector>

namespace zuvu::zip {

// The extended attributes found in AppleDouble bytes, Linux name -> value.
struct AppleDoubleAttribute {
  std::string name;
  std::string value;
};

// Parses AppleDouble bytes; false when they are not AppleDouble or are malformed.
bool parseAppleDouble(const std::string& bytes, std::vector<AppleDoubleAttribute>& attributes);
// Sets every attribute of the AppleDouble bytes on the open file targetFd; false when the
// bytes do not parse or an attribute cannot be set.
bool applyAppleDouble(const std::string& bytes, int targetFd);

}  // namespace zuvu::zip
