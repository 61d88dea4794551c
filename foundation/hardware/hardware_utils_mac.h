// The machine probes behind the hardware summary, answered on Linux from /proc, /sys,
// statvfs, the platform settings and the system profiler stand-in.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zuvu {
class Logger;
}

class HardwareUtilsMac {
 public:
  HardwareUtilsMac() = delete;

  // Fills "name", "numberOfCores" and "frequencyInGHz", each only when its probe succeeds.
  // Always true.
  static bool GetCPUDetails(std::map<std::string, std::string>& details, zuvu::Logger* logger = nullptr);
  // Volume name -> free space in GB ("%.2lf") for every entry of /Volumes whose file system
  // can be read; true when /Volumes has at least one entry.
  static bool GetFreeSpaceOnHD(std::map<std::string, std::string>& freeSpace);
  // The physical memory in whole GiB; false when it cannot be read.
  static bool GetMachineRAM(std::string& text, zuvu::Logger* logger = nullptr);
  // The name of the system volume: the /Volumes entry that leads to the system root; false
  // when there is none.
  static bool GetSystemDrive(std::string& name);
  // The display objects from the system profiler (run with a 30 s limit) and the highest
  // OpenGL major version of the renderers ("0" when they cannot be queried). False when
  // the profiler fails or reports no graphics processor.
  static bool GetGPUDetails(std::vector<std::map<std::string, std::string>>& displays, std::string& openGLVersion,
                            zuvu::Logger* logger = nullptr);
};
