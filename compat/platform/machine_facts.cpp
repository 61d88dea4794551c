#include "compat/platform/machine_facts.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>

namespace compat::machine {
namespace {

constexpr char kRealFolder[] = "/sys/class/dmi/id";

std::mutex& folderMutex() {
  static std::mutex m;
  return m;
}

std::string& folderOverride() {
  static std::string folder;
  return folder;
}

std::optional<std::string> readField(const char* name) {
  std::ifstream in(identityFolder() + "/" + name);
  std::string line;
  if (!in.is_open() || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
  return line;
}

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

}  // namespace compat::machine
