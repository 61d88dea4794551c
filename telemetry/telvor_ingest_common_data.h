// The attributes that describe the machine and the moment of a failure event the installer
// posts itself: computed on each call, nothing kept.
#pragma once

#include <map>
#include <string>

// Texts every installer event carries.
inline constexpr const char* kEventCategory = "DESKTOP";
inline constexpr const char* kConsumerName = "Dazuz Udurod";

class TelvorIngestCommonData {
 public:
  // The current local time, "yyyy-MM-ddTHH:mm:ss.SSS+hh:mm".
  static std::string getTimeStamp();
  // The processor's brand text, or ""; a failure is logged under module.
  static std::string getCpuName(const char* module = "TelvorIngestCommonData");
  // "major.minor.patch:bitness" of the running OS, the bitness empty when unreadable (logged
  // under module).
  static std::string getOsVersionText(const char* module = "TelvorIngestCommonData");
  // The installer workflow id when its file holds one; never creates the file.
  static std::string getWorkflowId();
  static std::string getPlatform();
  // Sets the seven common keys (replacing earlier values) and writes the time stamp used.
  static bool getCommonData(std::map<std::string, std::string>& data, std::string& timeStamp);
};
