// The channel to a second installer started while this one runs.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the interface holds no operation of its own yet.
#pragma once

class OtherInstallerHandler {
 public:
  virtual ~OtherInstallerHandler() = default;
};
