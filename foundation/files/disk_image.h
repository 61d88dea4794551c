// Attaching and detaching disk images through the disk-image tool. (FileUtils is a class
// and cannot be reopened, so these live in their own class.)
#pragma once

#include <string>

namespace zuvu {
class Logger;
}

class DiskImageUtils {
 public:
  DiskImageUtils() = delete;

  // Attaches the image read-only at mountPoint. True when the image is available at
  // attachedAt (not empty): attached here (attachedHere true), or found already attached
  // elsewhere (attachedHere false). attachedHere is untouched on failure. readOnlyRequest
  // is not read: images are always attached read-only.
  static bool mountDMG(const std::string& imagePath, const std::string& mountPoint, std::string& attachedAt,
                       bool readOnlyRequest, bool& attachedHere, zuvu::Logger* logger = nullptr);

  // Detaches the image mounted at mountPoint; true when the tool reports success.
  static bool unmountDMG(const std::string& mountPoint, zuvu::Logger* logger = nullptr);
};
