#include "ui/window/html_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "app/config/service_hosts.h"
#include "app/context/app_log.h"
#include "app/preinit/main_bundle.h"
#include "compat/address/address_for_log.h"
#include "compat/platform/clock.h"
#include "compat/platform/paths.h"
#include "foundation/files/file_utils.h"
#include "foundation/process/spawn.h"
#include "ui/window/main_thread.h"
#include "ui/window/proxy_manager.h"

namespace ui::gtkwin {
namespace {

const char* const kModule = "HTMLView";
// The script-message channel of the bridge object. It exists only in a script world of our
// own, which page scripts cannot reach: the page's bridge object hands its calls to that world
// through an event on the top document, which a frame of another origin cannot touch.
const char* const kBridgeChannel = "installerBridge";
const char* const kBridgeWorld = "installer-bridge";
const char* const kBridgeEvent = "installer-bridge-call";

// A page whose server takes the connection and never answers would leave its view waiting for
// good: a load with no answer within the bound is given up and reported as timed out. The
// sign-in restarts such a failure twice before its alert, so the user waits three bounds.
constexpr std::chrono::seconds kAnswerBound{30};
// How often a waiting load looks at the clock (the injectable one, so tests need not wait).
constexpr guint kAnswerCheckMs = 250;

std::atomic<UrlOpener> gUrlOpener{nullptr};
std::mutex gProxyMutex;
std::string gTestProxy;

void openWithDesktop(const std::string& url);

// A page's new window opens in the default browser (or the tests' opener), never here, and
// only when the browser rule lets its address go there, as every road to the browser.
void openInBrowser(const char* uri) {
  if (!uri || !*uri || !app::ServiceHosts::instance().passesBrowserRule(uri, kModule)) return;
  UrlOpener opener = gUrlOpener.load();
  (opener ? opener : openWithDesktop)(uri);
}

void openWithDesktop(const std::string& url) {
  // Argument vector, no shell: the page's URL never becomes command text. The opener is the
  // tools folder's, as every outside tool (the browser stand-in in tests and the demo).
  // The browser is the person's at the console: started as that user, never as root.
  zuvu::proc::SpawnFailure failure;
  if (!zuvu::proc::startUnwaited(zuvu::proc::RunAs::kConsoleUser, {compat::paths::tool("xdg-open"), url}, &failure))
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Cannot open %s: %s", compat::addressForLog(url).c_str(),
           std::strerror(failure.error));
}

// scheme://host[:port] of a URL; the scheme alone for file URLs.
std::string originOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  if (url.compare(0, scheme, "file") == 0) return "file://";
  const size_t end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end);
}

std::string currentProxy() {
  std::lock_guard<std::mutex> lock(gProxyMutex);
  return gTestProxy;
}

void applyProxy(WebKitWebContext* context, const std::string& proxy) {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  if (proxy.empty()) {
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
    return;
  }
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

// The web process loads every module of the folder it is given: a root process gives it only a
// folder that root alone can change, with nothing in it that anyone else can.
void initializeExtensions(WebKitWebContext* context, gpointer) {
  const std::string dir = WebViewUtility::webExtensionsFolder();
  if (!FileUtils::fileExists(dir)) return;
  if (!app::usableAsRootThroughout(dir)) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Not loading the modules in %s: users other than root can change it",
           dir.c_str());
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
}

// Marks a context whose network session saw a proxy challenge cancelled. The session keeps the
// cancelled proxy authentication for its whole life and never asks for that proxy again, so
// corrected credentials can only reach the proxy through a fresh context.
const char* const kProxyAuthCancelled = "installer-proxy-auth-cancelled";
// The proxy a context was made for. A session keeps one proxy authentication, whatever the
// proxy: another proxy gets a fresh context, so one proxy's credentials never go to another.
const char* const kContextProxy = "installer-context-proxy";
// Marks a view whose load had a proxy challenge cancelled: the engine then ends the load as
// cancelled, which is reported as the proxy's refusal. The challenge can come before the load
// says it started; the mark goes when the load fails or gets an answer.
const char* const kViewProxyRefused = "installer-view-proxy-refused";

bool proxyAuthCancelled(WebKitWebContext* context) {
  return context && g_object_get_data(G_OBJECT(context), kProxyAuthCancelled) != nullptr;
}

// The two engine contexts: private browsing keeps nothing on disk. A context whose session
// gave up on the proxy, or made for another proxy, is replaced for the views made from now on;
// views already made keep theirs.
WebKitWebContext* sharedContext(bool privateBrowsing) {
  static WebKitWebContext* ephemeral = nullptr;
  static WebKitWebContext* persistent = nullptr;
  WebKitWebContext*& slot = privateBrowsing ? ephemeral : persistent;
  const std::string proxy = currentProxy();
  if (slot && (proxyAuthCancelled(slot) ||
               proxy != static_cast<const char*>(g_object_get_data(G_OBJECT(slot), kContextProxy))))
    g_clear_object(&slot);
  if (!slot) {
    if (privateBrowsing) {
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
      slot = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
    } else {
      slot = webkit_web_context_new();
    }
    g_signal_connect(slot, "initialize-web-extensions", G_CALLBACK(initializeExtensions), nullptr);
    webkit_cookie_manager_set_accept_policy(webkit_web_context_get_cookie_manager(slot),
                                            WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
    g_object_set_data_full(G_OBJECT(slot), kContextProxy, g_strdup(proxy.c_str()), g_free);
    applyProxy(slot, proxy);
  }
  return slot;
}

// Defines the bridge object in the top frame's page world before any page script runs. Every
// method hands its name and text arguments, as JSON text, to the bridge world; the native side
// decides what a name does.
std::string bridgeScript(const std::string& objectName) {
  gchar* quoted = g_strescape(objectName.c_str(), nullptr);
  std::string script =
      "(function(){var name=\"" + std::string(quoted) +
      "\";if(window[name])return;"
      "var d=document,CE=CustomEvent,S=JSON.stringify,fire=d.dispatchEvent.bind(d);"
      "var post=function(m,a){try{fire(new CE('" +
      kBridgeEvent +
      "',{detail:S({method:m,args:a})}));}catch(e){}};"
      "window[name]=new Proxy({},{get:function(t,p){if(typeof p!=='string'||p==='then')return undefined;"
      "return function(){var a=[];for(var i=0;i<arguments.length;i++)a.push(String(arguments[i]));"
      "post(p,a);};}});})();";
  g_free(quoted);
  return script;
}

// Runs in the bridge world of every frame. In the top frame it passes the bridge object's calls
// on to the installer; in a sub-frame it reports the frame's finished load with its address.
std::string bridgeWorldScript() {
  return std::string(
             "(function(){var post=function(m){try{window.webkit.messageHandlers.") +
         kBridgeChannel +
         ".postMessage(m);}catch(e){}};"
         "if(window===window.top){document.addEventListener('" +
         kBridgeEvent +
         "',function(e){if(typeof e.detail!=='string')return;var c;try{c=JSON.parse(e.detail);}catch(x){return;}"
         "if(!c||typeof c.method!=='string'||!Array.isArray(c.args))return;"
         "post({method:c.method,args:c.args.map(String)});},true);}"
         "else{window.addEventListener('load',function(e){if(e.isTrusted&&e.target===document)"
         "post({frameLoaded:String(document.URL)});});}})();";
}

std::string jscString(JSCValue* value, const char* property, int index) {
  JSCValue* member = index < 0 ? jsc_value_object_get_property(value, property)
                               : jsc_value_object_get_property_at_index(value, static_cast<guint>(index));
  std::string text;
  if (member && jsc_value_is_string(member)) {
    char* s = jsc_value_to_string(member);
    text = s;
    g_free(s);
  }
  if (member) g_object_unref(member);
  return text;
}

}  // namespace

namespace WebViewUtility {

bool isDebugModeEnabled() {
  std::string path;
  if (!FileUtils::getFolderPath(folder_type::kOrvixLocal, path)) return false;
  FileUtils::appendPathComponent(path, "webview.debug");
  return FileUtils::fileExists(path) && app::usableAsRoot(path);
}

std::string webExtensionsFolder() {
  std::string path = app::mainBundlePath();
  FileUtils::appendPathComponent(path, "Contents/PlugIns/WebExtensions");
  return path;
}

int errorTypeForCode(int code) {
  return code == kErrorCannotConnectToHost || code == kErrorProxyAuthenticationRequired ? 1 : 2;
}

int codeForError(uint32_t domain, int code) {
  if (domain == WEBKIT_NETWORK_ERROR) {
    if (code == WEBKIT_NETWORK_ERROR_CANCELLED) return kErrorCancelled;
    if (code == WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST) return kErrorFileDoesNotExist;
    return kErrorUnknown;
  }
  if (domain == WEBKIT_POLICY_ERROR && code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
    return kErrorCancelled;
  if (domain == G_IO_ERROR) {
    switch (code) {
      case G_IO_ERROR_CANCELLED:
        return kErrorCancelled;
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return kErrorCannotConnectToHost;
      case G_IO_ERROR_TIMED_OUT:
        return kErrorTimedOut;
      case G_IO_ERROR_NOT_FOUND:
        return kErrorFileDoesNotExist;
      case G_IO_ERROR_PROXY_AUTH_FAILED:
      case G_IO_ERROR_PROXY_NEED_AUTH:
        return kErrorProxyAuthenticationRequired;
      default:
        return kErrorUnknown;
    }
  }
  if (domain == G_RESOLVER_ERROR) return kErrorCannotFindHost;
  if (domain == G_TLS_ERROR) return kErrorSecureConnectionFailed;
  return kErrorUnknown;
}

int codeForTlsFlags(unsigned flags) {
  if (flags & G_TLS_CERTIFICATE_EXPIRED) return kErrorCertificateHasBadDate;
  if (flags & G_TLS_CERTIFICATE_NOT_ACTIVATED) return kErrorCertificateNotYetValid;
  if (flags & G_TLS_CERTIFICATE_UNKNOWN_CA) return kErrorCertificateHasUnknownRoot;
  if (flags & (G_TLS_CERTIFICATE_BAD_IDENTITY | G_TLS_CERTIFICATE_INSECURE)) return kErrorCertificateUntrusted;
  return kErrorSecureConnectionFailed;
}

}  // namespace WebViewUtility

// Owns one WebKitWebView and answers its signals. Lives on the main thread; posted messages
// hold it through a weak pointer, so a message posted before destroy finds nothing.
class WebViewDelegate : public std::enable_shared_from_this<WebViewDelegate> {
 public:
  ~WebViewDelegate() { deleteWebView(); }

  bool createWebView(const HTMLViewConfig& config) {
    isDebugMode_ = WebViewUtility::isDebugModeEnabled();
    initData_ = config;
    trustedOrigin_ = originOf(config.url);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = bridgeScript(config.scriptObjectName);
    WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
    const std::string worldScript = bridgeWorldScript();
    WebKitUserScript* relay =
        webkit_user_script_new_for_world(worldScript.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kBridgeChannel, kBridgeWorld);
    g_signal_connect(content, (std::string("script-message-received::") + kBridgeChannel).c_str(),
                     G_CALLBACK(onScriptMessage), this);
    content_ = content;

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              sharedContext(config.privateBrowsing), "user-content-manager",
                                              content, nullptr));
    webView_ = GTK_WIDGET(g_object_ref_sink(view));
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(webView_));
    webkit_settings_set_enable_tabs_to_links(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, isDebugMode_);
    // window.open reaches the new-window policy, which hands the URL to the browser.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(webView_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(webView_, "load-failed-with-tls-errors", G_CALLBACK(onTlsFailed), this);
    g_signal_connect(webView_, "resource-load-started", G_CALLBACK(onResourceStarted), this);
    g_signal_connect(webView_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(webView_, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(webView_, "authenticate", G_CALLBACK(onAuthenticate), this);
    if (config.useUIDelegate) {
      g_signal_connect(webView_, "context-menu", G_CALLBACK(onContextMenu), this);
      // Nothing can be dropped onto a page.
      gtk_drag_dest_unset(webView_);
    }
    sendOrigin();

    if (config.parentView) {
      GtkAllocation parent;
      gtk_widget_get_allocation(config.parentView, &parent);
      gtk_widget_set_size_request(webView_, std::max(parent.width, 1), std::max(parent.height, 1));
      gtk_fixed_put(GTK_FIXED(config.parentView), webView_, 0, 0);
    }
    if (config.visible)
      gtk_widget_show(webView_);
    else
      gtk_widget_hide(webView_);
    setAuthProxy(config.proxyUser, config.proxyPassword);
    return true;
  }

  void deleteWebView() {
    cancelReload();
    stopAnswerWait();
    if (!webView_) return;
    g_signal_handlers_disconnect_by_data(webView_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler_in_world(content_, kBridgeChannel, kBridgeWorld);
    GtkWidget* parent = gtk_widget_get_parent(webView_);
    if (parent) gtk_container_remove(GTK_CONTAINER(parent), webView_);
    gtk_widget_destroy(webView_);
    g_object_unref(webView_);
    g_object_unref(content_);
    webView_ = nullptr;
    content_ = nullptr;
    scriptObjectAvailable_ = false;
  }

  void setUrl(const std::string& url) {
    if (!webView_) return;
    cancelReload();  // this load replaces it
    if (trustedOrigin_.empty()) trustedOrigin_ = originOf(url);
    lastUrl_ = url;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(webView_), url.c_str());
  }

  void sendMessageToView(const std::string& name, const std::string& data) {
    if (!webView_ || !scriptObjectAvailable_) {
      qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "No page yet, message dropped: %s", name.c_str());
      return;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "fn", g_variant_new_string(initData_.toPageFunctionName.c_str()));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "data", g_variant_new_string(data.c_str()));
    // The texts are call arguments, never part of the script's source.
    static const char kBody[] = "var f = window[fn]; if (typeof f === 'function') f(name, data);";
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(webView_), kBody, -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  }

  void setAuthProxy(const std::string& user, const std::string& password) {
    HTMLViewProxyManager& manager = HTMLViewProxyManager::getHTMLViewProxyManagerInstance();
    manager.setProxyCrdentials(user, password);
    if (!webView_) return;
    HTMLViewProxyManager::addWebViewReference(webView_);
    initData_.proxyUser = user;
    initData_.proxyPassword = password;
    // Credentials the proxy refused are not sent again; corrected ones need a view in a fresh
    // session, which loads again what this one showed. A view on a local page asks no proxy
    // and stays as it is (made again, the installer's own page would start over).
    if (proxyAuthCancelled(webkit_web_view_get_context(WEBKIT_WEB_VIEW(webView_))) &&
        !manager.heldCredentialsRefused() && showsWebPage())
      recreateWebView();
  }

  GtkWidget* webView() const { return webView_; }

 private:
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    static_cast<WebViewDelegate*>(self)->handleBridgeCall(webkit_javascript_result_get_js_value(result));
  }

  void handleBridgeCall(JSCValue* message) {
    if (!jsc_value_is_object(message)) return;
    // A sub-frame finished loading (the main frame's load is reported by the view itself).
    if (jsc_value_object_has_property(message, "frameLoaded")) {
      if (initData_.loadCompleteCallback)
        initData_.loadCompleteCallback(jscString(message, "frameLoaded", -1), initData_.userData);
      return;
    }
    const std::string method = jscString(message, "method", -1);
    JSCValue* args = jsc_value_object_get_property(message, "args");
    const std::string first = args ? jscString(args, nullptr, 0) : std::string();
    const std::string second = args ? jscString(args, nullptr, 1) : std::string();
    if (args) g_object_unref(args);

    static const struct {
      const char* name;
      int level;
    } kLogMethods[] = {{"logError", zuvu::LOG_LEVEL_ERROR}, {"logWarn", zuvu::LOG_LEVEL_WARN},
                       {"logInfo", zuvu::LOG_LEVEL_INFO},   {"logDebug", zuvu::LOG_LEVEL_DEBUG},
                       {"logTrace", zuvu::LOG_LEVEL_TRACE}};
    for (const auto& log : kLogMethods) {
      if (method == log.name) {
        qevLog("JS", log.level, nullptr, "%s", first.c_str());
        return;
      }
    }
    if (method != initData_.toNativeMethodName || !initData_.messageCallback) return;
    // Only the page this view was made for speaks to the installer, not a page it was
    // navigated to; its frames of other origins never reach the bridge world.
    const char* current = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(webView_));
    if (!trustedOrigin_.empty() && originOf(current ? current : "") != trustedOrigin_) {
      qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Message %s from an untrusted page dropped", first.c_str());
      return;
    }
    initData_.messageCallback(first, second, initData_.userData);
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebViewDelegate*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->scriptObjectAvailable_ = false;
    // Each answer (a redirect too) starts the wait for the next; a committed load has its answer.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) self->startAnswerWait();
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) self->stopAnswerWait();
    // The page process may be new for this load: it learns the Origin before the page runs.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) self->sendOrigin();
    if (event == WEBKIT_LOAD_COMMITTED) {
      self->scriptObjectAvailable_ = true;
      g_object_set_data(G_OBJECT(view), kViewProxyRefused, nullptr);
    }
    // The proxy's refusal is no page: the load failed, as when no connection could be made.
    if (event == WEBKIT_LOAD_FINISHED && !self->mainLoadFailed_ &&
        refusedByProxy(webkit_web_view_get_main_resource(view))) {
      self->mainLoadFailed_ = true;
      const char* uri = webkit_web_view_get_uri(view);
      const std::string url = uri ? uri : "";
      self->reportFailure(url, url, kErrorProxyAuthenticationRequired);
    }
    if (event == WEBKIT_LOAD_FINISHED && self->initData_.loadCompleteCallback && !self->mainLoadFailed_) {
      const char* uri = webkit_web_view_get_uri(view);
      self->initData_.loadCompleteCallback(uri ? uri : "", self->initData_.userData);
    }
    if (event == WEBKIT_LOAD_STARTED) self->mainLoadFailed_ = false;
  }

  void reportFailure(const std::string& pageUrl, const std::string& failingUrl, int code) {
    if (failingUrl.empty()) return;
    const int type = WebViewUtility::errorTypeForCode(code);
    if (!pageUrl.empty() && (pageUrl != failingUrl || code == kErrorCancelled)) {
      if (initData_.loadWarningCallback)
        initData_.loadWarningCallback(type, pageUrl, failingUrl, code, initData_.userData);
    } else if (initData_.loadErrorCallback) {
      initData_.loadErrorCallback(type, failingUrl, code, initData_.userData);
    }
  }

  static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<WebViewDelegate*>(data);
    self->mainLoadFailed_ = true;
    self->stopAnswerWait();
    const std::string url = uri ? uri : "";
    int code = WebViewUtility::codeForError(error->domain, error->code);
    if (code == kErrorCancelled && g_object_get_data(G_OBJECT(view), kViewProxyRefused))
      code = kErrorProxyAuthenticationRequired;
    // The load stopped for want of an answer ends as one the server let time out.
    if (code == kErrorCancelled && self->answerTimedOut_) code = kErrorTimedOut;
    self->answerTimedOut_ = false;
    g_object_set_data(G_OBJECT(view), kViewProxyRefused, nullptr);
    self->reportFailure(url, url, code);
    return TRUE;  // no engine error page: the installer's page says what went wrong
  }

  static gboolean onTlsFailed(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags flags,
                              gpointer data) {
    auto* self = static_cast<WebViewDelegate*>(data);
    self->mainLoadFailed_ = true;
    const std::string url = uri ? uri : "";
    self->reportFailure(url, url, WebViewUtility::codeForTlsFlags(flags));
    return TRUE;
  }

  static void onResourceStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
    // The page's own document is reported by load-failed.
    if (resource != webkit_web_view_get_main_resource(view))
      g_signal_connect(resource, "failed", G_CALLBACK(onResourceFailed), data);
    g_signal_connect(resource, "finished", G_CALLBACK(onResourceFinished), data);
  }

  std::string pageUrl() const {
    const char* uri = webView_ ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(webView_)) : nullptr;
    return uri ? uri : "";
  }

  static void onResourceFailed(WebKitWebResource* resource, GError* error, gpointer data) {
    auto* self = static_cast<WebViewDelegate*>(data);
    const char* uri = webkit_web_resource_get_uri(resource);
    const std::string failing = uri ? uri : "";
    const std::string page = self->pageUrl();
    self->reportFailure(page, failing, WebViewUtility::codeForError(error->domain, error->code));
  }

  // The answer of a proxy that wants credentials and accepted none.
  static bool refusedByProxy(WebKitWebResource* resource) {
    WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    return response && webkit_uri_response_get_status_code(response) == kErrorProxyAuthenticationRequired;
  }

  static void onResourceFinished(WebKitWebResource* resource, gpointer data) {
    auto* self = static_cast<WebViewDelegate*>(data);
    // The page's own document refused by the proxy is reported when its load ends.
    if (self->webView_ && resource == webkit_web_view_get_main_resource(WEBKIT_WEB_VIEW(self->webView_)) &&
        refusedByProxy(resource))
      return;
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    if (!response) return;
    const guint status = webkit_uri_response_get_status_code(response);
    const char* scheme = webkit_uri_response_get_uri(response);
    if (status < 401 || !scheme || (g_ascii_strncasecmp(scheme, "http", 4) != 0)) return;
    const std::string responseUrl = scheme;
    const std::string page = self->pageUrl();
    const int code = static_cast<int>(status);
    const int type = WebViewUtility::errorTypeForCode(code);
    if (!page.empty() && page != responseUrl) {
      if (self->initData_.loadWarningCallback)
        self->initData_.loadWarningCallback(type, page, responseUrl, code, self->initData_.userData);
    } else if (self->initData_.loadErrorCallback) {
      self->initData_.loadErrorCallback(type, responseUrl, code, self->initData_.userData);
    }
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    openInBrowser(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    // window.open without a policy decision: same hand-over, no window.
    openInBrowser(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
  }

  static gboolean onAuthenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer) {
    if (webkit_authentication_request_is_for_proxy(request)) {
      g_signal_connect_object(request, "cancelled", G_CALLBACK(onProxyAuthCancelled), webkit_web_view_get_context(view),
                              G_CONNECT_SWAPPED);
      g_signal_connect_object(request, "cancelled", G_CALLBACK(onViewProxyAuthCancelled), view, G_CONNECT_SWAPPED);
    }
    return HTMLViewProxyHandler::answer(request) ? TRUE : FALSE;
  }

  static void onProxyAuthCancelled(WebKitWebContext* context) {
    g_object_set_data(G_OBJECT(context), kProxyAuthCancelled, GINT_TO_POINTER(1));
  }

  static void onViewProxyAuthCancelled(WebKitWebView* view) {
    g_object_set_data(G_OBJECT(view), kViewProxyRefused, GINT_TO_POINTER(1));
  }

  // The view shows, or was last sent to, an http or https address.
  bool showsWebPage() const {
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(webView_));
    const std::string url = uri && *uri ? uri : lastUrl_;
    return g_str_has_prefix(url.c_str(), "http://") || g_str_has_prefix(url.c_str(), "https://");
  }

  // The same view again in the current context, where this one stood, at the address it had.
  void recreateWebView() {
    GtkWidget* old = webView_;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(old));
    const std::string url = uri && *uri ? uri : lastUrl_;
    const bool showedNothing = mainLoadFailed_;
    HTMLViewConfig config = initData_;
    config.visible = gtk_widget_get_visible(old);
    GtkWidget* parent = gtk_widget_get_parent(old);
    config.parentView = parent && GTK_IS_FIXED(parent) ? parent : nullptr;
    int x = 0, y = 0, width = -1, height = -1;
    if (config.parentView) gtk_container_child_get(GTK_CONTAINER(parent), old, "x", &x, "y", &y, nullptr);
    gtk_widget_get_size_request(old, &width, &height);
    // The old view's reference goes only after the new one's: the last one gone would take the
    // credentials with it.
    g_object_ref(old);
    deleteWebView();
    const std::string trusted = trustedOrigin_;
    const bool made = createWebView(config);
    trustedOrigin_ = trusted;
    HTMLViewProxyManager::removeWebViewReference(old);
    g_object_unref(old);
    if (!made) return;
    if (config.parentView) {
      gtk_fixed_move(GTK_FIXED(config.parentView), webView_, x, y);
      gtk_widget_set_size_request(webView_, width, height);
    }
    // A page it showed is loaded again, once the work already queued for the main thread is
    // done: a load asked for there (the caller's next address) takes its place. A load that
    // failed is left to whoever tries again. Two loads at once would leave the first one's
    // proxy challenge unanswered, and the second one waiting behind it.
    if (url.empty() || showedNothing) return;
    reloadUrl_ = url;
    reloadSource_ = g_idle_add(onReload, this);
  }

  static gboolean onReload(gpointer data) {
    auto* self = static_cast<WebViewDelegate*>(data);
    self->reloadSource_ = 0;
    if (self->webView_) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(self->webView_), self->reloadUrl_.c_str());
    return G_SOURCE_REMOVE;
  }

  void cancelReload() {
    if (reloadSource_) g_source_remove(reloadSource_);
    reloadSource_ = 0;
  }

  void startAnswerWait() {
    answerDeadline_ = compat::steadyNow() + kAnswerBound;
    answerTimedOut_ = false;
    if (!answerSource_) answerSource_ = g_timeout_add(kAnswerCheckMs, onAnswerCheck, this);
  }

  void stopAnswerWait() {
    if (answerSource_) g_source_remove(answerSource_);
    answerSource_ = 0;
  }

  static gboolean onAnswerCheck(gpointer data) {
    auto* self = static_cast<WebViewDelegate*>(data);
    if (compat::steadyNow() < self->answerDeadline_) return G_SOURCE_CONTINUE;
    self->answerSource_ = 0;
    if (!self->webView_) return G_SOURCE_REMOVE;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(self->webView_));
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "No answer for %s within %lld s: the load is given up",
           compat::addressForLog(uri ? uri : "").c_str(), static_cast<long long>(kAnswerBound.count()));
    // Stopping fails the load as cancelled; the mark makes it the time-out it is.
    self->answerTimedOut_ = true;
    webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(self->webView_));
    return G_SOURCE_REMOVE;
  }

  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer data) {
    return static_cast<WebViewDelegate*>(data)->isDebugMode_ ? FALSE : TRUE;
  }

  // The web extension sets this Origin on the page's requests that have none or a file one.
  void sendOrigin() {
    if (initData_.originUrl.empty()) return;
    webkit_web_view_send_message_to_page(
        WEBKIT_WEB_VIEW(webView_),
        webkit_user_message_new("origin", g_variant_new_string(initData_.originUrl.c_str())), nullptr, nullptr,
        nullptr);
  }

  HTMLViewConfig initData_;
  GtkWidget* webView_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool isDebugMode_ = false;
  bool scriptObjectAvailable_ = false;
  bool mainLoadFailed_ = false;
  std::string trustedOrigin_;
  std::string lastUrl_;
  // The reload of a view made again, while it waits for its turn.
  guint reloadSource_ = 0;
  std::string reloadUrl_;
  // The wait for the answer of the load under way.
  guint answerSource_ = 0;
  std::chrono::steady_clock::time_point answerDeadline_{};
  bool answerTimedOut_ = false;
};

HTMLView::HTMLView() = default;
HTMLView::~HTMLView() { destroy(); }

bool HTMLView::create(const HTMLViewConfig& config) {
  destroy();
  auto delegate = std::make_shared<WebViewDelegate>();
  if (!delegate->createWebView(config)) return false;
  delegate_ = delegate;
  if (!config.url.empty()) delegate_->setUrl(config.url);
  return true;
}

bool HTMLView::destroy() {
  if (!delegate_) return true;
  if (GtkWidget* view = delegate_->webView()) HTMLViewProxyManager::removeWebViewReference(view);
  delegate_->deleteWebView();
  delegate_.reset();
  return true;
}

void HTMLView::setUrl(const std::string& url) {
  std::weak_ptr<WebViewDelegate> weak = delegate_;
  runOnMainThread([weak, url] {
    if (auto d = weak.lock()) d->setUrl(url);
  }, true);
}

bool HTMLView::sendMessageToView(const std::string& name, const std::string& data) {
  std::weak_ptr<WebViewDelegate> weak = delegate_;
  runOnMainThread([weak, name, data] {
    if (auto d = weak.lock()) d->sendMessageToView(name, data);
  }, false);
  return true;
}

bool HTMLView::show() {
  std::weak_ptr<WebViewDelegate> weak = delegate_;
  runOnMainThread([weak] {
    if (auto d = weak.lock(); d && d->webView()) gtk_widget_show(d->webView());
  }, true);
  return true;
}

bool HTMLView::hide() {
  std::weak_ptr<WebViewDelegate> weak = delegate_;
  runOnMainThread([weak] {
    if (auto d = weak.lock(); d && d->webView()) gtk_widget_hide(d->webView());
  }, true);
  return true;
}

void HTMLView::resize(int width, int height, int x, int y) {
  if (!delegate_ || !delegate_->webView()) return;
  GtkWidget* view = delegate_->webView();
  gtk_widget_set_size_request(view, std::max(width, 1), std::max(height, 1));
  if (GtkWidget* parent = gtk_widget_get_parent(view); parent && GTK_IS_FIXED(parent))
    gtk_fixed_move(GTK_FIXED(parent), view, x, y);
}

void HTMLView::setAuthProxy(const std::string& user, const std::string& password) {
  if (!delegate_) return;
  // The credentials hold at once; the view may have to be made again, which the main thread does.
  HTMLViewProxyManager::getHTMLViewProxyManagerInstance().setProxyCrdentials(user, password);
  std::weak_ptr<WebViewDelegate> weak = delegate_;
  runOnMainThread([weak, user, password] {
    if (auto d = weak.lock()) d->setAuthProxy(user, password);
  }, false);
}

GtkWidget* HTMLView::getWebView() const { return delegate_ ? delegate_->webView() : nullptr; }

void setUrlOpenerForTesting(UrlOpener opener) { gUrlOpener = opener; }

void setWebProxyForTesting(const std::string& proxyUrl) {
  std::lock_guard<std::mutex> lock(gProxyMutex);
  gTestProxy = proxyUrl;
}

}  // namespace ui::gtkwin
