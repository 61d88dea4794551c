/*
 * Each ProxyManager keeps an immutable snapshot of the proxy environment variables and joins a
 * process-wide registry, so notifySystemProxyChanged can rebuild every live snapshot. The only
 * nested locking takes the registry lock first, then a manager's dictLock_. The destructor leaves
 * the registry under that same lock, so it waits out an announcement in progress.
 */
#include "download/engine/net/proxy_manager.h"

#include <cstdlib>
#include <set>

namespace zure {
namespace {

// Live managers that follow change announcements. The lock is held while announcing, so a
// manager can never be destroyed in the middle of its refresh.
std::mutex& registryLock() {
  static std::mutex lock;
  return lock;
}
std::set<ProxyManager*>& registry() {
  static std::set<ProxyManager*> managers;
  return managers;
}

std::string environmentValue(const char* lowerName, const char* upperName) {
  const char* value = std::getenv(lowerName);
  // An unset or empty lower-case variable falls back to the upper-case one; if that is unset too,
  // the result is an empty string.
  if (!value || !*value) value = std::getenv(upperName);
  return value ? std::string(value) : std::string();
}

}  // namespace

ProxyManager::ProxyManager() { obtainProxySettings(); }

ProxyManager::~ProxyManager() {
  std::lock_guard<std::mutex> guard(registryLock());
  registry().erase(this);
}

void ProxyManager::obtainProxySettings() {
  {
    std::lock_guard<std::mutex> guard(registryLock());
    if (!registered_) {
      registry().insert(this);
      registered_ = true;
    }
  }
  proxyHasChanged();
}

void ProxyManager::proxyHasChanged() {
  // The environment is read before dictLock_ is taken, so readers of gProxyDict wait only for the
  // pointer swap.
  auto fresh = std::make_shared<const ProxyDict>(readSystemProxies());
  std::lock_guard<std::mutex> guard(dictLock_);
  dict_ = std::move(fresh);
}

std::shared_ptr<const ProxyDict> ProxyManager::gProxyDict() const {
  std::lock_guard<std::mutex> guard(dictLock_);
  return dict_;
}

void ProxyManager::notifySystemProxyChanged() {
  std::lock_guard<std::mutex> guard(registryLock());
  for (ProxyManager* manager : registry()) manager->proxyHasChanged();
}

ProxyDict ProxyManager::readSystemProxies() {
  ProxyDict dict;
  dict.httpProxy = environmentValue("http_proxy", "HTTP_PROXY");
  dict.httpsProxy = environmentValue("https_proxy", "HTTPS_PROXY");
  dict.noProxy = environmentValue("no_proxy", "NO_PROXY");
  return dict;
}

}  // namespace zure
