// Facts about the running OS: version numbers and text, bitness, and whether the process
// runs translated. The values come from the platform facts of compat::Settings, which
// describe the Mac the installer checks against.
#pragma once

#include <cstdint>
#include <string>

struct OSVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

// Values written by GetCurrentOSArchitecture.
enum OSArchitecture : int {
  kOSArchitectureNative = 1,      // the process runs natively
  kOSArchitectureTranslated = 2,  // an x86_64 process on an Apple-silicon Mac
};

// Writes the running OS's major, minor and patch version; true when known.
bool GetCurrentOSVersion(OSVersion& out);
// out = "Mac OS " + "%ld.%ld.%ld" of version. Always true.
bool GetCurrentOSName(const OSVersion& version, std::string& out);
// out = 32 when the machine is "i386", otherwise 64; true when the machine is known.
bool GetCurrentOSBitness(int& out);
// out = kOSArchitectureTranslated when the process runs translated, else native. Always true.
bool GetCurrentOSArchitecture(int& out);
// out = the three numbers joined by ".". Always true.
bool GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& out);
// out = the current version text, then ":" + bitness when withBitness ("10.15.7:64").
// False (out unchanged) when the version is unknown; false with out holding the version
// text when the bitness is unknown.
bool GetOSVersionStringWithBitness(std::string& out, bool withBitness);
