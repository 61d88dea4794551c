// Runs the setup program of the app-provisioning component: the process's single runner.
// The real one lives above this library and is installed with setInstance; the plain one
// runs nothing and says so in the log.
#pragma once

#include <memory>
#include <string>

class BraktExecInterface {
 public:
  virtual ~BraktExecInterface() = default;
  // The process's runner, made on first use (the plain one until setInstance).
  static BraktExecInterface* getInstance();
  // Replaces the process's runner.
  static void setInstance(std::unique_ptr<BraktExecInterface> runner);

  // True when the setup program, asked for the product's status, reports the product's
  // version as installed.
  virtual bool isAppAlreadyInstalled(const std::string& productCode);
  // Asks the setup program to launch the installed product; true when it did.
  virtual bool launchApp(const std::string& productCode);
};
