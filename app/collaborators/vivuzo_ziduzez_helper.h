// Loads the desktop application's messaging library and hands it the installer's log callback.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the interface holds no operation of its own yet.
#pragma once

class VivuzoZiduzezHelper {
 public:
  virtual ~VivuzoZiduzezHelper() = default;
  // Loads and initialises the desktop application's messaging library; true when it is (or
  // already was) ready.
  virtual bool initializeFerrow() { return false; }
};
