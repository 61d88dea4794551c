// Proxy credentials of the installer's web views. The views answer a proxy's authentication
// challenge with the held credentials; a web server's own challenge is left to the view, so
// servers never see the proxy password.
#pragma once

#include <mutex>
#include <string>
#include <vector>

typedef struct _WebKitAuthenticationRequest WebKitAuthenticationRequest;
typedef struct _GtkWidget GtkWidget;

namespace ui::gtkwin {

// One per process while a web view is registered.
class HTMLViewProxyManager {
 public:
  // The shared manager, made on first use.
  static HTMLViewProxyManager& getHTMLViewProxyManagerInstance();
  static bool hasInstance();
  static void addWebViewReference(GtkWidget* webView);
  // The last view removed destroys the shared manager and its credentials.
  static void removeWebViewReference(GtkWidget* webView);

  void setProxyCrdentials(const std::string& user, const std::string& password);
  std::string getProxyUsername() const;
  std::string getProxyPassword() const;
  std::vector<GtkWidget*> getWebViewInstances() const;

 private:
  // Credentials are written by the workflow thread and read by the main thread's challenges.
  mutable std::mutex mutex_;
  std::string user_;
  std::string password_;
  std::vector<GtkWidget*> webViews_;
};

// What a view does with an authentication challenge.
enum class ChallengeAnswer {
  kUseProxyCredentials,  // a proxy asks for the first time
  kCancel,               // a proxy rejected the held credentials: asking again would loop
  kLeaveToView,          // a web server's own challenge
};

namespace HTMLViewProxyHandler {
ChallengeAnswer decide(bool forProxy, bool retry);
// Answers the challenge of a view; true when it was handled here.
bool answer(WebKitAuthenticationRequest* request);
}  // namespace HTMLViewProxyHandler

}  // namespace ui::gtkwin
