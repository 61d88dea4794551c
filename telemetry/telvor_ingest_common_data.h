// The attributes that describe the machine and the moment of a failure event the installer
// posts itself: computed on each call, nothing kept.
#pragma once

#include <map>
#include <string>

class TelvorIngestCommonData {
 public:
  // The current local time, "yyyy-MM-ddTHH:mm:ss.SSS+hh:mm".
  static std::string getTimeStamp();
  // The processor's brand text, or "".
  static std::string getCpuName();
  // The installer workflow id when its file holds one; never creates the file.
  static std::string getWorkflowId();
  static std::string getPlatform();
  // Sets the seven common keys (replacing earlier values) and writes the time stamp used.
  static bool getCommonData(std::map<std::string, std::string>& data, std::string& timeStamp);
};
