// One web view of the installer's windows and its page bridge. The page sees the object
// window.JSObject: "messageFromHtml"(name, data) reaches the message callback and the log
// methods write to the installer log; native-to-page messages call the page's
// "messageFromNative"(name, data) with the texts as call arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace ui::gtkwin {

using MessageCallback = bool (*)(const std::string& name, const std::string& data, void* userData);
using LoadCompleteCallback = bool (*)(const std::string& url, void* userData);
using LoadErrorCallback = bool (*)(int type, const std::string& url, int code, void* userData);
using LoadWarningCallback = bool (*)(int type, const std::string& pageUrl, const std::string& failingUrl, int code,
                                     void* userData);

struct HTMLViewConfig {
  GtkWidget* parentView = nullptr;  // a GtkFixed; not owned
  std::string url;
  bool visible = true;
  bool privateBrowsing = true;
  bool useUIDelegate = true;
  void* userData = nullptr;
  MessageCallback messageCallback = nullptr;
  LoadCompleteCallback loadCompleteCallback = nullptr;
  LoadErrorCallback loadErrorCallback = nullptr;
  LoadWarningCallback loadWarningCallback = nullptr;
  std::string scriptObjectName = "JSObject";
  std::string toNativeMethodName = "messageFromHtml";
  std::string toPageFunctionName = "messageFromNative";
  std::string proxyUser;
  std::string proxyPassword;
  std::string originUrl;
  std::string proxyConnectingText = "Connecting to {0}";
  std::string windowTitle = "Dizev Udororazu";
};

// Load failure codes handed to the callbacks (the URL-loading codes the page layer knows).
enum LoadErrorCode : int {
  kErrorUnknown = -1,
  kErrorCancelled = -999,
  kErrorTimedOut = -1001,
  kErrorCannotFindHost = -1003,
  kErrorCannotConnectToHost = -1004,
  kErrorFileDoesNotExist = -1100,
  kErrorSecureConnectionFailed = -1200,
  kErrorCertificateHasBadDate = -1201,
  kErrorCertificateUntrusted = -1202,
  kErrorCertificateHasUnknownRoot = -1203,
  kErrorCertificateNotYetValid = -1204,
  // A proxy asks for credentials and has none it accepts (its 407 answer, or its refusal of a
  // tunnel): the proxy cannot be got through, a failure of type 1 like an unreachable host.
  kErrorProxyAuthenticationRequired = 407,
};

class WebViewDelegate;

namespace WebViewUtility {
// True when the marker file "webview.debug" is in the maker's support folder, and, in a root
// process, only root can change it there.
bool isDebugModeEnabled();
// The folder of the modules the views' web processes load: the bundle's
// Contents/PlugIns/WebExtensions.
std::string webExtensionsFolder();
// 1 when the host cannot be connected to or the proxy wants credentials, 2 for every other
// failure.
int errorTypeForCode(int code);
// The load failure code of a GLib error from the web engine (domain quark and code).
int codeForError(uint32_t domain, int code);
// The code of a TLS failure from its certificate flags (GTlsCertificateFlags).
int codeForTlsFlags(unsigned flags);
}  // namespace WebViewUtility

// A plain holder of one web view; the operations do nothing while it holds none. Main thread,
// except sendMessageToView (any thread), show and hide (wait for the main thread) and
// setAuthProxy (any thread).
class HTMLView {
 public:
  HTMLView();
  ~HTMLView();
  HTMLView(const HTMLView&) = delete;
  HTMLView& operator=(const HTMLView&) = delete;

  // A view already held is destroyed first: left live, it would keep calling its callbacks.
  bool create(const HTMLViewConfig& config);
  bool destroy();
  bool exists() const { return delegate_ != nullptr; }
  void setUrl(const std::string& url);
  bool sendMessageToView(const std::string& name, const std::string& data);
  bool show();
  bool hide();
  // Frame inside the parent view, origin at its top left.
  void resize(int width, int height, int x, int y);
  void setAuthProxy(const std::string& user, const std::string& password);
  // The web view widget (a WebKitWebView); null without a view.
  GtkWidget* getWebView() const;

 private:
  std::shared_ptr<WebViewDelegate> delegate_;
};

// Tests: the opener of URLs that a page wants in a new window (default: "xdg-open").
using UrlOpener = void (*)(const std::string& url);
void setUrlOpenerForTesting(UrlOpener opener);
// Tests: send every web view's requests through this proxy ("http://host:port"); empty
// restores the system's proxy settings.
void setWebProxyForTesting(const std::string& proxyUrl);

}  // namespace ui::gtkwin
