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

// An attribute the file did not take, and the errno of the refusal.
struct AttributeNotKept {
  std::string name;
  int error = 0;
};

// Parses AppleDouble bytes; false when they are not AppleDouble or are malformed.
bool parseAppleDouble(const std::string& bytes, std::vector<AppleDoubleAttribute>& attributes);
// Sets every attribute of the AppleDouble bytes on the open file targetFd, each on its own: one
// the file system refuses (a resource fork larger than it stores one attribute, no user
// attributes at all) is listed in notKept and the others are still set. False only when the
// bytes do not parse.
bool applyAppleDouble(const std::string& bytes, int targetFd, std::vector<AttributeNotKept>& notKept);

}  // namespace zuvu::zip
