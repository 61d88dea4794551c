/*
 * Keeps one shared record of the proxy credentials and of the web views that use them, and answers
 * the engine's authentication requests with it. The record is made on first use and dropped once
 * the last registered view is removed, which forgets the credentials and any refusal. For a proxy
 * challenge the held pair is offered, unless it is empty or is the very pair the proxy already
 * refused on a retry. Every other challenge is left to the view.
 */
#include "ui/window/proxy_manager.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>

#include "app/context/app_log.h"

namespace ui::gtkwin {
namespace {

// Guards creating and resetting gInstance. removeWebViewReference takes it before the instance's
// mutex_, so any code holding both must keep that order.
std::mutex gInstanceMutex;
std::unique_ptr<HTMLViewProxyManager> gInstance;

}  // namespace

HTMLViewProxyManager& HTMLViewProxyManager::getHTMLViewProxyManagerInstance() {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  if (!gInstance) gInstance = std::make_unique<HTMLViewProxyManager>();
  return *gInstance;
}

bool HTMLViewProxyManager::hasInstance() {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  return gInstance != nullptr;
}

void HTMLViewProxyManager::addWebViewReference(GtkWidget* webView) {
  HTMLViewProxyManager& manager = getHTMLViewProxyManagerInstance();
  std::lock_guard<std::mutex> lock(manager.mutex_);
  // A view added twice is listed once, so a single remove clears it.
  if (std::find(manager.webViews_.begin(), manager.webViews_.end(), webView) == manager.webViews_.end())
    manager.webViews_.push_back(webView);
}

void HTMLViewProxyManager::removeWebViewReference(GtkWidget* webView) {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  if (!gInstance) return;
  bool empty = false;
  {
    std::lock_guard<std::mutex> views(gInstance->mutex_);
    auto& list = gInstance->webViews_;
    list.erase(std::remove(list.begin(), list.end(), webView), list.end());
    empty = list.empty();
  }
  // The last view leaving drops the whole record. The next instance call then starts a fresh,
  // empty one.
  if (empty) gInstance.reset();
}

void HTMLViewProxyManager::setProxyCrdentials(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_ = user;
  password_ = password;
}

std::string HTMLViewProxyManager::getProxyUsername() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_;
}

std::string HTMLViewProxyManager::getProxyPassword() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return password_;
}

std::vector<GtkWidget*> HTMLViewProxyManager::getWebViewInstances() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return webViews_;
}

// Returns false when nothing may be offered. Example: "a"/"p" is offered, and the retry marks
// "a"/"p" refused, so it is not offered again. After setProxyCrdentials("b", "q") the held pair
// differs and is offered.
bool HTMLViewProxyManager::credentialsForProxyChallenge(bool retry, std::string& user, std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A retry answers the credentials offered last: the proxy refused them.
  if (retry && offered_) {
    refused_ = true;
    lastRefused_ = lastOffered_;
  }
  const Credentials held{user_, password_};
  // No user name, nothing to offer: the engine would take empty credentials for none and give
  // up on the proxy without saying so, and credentials set later would never reach it.
  if (held.user.empty()) return false;
  if (refused_ && held == lastRefused_) return false;
  offered_ = true;
  lastOffered_ = held;
  user = held.user;
  password = held.password;
  return true;
}

// True while the held pair is still the one the proxy refused, until new credentials are set.
bool HTMLViewProxyManager::heldCredentialsRefused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_ && Credentials{user_, password_} == lastRefused_;
}

namespace HTMLViewProxyHandler {

ChallengeAnswer decide(bool forProxy) {
  return forProxy ? ChallengeAnswer::kUseProxyCredentials : ChallengeAnswer::kLeaveToView;
}

bool answer(WebKitAuthenticationRequest* request) {
  // False hands the request back to the caller for the view's own handling.
  if (decide(webkit_authentication_request_is_for_proxy(request)) == ChallengeAnswer::kLeaveToView) return false;
  std::string user, password;
  HTMLViewProxyManager& manager = HTMLViewProxyManager::getHTMLViewProxyManagerInstance();
  if (!manager.credentialsForProxyChallenge(webkit_authentication_request_is_retry(request), user, password)) {
    qevLog("HTMLViewProxyHandler", zuvu::LOG_LEVEL_WARN, nullptr,
           "The proxy asks for credentials: none are held, or it rejected the held ones");
    // Cancelling ends the challenge instead of leaving the load waiting for an answer.
    webkit_authentication_request_cancel(request);
    return true;
  }
  // Kept for the session only, never stored.
  WebKitCredential* credential =
      webkit_credential_new(user.c_str(), password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
  webkit_authentication_request_authenticate(request, credential);
  webkit_credential_free(credential);
  return true;
}

}  // namespace HTMLViewProxyHandler

}  // namespace ui::gtkwin
