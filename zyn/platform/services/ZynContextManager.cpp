/*
 * Implements the process-wide context store: a shared singleton, created on first use and never
 * freed, that holds per-thread error-detail lists and named system parameters, each map under its
 * own mutex. Error lists are keyed by a text built from the thread handle and category, so a
 * thread has at most one list per category. A read that does not keep its list erases all of that
 * thread's categories together. Empty lists and empty parameter names are never stored.
 */
#include "zyn/platform/services/ZynContextManager.h"

#include <locale>
#include <sstream>

namespace orvix::zyn {
namespace {

std::mutex& CreationMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Never released: SDK threads may record details during process exit.
std::shared_ptr<ZynContextManager>& Instance() {
  static auto* instance = new std::shared_ptr<ZynContextManager>();
  return *instance;
}

}  // namespace

std::shared_ptr<ZynContextManager> ZynContextManager::GetSharedInstance() {
  std::lock_guard<std::mutex> lock(CreationMutex());
  // Creation happens under CreationMutex, so concurrent first calls still build only one instance.
  if (!Instance()) Instance() = std::make_shared<ZynContextManager>();
  return Instance();
}

// The raw pointer stays valid after the temporary is dropped, because the static shared_ptr keeps
// holding the instance.
ZynContextManager* ZynContextManager::GetInstance() { return GetSharedInstance().get(); }

ZynContextManager::~ZynContextManager() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  errorDetails_.clear();
  systemParameters_.clear();
}

std::string ZynContextManager::MakeErrorDetailsKey(uint64_t threadHandle, int32_t category) {
  std::ostringstream key;
  // The classic locale keeps digit grouping out of the key. For example, thread 255 with category
  // 1 gives "0xff|1".
  key.imbue(std::locale::classic());
  key << "0x" << std::hex << threadHandle << std::dec << '|' << category;
  return key.str();
}

void ZynContextManager::SetErrorDetails(uint64_t threadHandle, int32_t category, const ErrorDetailList& details) {
  // An empty list is dropped without touching the map, leaving any earlier list for this key in
  // place.
  if (details.empty()) return;
  const std::string key = MakeErrorDetailsKey(threadHandle, category);
  std::lock_guard<std::mutex> lock(errorMutex_);
  errorDetails_[key] = details;
}

bool ZynContextManager::HasErrorDetails(uint64_t threadHandle, int32_t category) {
  const std::string key = MakeErrorDetailsKey(threadHandle, category);
  std::lock_guard<std::mutex> lock(errorMutex_);
  auto found = errorDetails_.find(key);
  return found != errorDetails_.end() && !found->second.empty();
}

ErrorDetailList ZynContextManager::GetErrorDetails(uint64_t threadHandle, int32_t category, bool keep) {
  const std::string key = MakeErrorDetailsKey(threadHandle, category);
  std::lock_guard<std::mutex> lock(errorMutex_);
  ErrorDetailList copy;
  if (auto found = errorDetails_.find(key); found != errorDetails_.end()) copy = found->second;
  if (!keep) {
    // Erases categories 0 to 4 whether or not the requested key existed, so one non-keeping read
    // clears the thread's other categories too.
    for (int32_t each = 0; each <= 4; ++each) errorDetails_.erase(MakeErrorDetailsKey(threadHandle, each));
  }
  return copy;
}

void ZynContextManager::ClearErrorDetails() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  errorDetails_.clear();
}

void ZynContextManager::SetSystemParameter(const std::string& name, const SystemParameter& parameter) {
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(parameterMutex_);
  systemParameters_[name] = parameter;
}

bool ZynContextManager::GetSystemParameter(const std::string& name, SystemParameter& out) {
  if (name.empty()) return false;
  std::lock_guard<std::mutex> lock(parameterMutex_);
  auto found = systemParameters_.find(name);
  if (found == systemParameters_.end()) return false;
  out = found->second;
  return true;
}

void ZynContextManager::ClearSystemParameters() {
  std::lock_guard<std::mutex> lock(parameterMutex_);
  systemParameters_.clear();
}

}  // namespace orvix::zyn
