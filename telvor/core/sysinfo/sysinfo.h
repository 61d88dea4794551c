// Facts about the machine and the process for events and the sampler. Descriptive probes
// answer true when they obtained the value; numbers are in the source's units (bytes, hertz,
// counts). Failures are logged (module "sysinfo") and never thrown.
#pragma once

#include <cstdint>
#include <string>

namespace telvor::sysinfo {

// "Mac-" + CPU family ("x86", "ARM", "SPARC", "POWERPC", "unknown") + ":" + "64" or "32";
// computed once per process. Always true.
bool getCpuArchitecture(std::string& out);
// The uncached text behind getCpuArchitecture, from the platform facts.
std::string computeCpuArchitecture();
// The locale identifier (en_US); always true.
bool getLanguage(std::string& out);
bool getCpuCoreCount(uint64_t& out);
bool getCpuFrequency(uint64_t& out);  // hertz
bool getRamSize(uint64_t& out);       // bytes
bool getCpuBrand(std::string& out);
bool getModel(std::string& out);
// Size of the file system at "/" in bytes; 0 when unknown. Always true.
bool getDiskSize(uint64_t& out);
// "unknown" and false when there is none.
bool getSerialNumber(std::string& out);
// Six lower-case hex pairs joined by ":"; empty and false when there is no interface.
bool getPrimaryMACAddress(std::string& out);
// major.minor.patch; always true.
bool getOSVersion(std::string& out);
// width "x" height of the main display in pixels ("0x0" without one); always true.
bool getDisplayResolution(std::string& out);
// Nothing to report on this platform: `out` is left alone and the answer is false.
bool isPenTouch(std::string& out);
bool getConnectionType(std::string& out);

// The named machine facts behind the probes ("hw.memsize", "hw.cpufrequency",
// "machdep.cpu.core_count", "machdep.cpu.brand_string", "hw.model"); false and a log line
// when the fact is not available.
bool getSysCtl(const char* name, uint64_t& out);
bool getSysCtl(const char* name, std::string& out);

// Process CPU time in seconds; 0 when unavailable.
double getProcessCpuTime();
// The process's resident memory in KiB; 0 when unavailable.
double getMemoryFootprintKB();
bool isCpuSamplingSupported();
bool isMemorySamplingSupported();

namespace detail {
// Where /proc and /sys are read from ("" for the real ones); tests point it at a fixture.
void setProbeRoot(const std::string& root);
}  // namespace detail

}  // namespace telvor::sysinfo
