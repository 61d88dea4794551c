// Runs the setup program of the app-provisioning component, which ships inside the
// installer's bundle, to ask whether the requested product is installed and launchable and to
// launch it. The program gets an input XML request and writes an output XML response; it runs
// on a thread of its own as the console user, and the caller waits for it at most 10 s.
// Each operation fills the caller's analytics event fields ("event.error_type",
// "event.error_desc", "event.build").
#pragma once

#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "app/collaborators/brakt_exec_interface.h"

struct ZUVU_Event_t;

namespace install {

// Launch modes of the setup program.
enum BraktLaunchMode : int32_t {
  kBraktGetAppStatus = 0,  // "getAppStatus"
  kBraktLaunchApp = 1,     // "launchApp"
};

// One run of the setup program, shared by the waiter and the launch thread: it stays valid
// until both have let go, so a run that outlives the waiter never writes into freed memory.
struct BraktLaunchRequest {
  BraktLaunchRequest();
  ~BraktLaunchRequest();
  BraktLaunchRequest(const BraktLaunchRequest&) = delete;
  BraktLaunchRequest& operator=(const BraktLaunchRequest&) = delete;

  int32_t mode = kBraktGetAppStatus;
  std::string exePath;
  std::string inputXml;
  std::string outputXml;
  // Written by the launch thread before it signals completionEvent; empty when the run
  // succeeded.
  std::string runErrorText;
  // Signalled by the launch thread when this run ends. Each run has its own, so a run given
  // up after the time-out can never wake the wait of a later run.
  ZUVU_Event_t* completionEvent = nullptr;
  // Set by the caller once it stops waiting for the run: the launch thread stops waiting for the
  // program then too.
  std::atomic<bool> givenUp{false};
};

using EventFields = std::map<std::string, std::string>;

class BraktExecInterface : public ::BraktExecInterface {
 public:
  // The setup program's path inside the installer's bundle.
  BraktExecInterface();

  // "getAppStatus" (0), "launchApp" (1); empty for any other mode.
  static std::string getLaunchModeName(int32_t mode);

  // getAppStatus for the configured product code, its latest version and that version's
  // applicable platform.
  bool isAppAlreadyInstalled(EventFields& fields);
  // True when the setup program reports the product installed, launchable and with a bundle
  // id (kept in bundleID); false at the first failing step, with its "event.error_type".
  bool getAppStatus(const std::string& productCode, const std::string& version, const std::string& platform,
                    EventFields& fields);
  // Asks the setup program to launch the installed product (bundleInfo: the kept bundleID).
  bool launchApp(EventFields& fields);
  // One run of the setup program with the 10 s limit; false with "event.error_desc" when the
  // program is missing, its thread did not start, it timed out or it failed.
  bool launchExeWithTimeOut(int32_t mode, const std::string& inputXml, const std::string& outputXml,
                            EventFields& fields);
  // The launch thread's body: runs the program as the console user, waits for it, records a
  // failure in the request and signals its completion event.
  static void launchBraktExec(const std::shared_ptr<BraktLaunchRequest>& request);
  // Makes the folder "Brakt" in the run's temporary folder and two new file paths in it; a root
  // process that starts the program as another console user makes "Library/Application
  // Support/Orvix/Brakt" in that user's home instead, as that user (its own folder is closed to
  // the program). Both stay empty when the folder cannot be made.
  void getInputOutputTempPath(std::string& inputXml, std::string& outputXml);
  // Writes the input XML request of mode.
  bool createInputXml(int32_t mode, const std::string& productCode, const std::string& version,
                      const std::string& platform, const std::string& inputXml);
  // Creates the empty output file.
  bool createOutputXml(const std::string& outputXml);

  // The workflow's form: the event fields are not reported there.
  bool isAppAlreadyInstalled(const std::string& productCode) override;
  bool launchApp(const std::string& productCode) override;

  // Launch threads that have not ended yet, in this process.
  static int runningLaunchThreads();

  std::string bundleID;
  std::string exePath;

 private:
  bool getAppStatusOf(const std::string& productCode, EventFields& fields);
  bool launchAppOf(const std::string& productCode, EventFields& fields);
};

}  // namespace install
