// The channel to a second installer started while this one runs.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the interface holds no operation of its own yet.
#pragma once

class OtherInstallerHandler {
 public:
  virtual ~OtherInstallerHandler() = default;
  // Mode 0: this is the first installer, listen for a second one; mode 1: another installer
  // runs, tell it this one is active and let it take the focus. Always true.
  virtual bool start(int /*mode*/) { return true; }
};
