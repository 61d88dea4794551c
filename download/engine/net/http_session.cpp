/*
 * Stores the download's preferences and a proxy-settings holder that refresh replaces and release
 * drops; lock_ guards only the holder.
 */
#include "download/engine/net/http_session.h"

#include "download/engine/net/proxy_manager.h"
#include "download/engine/records/dle_error_info.h"

namespace zure {

HttpSession::HttpSession() = default;
HttpSession::~HttpSession() = default;

bool HttpSession::initialize(const DownloadPreferences* preferences, DleErrorInfo& fileError) {
  // A null pointer fails before preferences_ or the proxy holder change.
  if (!preferences) {
    fileError.errorType = DLE_ERROR_INVALID_ARGUMENT;
    fileError.userRetryable = true;
    fileError.message = "Input preference is null";
    return false;
  }
  preferences_ = preferences;
  refresh();
  return true;
}

void HttpSession::refresh() {
  // Built outside lock_; a caller still holding the previous manager from proxyManager() keeps
  // using it until it lets go.
  auto fresh = std::make_shared<ProxyManager>();
  std::lock_guard<std::mutex> guard(lock_);
  proxyManager_ = std::move(fresh);
}

void HttpSession::release() {
  std::lock_guard<std::mutex> guard(lock_);
  proxyManager_.reset();
}

std::shared_ptr<ProxyManager> HttpSession::proxyManager() const {
  std::lock_guard<std::mutex> guard(lock_);
  return proxyManager_;
}

}  // namespace zure
