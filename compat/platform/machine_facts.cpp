/*
 * Reads the machine's firmware identity fields and its machine id, each from the first line of a
 * file. The folder of field files and the machine-id file can both be replaced at runtime. One
 * mutex guards both overrides. Each read copies its path under that lock and then reads the file
 * without holding it, so a setter never waits on file input.
 */
#include "compat/platform/machine_facts.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>

namespace compat::machine {
namespace {

constexpr char kRealFolder[] = "/sys/class/dmi/id";
constexpr char kRealMachineIdFile[] = "/etc/machine-id";

// The same mutex guards both overrides; it is created on first use.
std::mutex& folderMutex() {
  static std::mutex m;
  return m;
}

std::string& folderOverride() {
  static std::string folder;
  return folder;
}

std::string& machineIdOverride() {
  static std::string path;
  return path;
}

std::string machineIdFile() {
  std::lock_guard<std::mutex> lock(folderMutex());
  return machineIdOverride().empty() ? kRealMachineIdFile : machineIdOverride();
}

// The first line of the file without trailing blanks.
std::optional<std::string> readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in.is_open() || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
  return line;
}

// identityFolder takes the non-recursive mutex itself, so no caller may already hold it here.
std::optional<std::string> readField(const char* name) { return readFirstLine(identityFolder() + "/" + name); }

}  // namespace

std::string identityFolder() {
  std::lock_guard<std::mutex> lock(folderMutex());
  return folderOverride().empty() ? kRealFolder : folderOverride();
}

void setIdentityFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(folderMutex());
  folderOverride() = folder;
}

bool identityAvailable() {
  struct stat info {};
  return ::stat(identityFolder().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> serialNumber() { return readField("product_serial"); }
std::optional<std::string> hardwareUuid() { return readField("product_uuid"); }
std::optional<std::string> manufacturer() { return readField("sys_vendor"); }

std::optional<std::string> machineId() {
  auto id = readFirstLine(machineIdFile());
  // A blank first line counts as no machine id.
  if (!id || id->empty()) return std::nullopt;
  return id;
}

void setMachineIdFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(folderMutex());
  machineIdOverride() = path;
}

std::optional<std::string> sharedMachineFact() {
  struct stat info {};
  const std::string serialFile = identityFolder() + "/product_serial";
  // The others' read bit makes this choice the same for root and for other users. A failed stat or
  // an empty serial falls back to the machine id.
  if (::stat(serialFile.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0) {
    if (auto serial = serialNumber(); serial && !serial->empty()) return serial;
  }
  return machineId();
}

}  // namespace compat::machine
