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

  // A proxy's challenge; retry: the engine says credentials were refused before. True, with
  // user and password to offer, unless no user name is held or the held credentials are ones
  // the proxy refused: those are never offered again (asking again would loop), but
  // credentials set since then are.
  bool credentialsForProxyChallenge(bool retry, std::string& user, std::string& password);
  // True while the held credentials are the ones the proxy refused last.
  bool heldCredentialsRefused() const;

 private:
  struct Credentials {
    std::string user;
    std::string password;
    bool operator==(const Credentials&) const = default;
  };

  // Credentials are written by the workflow thread and read by the main thread's challenges.
  mutable std::mutex mutex_;
  std::string user_;
  std::string password_;
  std::vector<GtkWidget*> webViews_;
  // The credentials offered to the proxy last, and the last ones it refused.
  bool offered_ = false;
  Credentials lastOffered_;
  bool refused_ = false;
  Credentials lastRefused_;
};

// What a view does with an authentication challenge.
enum class ChallengeAnswer {
  kUseProxyCredentials,  // a proxy asks: the held credentials, unless it refused them
  kLeaveToView,          // a web server's own challenge
};

namespace HTMLViewProxyHandler {
ChallengeAnswer decide(bool forProxy);
// Answers the challenge of a view; true when it was handled here.
bool answer(WebKitAuthenticationRequest* request);
}  // namespace HTMLViewProxyHandler

}  // namespace ui::gtkwin
