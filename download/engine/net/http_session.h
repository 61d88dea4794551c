// What all requests of one file download share: the proxy settings and the file's preferences.
// Cookies live in the HTTP layer's shared cookie store, not here.
#pragma once

#include <memory>
#include <mutex>

namespace zure {

struct DownloadPreferences;
struct DleErrorInfo;
class ProxyManager;

class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Remembers the preferences (not owned) and takes the proxy settings; with no preferences
  // fills `fileError` (type -10, "Input preference is null") and returns false.
  bool initialize(const DownloadPreferences* preferences, DleErrorInfo& fileError);
  // Takes a fresh copy of the proxy settings (at every resume).
  void refresh();
  // Lets go of the proxy settings.
  void release();

  // The current proxy settings holder; null before initialize or after release.
  std::shared_ptr<ProxyManager> proxyManager() const;
  const DownloadPreferences* preferences() const { return preferences_; }

 private:
  const DownloadPreferences* preferences_ = nullptr;
  mutable std::mutex lock_;
  std::shared_ptr<ProxyManager> proxyManager_;
};

}  // namespace zure
