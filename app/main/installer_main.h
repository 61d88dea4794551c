// The installer's entry: pre-initialises the application context and takes one of four
// branches (write the embedded parameters, clean up after a relaunch, launch the installed
// desktop application, or initialise and run), returning the process exit code.
#pragma once

#include <string>

// Exit codes of the installer process.
enum InstallerExitCode : int {
  kExitOk = 0,                   // extraction, clean-up, launch branches and the child
  kExitInitializeFailed = 1,     // initialize failed
  kExitPreInitializeFailed = 701,  // pre-initialisation failed
};

// Runs the installer as main does and returns the exit code (a silent parent returns the
// workflow's result, a windowed parent what the UI loop returns).
int installerMain(int argc, char** argv);

// Deletes the installer's disk-image file in clean-up mode: only a regular file whose name
// ends in ".dmg"; anything else is logged and kept.
void deleteInstallerDmg(const std::string& path);

// Deletes the folder that holds the running bundle in clean-up mode: only a folder named by
// a GUID directly inside the temporary folder, as a relaunch makes it.
void deleteTempAppFolder();
