// A copy of the system's proxy settings (the http_proxy, https_proxy and no_proxy environment
// settings, lower-case names first), refreshed whenever a change is announced.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace zure {

// The proxy settings in force when the copy was taken; empty texts mean none.
struct ProxyDict {
  std::string httpProxy;   // proxy for http URLs
  std::string httpsProxy;  // proxy for https URLs
  std::string noProxy;     // comma-separated hosts that bypass the proxy
};

class ProxyManager {
 public:
  // Takes the current settings and starts following announced changes.
  ProxyManager();
  // Stops following changes.
  ~ProxyManager();
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // Registers for change announcements (once) and copies the current settings.
  void obtainProxySettings();
  // Replaces the copy with the settings now in force.
  void proxyHasChanged();
  // The current copy; a holder keeps it valid even after a later change replaces it.
  std::shared_ptr<const ProxyDict> gProxyDict() const;

  // Announces a change of the system proxy settings to every live manager.
  static void notifySystemProxyChanged();
  // Reads the settings now in force.
  static ProxyDict readSystemProxies();

 private:
  mutable std::mutex dictLock_;
  std::shared_ptr<const ProxyDict> dict_;
  bool registered_ = false;
};

}  // namespace zure
