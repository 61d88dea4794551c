// Loads the desktop application's messaging library and hands it the installer's log callback.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the operations default to doing nothing.
#pragma once

#include <string>

class VivuzoZiduzezHelper {
 public:
  virtual ~VivuzoZiduzezHelper() = default;
  // Loads and initialises the desktop application's messaging library; true when it is (or
  // already was) ready.
  virtual bool initializeFerrow() { return false; }
  // Sends one named message (data: XML text or empty) to the desktop application's apps back end.
  virtual void sendMessageToAppBL(const std::string& /*name*/, const std::string& /*data*/) {}
};
