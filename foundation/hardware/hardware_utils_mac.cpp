/*
 * Implements HardwareUtilsMac's probes from the running system's own sources: /proc/cpuinfo and
 * the cpufreq files for the processor, sysconf for memory, and the volumes folder with statvfs and
 * realpath for disks. Graphics come from the system profiler tool. runProfiler starts the tool as
 * root with its output in a pipe, then drains that output while polling for exit; ChildProcess
 * kills and reaps a tool left running. GetGPUDetails then hands the XML to parseDisplayReport.
 */
#include "foundation/hardware/hardware_utils_mac.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "compat/platform/clock.h"
#include "compat/platform/paths.h"
#include "compat/platform/settings.h"
#include "foundation/hardware/display_report.h"
#include "foundation/hardware/hardware_figures.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/process/spawn.h"
#include "foundation/system/unique_fd.h"


namespace {

constexpr const char* kGpuModule = "HardwareUtilsMac";
constexpr const char* kProfilerTool = "system_profiler";
constexpr int64_t kProfilerTimeoutMs = 30000;
constexpr int64_t kProfilerPollMs = 200;

// ---- /proc and /sys ----

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r\n");
  // Leading spaces and tabs are stripped, and trailing ones along with carriage returns and
  // newlines; an all-blank line gives "".
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// "key : value" lines of /proc/cpuinfo, one map per processor.
std::vector<std::map<std::string, std::string>> readCpuinfo() {
  std::vector<std::map<std::string, std::string>> cpus(1);
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    // Blank lines separate processors. Repeated blank lines add no empty maps and a trailing empty
    // map is removed, so an unreadable file gives an empty list.
    if (trim(line).empty()) {
      if (!cpus.back().empty()) cpus.emplace_back();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // When a key repeats within one processor, its last value wins.
    cpus.back()[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  if (cpus.back().empty()) cpus.pop_back();
  return cpus;
}

// Physical cores: distinct (package, core) pairs; else "cpu cores"; else online processors.
int64_t coreCount(const std::vector<std::map<std::string, std::string>>& cpus) {
  std::set<std::pair<std::string, std::string>> cores;
  for (const auto& cpu : cpus) {
    auto package = cpu.find("physical id"), core = cpu.find("core id");
    // Example: two packages of four cores with two threads each list 16 processors but only 8
    // distinct (physical id, core id) pairs, so the count is 8.
    if (package != cpu.end() && core != cpu.end()) cores.emplace(package->second, core->second);
  }
  if (!cores.empty()) return static_cast<int64_t>(cores.size());
  if (!cpus.empty()) {
    auto it = cpus.front().find("cpu cores");
    if (it != cpus.front().end() && std::atoll(it->second.c_str()) > 0) return std::atoll(it->second.c_str());
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 0;
}

// The nominal frequency in Hz: the base frequency, else the highest, else the current.
uint64_t frequencyHz(const std::vector<std::map<std::string, std::string>>& cpus) {
  for (const char* file : {"/sys/devices/system/cpu/cpu0/cpufreq/base_frequency",
                           "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"}) {
    // These files hold kHz, so 2400000 becomes 2.4e9 Hz; a missing file reads as "" and converts
    // to 0, which moves on to the next source.
    uint64_t khz = std::strtoull(readFirstLine(file).c_str(), nullptr, 10);
    if (khz > 0) return khz * 1000ULL;
  }
  if (!cpus.empty()) {
    auto it = cpus.front().find("cpu MHz");
    if (it != cpus.front().end()) {
      double mhz = std::atof(it->second.c_str());
      // "cpu MHz" is in MHz: "2400.000" gives 2.4e9 Hz.
      if (mhz > 0) return static_cast<uint64_t>(mhz * 1e6);
    }
  }
  return 0;
}

std::string volumesFolder() { return compat::paths::machine("/Volumes"); }

std::vector<std::string> volumeNames() {
  // The set sorts the names in byte order, which also decides which entry GetSystemDrive finds
  // first.
  std::set<std::string> names;  // byte order
  if (DIR* dir = opendir(volumesFolder().c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return {names.begin(), names.end()};
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// ---- the system profiler ----

// A started tool: killed and reaped when its owner goes away before it was waited for.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // True once the child has ended; status then holds its exit code (signal number when killed).
  bool poll(int& status) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return false;
    status = r < 0 ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? WTERMSIG(raw) : -1;
    // Once the child is reaped, or waitpid fails (status -1), pid_ is cleared so the destructor
    // sends no signal to a pid the system may have reused.
    pid_ = -1;
    return true;
  }
  // Asks the child to end (SIGTERM); after a grace period of polls it is killed.
  int terminate() {
    int status = -1;
    kill(pid_, SIGTERM);
    // Gives about one second of grace, ten polls 100 ms apart, before SIGKILL.
    for (int i = 0; i < 10; ++i) {
      if (poll(status)) return status;
      compat::sleepMs(100);
    }
    kill(pid_, SIGKILL);
    while (!poll(status)) compat::sleepMs(10);
    return status;
  }

 private:
  pid_t pid_;
};

void drain(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // With the read end non-blocking, EAGAIN means no data yet and 0 means the tool closed its
    // output; both return.
    return;  // end of output, or nothing more for now
  }
}

// Runs the tool with standard output and error into one pipe; false when it cannot start.
bool runProfiler(std::string& output, int& exitStatus, zuvu::Logger* logger) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  zuvu::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  // A system tool of root's (only root can change it, or it does not start as root).
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
  // Standard output and error share the one pipe, so output holds both, interleaved.
  options.stdoutFd = options.stderrFd = writeEnd.get();
  const pid_t pid =
      zuvu::proc::spawnWith({compat::paths::tool(kProfilerTool), "-xml", "SPDisplaysDataType"}, options);
  // The parent closes its write end right after the spawn; otherwise the pipe would never report
  // end of output.
  writeEnd.reset();
  if (pid < 0) return false;
  zuvu::utilLog(logger, kGpuModule, zuvu::LOG_LEVEL_INFO, "GetGPUDetails: Task launched!");

  ChildProcess child(pid);
  fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
  int64_t start = compat::steadyMs();
  for (;;) {
    // Draining before each poll keeps the pipe from filling, which would block the tool on its
    // writes until the timeout.
    drain(readEnd.get(), output);
    if (child.poll(exitStatus)) break;
    if (compat::steadyMs() - start > kProfilerTimeoutMs) {
      zuvu::utilLog(logger, kGpuModule, zuvu::LOG_LEVEL_INFO, "GetGPUDetails: Task timed out!");
      // After 30000 ms the tool is terminated; a tool ended by a signal reports that signal's
      // number, which GetGPUDetails treats as a failure.
      exitStatus = child.terminate();
      break;
    }
    compat::sleepMs(kProfilerPollMs);
  }
  // Collects the output written between the last drain and the exit.
  drain(readEnd.get(), output);
  // True even after a timeout; the caller judges the run by exitStatus.
  return true;
}

}  // namespace

bool HardwareUtilsMac::GetCPUDetails(std::map<std::string, std::string>& details, zuvu::Logger*) {
  auto cpus = readCpuinfo();
  if (!cpus.empty()) {
    auto name = cpus.front().find("model name");
    // Always true: the name is cut to 999 characters, and each member is set only when it is
    // found, so details may stay empty, which the caller treats as a failure.
    if (name != cpus.front().end() && !name->second.empty()) details["name"] = name->second.substr(0, 999);
  }
  if (int64_t cores = coreCount(cpus); cores > 0) details["numberOfCores"] = std::to_string(cores);
  if (uint64_t hz = frequencyHz(cpus); hz > 0) details["frequencyInGHz"] = zuvu::hw::frequencyInGHzText(hz);
  return true;
}

bool HardwareUtilsMac::GetFreeSpaceOnHD(std::map<std::string, std::string>& freeSpace) {
  std::vector<std::string> names = volumeNames();
  for (const auto& name : names) {
    struct statvfs fs{};
    // A volume that statvfs cannot read is skipped; the result is still true when the folder had
    // any entry, even if no map entry was added.
    if (statvfs((volumesFolder() + "/" + name).c_str(), &fs) != 0) continue;
    // Free space is the count of blocks available to unprivileged users times the fragment size.
    freeSpace[name] = zuvu::hw::freeSpaceInGBText(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize);
  }
  return !names.empty();
}

bool HardwareUtilsMac::GetMachineRAM(std::string& text, zuvu::Logger*) {
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return false;
  // Example: 4194304 pages of 4096 bytes make 16 GiB, reported as "16".
  text = zuvu::hw::ramInGBText(static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize));
  return true;
}

bool HardwareUtilsMac::GetSystemDrive(std::string& name) {
  std::string root = realPath(compat::Settings::instance().systemRoot());
  if (root.empty()) return false;
  for (const auto& entry : volumeNames()) {
    // Compares canonical paths, so a volume entry that links to the system root matches; the first
    // match in byte order wins.
    if (realPath(volumesFolder() + "/" + entry) == root) {
      name = entry;
      return true;
    }
  }
  return false;
}

bool HardwareUtilsMac::GetGPUDetails(std::vector<std::map<std::string, std::string>>& displays,
                                     std::string& openGLVersion, zuvu::Logger* logger) {
  // There are no CGL renderers to ask on Linux, which reads as "cannot be queried".
  openGLVersion = std::string(1, '0');

  // openGLVersion was set to "0" before the profiler runs, so it holds "0" on every return.
  std::string output;
  int exitStatus = -1;
  if (!runProfiler(output, exitStatus, logger)) return false;
  // A non-zero status, including a signal number after a timeout, counts as a failure even when
  // some output was read.
  if (exitStatus != 0) {
    zuvu::utilLog(logger, kGpuModule, zuvu::LOG_LEVEL_INFO,
                  "GetGPUDetails: System Profiler did not complete successfully, Exit code: %d", exitStatus);
    return false;
  }
  if (output.empty()) return false;
  zuvu::utilLog(logger, kGpuModule, zuvu::LOG_LEVEL_INFO, "GetGPUDetails: Task successfull!");
  return zuvu::hw::parseDisplayReport(output, displays);
}
