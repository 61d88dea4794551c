// Stand-in for the setup program of the app-provisioning component. It takes the installer's
// command line (--mode=getAppStatus|launchApp, --inputXml=PATH, --outputXml=PATH, --pipeName=),
// reads the input XML request and writes the output XML response, then exits.
//
// What it answers is scripted by the folder named in BRAKT_SETUP_CONTROL (all files optional):
//   response.xml   written to the output file (default: a response saying "notInstalled"
//                  for getAppStatus, nothing for launchApp)
//   exit_code      the exit status (default 0)
//   sleep_ms       milliseconds to sleep before exiting (a program that overruns its limit)
// and it records, per mode, into the same folder:
//   <mode>.args    its arguments after the program path, one a line
//   <mode>.input   the input XML it read
//   <mode>.done    written last, just before it exits
// Without a control folder it answers with the defaults and records nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/standin_support/standin_files.h"

namespace {

constexpr const char* kNotInstalled =
    "<?xml version=\"1.0\"?><response><status><appStatus>notInstalled</appStatus></status></response>";

using standin::readFile;
using standin::writeFile;

// The value of "--name=" among the arguments; false when the option is missing.
bool option(const std::vector<std::string>& args, const std::string& name, std::string& value) {
  const std::string prefix = "--" + name + "=";
  for (const std::string& arg : args)
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      value = arg.substr(prefix.size());
      return true;
    }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string mode, inputPath, outputPath, pipeName;
  if (!option(args, "mode", mode) || !option(args, "inputXml", inputPath) || !option(args, "outputXml", outputPath) ||
      !option(args, "pipeName", pipeName) || (mode != "getAppStatus" && mode != "launchApp")) {
    std::fprintf(stderr, "usage: Setup --mode=getAppStatus|launchApp --inputXml=PATH --outputXml=PATH --pipeName=\n");
    return 2;
  }
  std::string request;
  if (!readFile(inputPath, request) || request.find("<request>") == std::string::npos) {
    std::fprintf(stderr, "Setup: no request in %s\n", inputPath.c_str());
    return 4;
  }

  // Every control file is read before anything is recorded, so a test that sees the record may
  // script the next run at once.
  const char* control = std::getenv("BRAKT_SETUP_CONTROL");
  const std::string folder = control ? control : "";
  std::string response;
  if (folder.empty() || !readFile(folder + "/response.xml", response))
    response = mode == "getAppStatus" ? kNotInstalled : "";
  std::string text;
  const long sleepMs = !folder.empty() && readFile(folder + "/sleep_ms", text) ? std::atol(text.c_str()) : 0;
  const int exitCode = !folder.empty() && readFile(folder + "/exit_code", text) ? std::atoi(text.c_str()) : 0;
  if (!folder.empty()) {
    std::string recorded;
    for (const std::string& arg : args) recorded += arg + "\n";
    writeFile(folder + "/" + mode + ".input", request);
    writeFile(folder + "/" + mode + ".args", recorded);
  }

  if (!response.empty() && !writeFile(outputPath, response)) {
    std::fprintf(stderr, "Setup: cannot write %s\n", outputPath.c_str());
    return 5;
  }
  if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  if (!folder.empty()) writeFile(folder + "/" + mode + ".done", std::to_string(exitCode) + "\n");
  return exitCode;
}
