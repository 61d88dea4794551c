#include "zyn/platform/services/SystemParameters.h"

#include <map>
#include <mutex>
#include <utility>

namespace orvix::zyn {
namespace {

struct Store {
  std::mutex mutex;
  std::map<std::string, std::pair<bool, std::string>> flags;         // value, source
  std::map<std::string, std::pair<std::string, std::string>> texts;  // value, source
};

Store& TheStore() {
  static auto* store = new Store();
  return *store;
}

}  // namespace

void SetSystemParameterFlag(const std::string& name, bool value, const std::string& source) {
  std::lock_guard<std::mutex> lock(TheStore().mutex);
  TheStore().flags[name] = {value, source};
}

void SetSystemParameterText(const std::string& name, const std::string& value, const std::string& source) {
  std::lock_guard<std::mutex> lock(TheStore().mutex);
  TheStore().texts[name] = {value, source};
}

std::optional<bool> GetSystemParameterFlag(const std::string& name) {
  std::lock_guard<std::mutex> lock(TheStore().mutex);
  auto found = TheStore().flags.find(name);
  if (found == TheStore().flags.end()) return std::nullopt;
  return found->second.first;
}

std::optional<std::string> GetSystemParameterText(const std::string& name) {
  std::lock_guard<std::mutex> lock(TheStore().mutex);
  auto found = TheStore().texts.find(name);
  if (found == TheStore().texts.end()) return std::nullopt;
  return found->second.first;
}

void ClearSystemParameters() {
  std::lock_guard<std::mutex> lock(TheStore().mutex);
  TheStore().flags.clear();
  TheStore().texts.clear();
}

}  // namespace orvix::zyn
