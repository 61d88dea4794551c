#include "ui/window/gtk_window_host.h"

#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdio>

#include <atomic>

#include "app/context/app_log.h"
#include "compat/address/address_for_log.h"
#include "app/context/application_context.h"
#include "app/context/termination_request.h"
#include "app/preinit/main_bundle.h"
#include "app/workflow/workflow_manager.h"
#include "app/workflow/workflow_state.h"
#include "foundation/dynlib/native_library.h"
#include "foundation/files/file_utils.h"
#include "foundation/strings/string_utils.h"
#include "ui/view_mediator/mediator_services.h"
#include "ui/view_mediator/page_json.h"
#include "ui/view_mediator/view_mediator_ui.h"
#include "ui/window/dock_tile_progress.h"
#include "ui/window/html_view.h"
#include "ui/window/main_thread.h"
#include "ui/window/proxy_manager.h"
#include "ui/window/root_display.h"

namespace ui::gtkwin {
namespace {

const char* const kModule = "ViewMediatorUIMac";
// The installer web host: the Origin of the main page's requests.
const char* const kInstallerWebHost = "https://installer.orvix.com";
const char* const kTesterLibrary = "HTMLViewTester.dylib";
const int kKeyrixStripHeight = 40;

::ViewMediatorBase* mediator() {
  ApplicationContext* ctx = ApplicationContext::getInstance();
  return ctx ? ctx->viewMediator.get() : nullptr;
}

std::string productName() {
  ApplicationContext* ctx = ApplicationContext::getInstance();
  return ctx ? ctx->configXml.getProductName() : std::string();
}

// A translation with the product name in place of its placeholder.
std::string localized(const std::string& key) {
  ::ViewMediatorBase* m = mediator();
  return withProductName(m ? m->getLocalizedString(key) : std::string(), productName());
}

}  // namespace

std::string formatDimsArgument(int x, int y, int width, int height, bool zoomed) {
  return "--dims=" + std::to_string(x) + ":" + std::to_string(y) + ":" + std::to_string(width) + ":" +
         std::to_string(height) + ":" + (zoomed ? "1" : "0");
}

int trafficLightTop(int buttonHeight) { return 28 - buttonHeight; }

namespace {

// The window buttons drawn as small round lights over the page's dark top bar: the toolkit's
// own buttons are about 50 pixels wide, so at 20 pixels apart each covered the one before it.
const char* const kTrafficLightCss =
    "button.window-light { min-width: 16px; min-height: 16px; padding: 0; margin: 0; border: none;"
    " border-radius: 8px; box-shadow: none; background-image: none; outline-width: 0;"
    " font-size: 11px; font-weight: bold; color: rgba(0,0,0,0.65); }"
    "button.window-light label { padding: 0; margin: 0; min-width: 0; min-height: 0; }"
    "button.window-light:disabled { background-color: #6b6b6b; color: rgba(0,0,0,0.3); }"
    "button.window-light.close { background-color: #ff5f57; }"
    "button.window-light.minimize { background-color: #febc2e; }"
    "button.window-light.zoom { background-color: #28c840; }"
    "button.window-light:hover { color: rgba(0,0,0,0.9); }";

void styleTrafficLight(GtkWidget* button, const char* kind) {
  static GtkCssProvider* provider = [] {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kTrafficLightCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return css;
  }();
  (void)provider;
  GtkStyleContext* style = gtk_widget_get_style_context(button);
  gtk_style_context_add_class(style, "window-light");
  gtk_style_context_add_class(style, kind);
  gtk_widget_set_size_request(button, kTrafficLightSize, kTrafficLightSize);
  // The keyboard stays with the page: the lights are for the pointer, and Ctrl+Q and the window
  // manager's close do what the close light does.
  gtk_widget_set_can_focus(button, FALSE);
  gtk_widget_set_focus_on_click(button, FALSE);
  // The glyph is a label of its own: keep it centred and inside the light.
  if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(button))) {
    gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
  }
}

}  // namespace

void loadTranslations(::ViewMediatorBase& mediator, const std::string& requested) {
  std::string locale = requested;
  std::string path = app::bundleResourcePath("translations/" + locale, "json");
  if (!FileUtils::fileExists(path)) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "No translations for %s, using en_US", locale.c_str());
    locale = "en_US";
    if (ApplicationContext* ctx = ApplicationContext::getInstance()) ctx->locale = locale;
    path = app::bundleResourcePath("translations/" + locale, "json");
    if (!FileUtils::fileExists(path)) return;
  }
  // Read through the root-only rule, as every resource of the bundle.
  std::string text = app::readBundleResource("translations/" + locale, "json");
  // A key the locale's file lacks (or leaves empty) takes the en_US text, so no screen falls
  // back to a generic sentence where an English one exists.
  std::string englishText;
  Json::Value texts, english;
  if (locale != "en_US" && !(englishText = app::readBundleResource("translations/en_US", "json")).empty() &&
      ui::parsePageJson(englishText, english) && english.isObject() && ui::parsePageJson(text, texts) &&
      texts.isObject()) {
    for (const std::string& key : english.getMemberNames()) {
      const Json::Value& own = texts[key];
      if (own.isNull() || (own.isString() && own.asString().empty())) texts[key] = english[key];
    }
    text = ui::compactJson(texts);
  }
  if (auto* windowed = dynamic_cast<ViewMediatorUI*>(&mediator)) windowed->setTranslationText(text);
}

struct GtkWindowHost::Impl {
  int argc = 0;
  char** argv = nullptr;
  NativeLibrary testerLibrary;
  RegisterHTMLViewFn registerHTMLView = nullptr;

  GtkBuilder* builder = nullptr;
  // The window's title from the translations, known before the window is made.
  std::string title;
  GtkWidget* mainWindow = nullptr;
  GtkWidget* mainView = nullptr;
  GtkWidget* mainMenu = nullptr;
  GtkWidget* trafficLights[3] = {nullptr, nullptr, nullptr};
  GtkWidget* keyrixType3Window = nullptr;
  GtkWidget* keyrixType3MainView = nullptr;

  HTMLView mainHtmlView;
  HTMLView keyrixHtmlView;
  HTMLView keyrixType3HtmlView;
  DockTileProgress dockTileProgress{100};
  int shownView = kShownMain;  // main thread only
  std::atomic<bool> launched{false};
  guint relayoutSource = 0;  // a pending layout after a resize; removed with the host
  int exitCode = 0;

  // Work that waits for the main thread can only wait while the toolkit runs.
  bool canReachMainThread() const { return onMainThread() || launched.load(); }

  void windowSize(int& w, int& h) const {
    w = h = 0;
    if (mainWindow) gtk_window_get_size(GTK_WINDOW(mainWindow), &w, &h);
  }

  GtkWidget* object(const char* id) const { return GTK_WIDGET(gtk_builder_get_object(builder, id)); }

  // Main view callbacks; the mediator is reached through the application context.
  static bool onMainMessage(const std::string& name, const std::string& data, void*) {
    if (::ViewMediatorBase* m = mediator()) m->handleMessageFromView(name, data);
    return true;
  }
  static bool onMainLoadError(int type, const std::string& url, int code, void* self) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Error in main html type: %d url: %s code:%d", type,
           compat::addressForLog(url).c_str(), code);
    if (type == 1 && url.rfind("file://", 0) != 0) {
      static_cast<Impl*>(self)->showMainView();
      ApplicationContext* ctx = ApplicationContext::getInstance();
      if (ctx && ctx->workflowManager) ctx->workflowManager->setWorkflowError(212, true);
    }
    return true;
  }
  static bool onMainLoadWarning(int type, const std::string& mainUrl, const std::string& failingUrl, int code,
                                void*) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Warning in Main View: Main Url: %s , Error in loading Url: %s type: %d code:%d",
           compat::addressForLog(mainUrl).c_str(), compat::addressForLog(failingUrl).c_str(), type, code);
    return true;
  }

  // Sign-in and type-3 view callbacks: the windowed mediator's load handling.
  static ViewMediatorUI* windowedMediator() { return dynamic_cast<ViewMediatorUI*>(mediator()); }
  static bool onKeyrixLoadComplete(const std::string& url, void*) {
    if (ViewMediatorUI* m = windowedMediator()) m->onKeyrixLoadComplete(url);
    return true;
  }
  static bool onKeyrixLoadError(int type, const std::string& url, int code, void*) {
    if (ViewMediatorUI* m = windowedMediator()) m->onKeyrixLoadError(type, url, code);
    return true;
  }
  static bool onKeyrixLoadWarning(int type, const std::string& mainUrl, const std::string& failingUrl, int code,
                                  void*) {
    if (ViewMediatorUI* m = windowedMediator()) m->onKeyrixLoadWarning(type, mainUrl, failingUrl, code);
    return true;
  }
  static bool onType3LoadComplete(const std::string& url, void*) {
    if (ViewMediatorUI* m = windowedMediator()) m->handleKeyrixType3LoadComplete(url);
    return true;
  }
  static bool onType3LoadError(int type, const std::string& url, int code, void*) {
    if (ViewMediatorUI* m = windowedMediator()) m->onKeyrixType3LoadError(type, url, code);
    return true;
  }
  static bool onType3LoadWarning(int type, const std::string& mainUrl, const std::string& failingUrl, int code,
                                 void*) {
    if (ViewMediatorUI* m = windowedMediator()) m->onKeyrixType3LoadWarning(type, mainUrl, failingUrl, code);
    return true;
  }

  void createHtmlViews(GtkWidget* parent, const std::string& url) {
    HTMLViewConfig main;
    main.parentView = parent;
    main.url = url;
    main.visible = false;
    main.userData = this;
    main.messageCallback = onMainMessage;
    main.loadErrorCallback = onMainLoadError;
    main.loadWarningCallback = onMainLoadWarning;
    main.originUrl = kInstallerWebHost;
    HTMLViewConfig keyrix;
    keyrix.parentView = parent;
    keyrix.visible = false;
    keyrix.userData = this;
    keyrix.loadCompleteCallback = onKeyrixLoadComplete;
    keyrix.loadErrorCallback = onKeyrixLoadError;
    keyrix.loadWarningCallback = onKeyrixLoadWarning;
    mainHtmlView.create(main);
    keyrixHtmlView.create(keyrix);
    if (registerHTMLView) {
      registerHTMLView("main", &mainHtmlView);
      registerHTMLView("keyrix", &keyrixHtmlView);
    }
  }

  // The shown view holds the keyboard: Enter and Escape reach its page, not the window.
  static void giveKeyboard(const HTMLView& view) {
    if (GtkWidget* web = view.getWebView(); web && gtk_widget_get_visible(web)) gtk_widget_grab_focus(web);
  }
  void giveKeyboardToShownView() { giveKeyboard(shownView == kShownKeyrix ? keyrixHtmlView : mainHtmlView); }

  void showMainView() {
    int w = 0, h = 0;
    windowSize(w, h);
    mainHtmlView.resize(w, h, 0, 0);
    keyrixHtmlView.hide();
    mainHtmlView.show();
    if (shownView == kShownKeyrixType3) hideKeyrixType3Window();
    shownView = kShownMain;
    giveKeyboard(mainHtmlView);
  }

  void showKeyrixView() {
    int w = 0, h = 0;
    windowSize(w, h);
    mainHtmlView.resize(w, kKeyrixStripHeight, 0, 0);
    mainHtmlView.show();
    keyrixHtmlView.resize(w, h - kKeyrixStripHeight, 0, kKeyrixStripHeight);
    keyrixHtmlView.show();
    if (shownView == kShownKeyrixType3) hideKeyrixType3Window();
    shownView = kShownKeyrix;
    giveKeyboard(keyrixHtmlView);
  }

  void hideKeyrixType3Window() {
    if (keyrixType3Window) gtk_widget_hide(keyrixType3Window);
    if (mainWindow) gtk_window_present(GTK_WINDOW(mainWindow));
  }

  void localizeMenu(GtkWidget* menu) {
    if (!menu || !GTK_IS_MENU_SHELL(menu)) return;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* it = items; it; it = it->next) {
      GtkWidget* item = GTK_WIDGET(it->data);
      if (!GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
      // The interface file's titles are the keys; kept so a second pass finds them again.
      const char* key = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "menu-key"));
      if (!key) {
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        g_object_set_data_full(G_OBJECT(item), "menu-key", g_strdup(label ? label : ""), g_free);
        key = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "menu-key"));
      }
      const std::string text = localized(std::string("lui.menu.") + key);
      GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
      if (!text.empty()) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
        // A submenu's own title is not shown by this toolkit; the item's label is its title.
      }
      localizeMenu(submenu);
    }
    g_list_free(items);
  }
};

namespace {

gboolean onMainDelete(GtkWidget*, GdkEvent*, gpointer) {
  // The close button never closes the window: the page asks whether to quit.
  if (::ViewMediatorBase* m = mediator()) m->handleMessageFromView("cancelButtonClicked", "");
  return TRUE;
}

gboolean onType3Delete(GtkWidget*, GdkEvent*, gpointer host) {
  static_cast<GtkWindowHost*>(host)->type3WindowShouldClose();
  return TRUE;
}

void onQuitItem(GtkMenuItem*, gpointer host) { static_cast<GtkWindowHost*>(host)->applicationShouldTerminate(); }

// Ctrl+Q is the menu's Quit (the menu bar is hidden, so it carries no accelerator of its own).
gboolean onMainKey(GtkWidget*, GdkEventKey* event, gpointer host) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (modifiers != GDK_CONTROL_MASK || gdk_keyval_to_lower(event->keyval) != GDK_KEY_q) return FALSE;
  static_cast<GtkWindowHost*>(host)->applicationShouldTerminate();
  return TRUE;
}

// The sign-in page holds the keyboard while it is shown, and the main page's Escape is out of
// reach: an Escape the sign-in page leaves unused (it comes back to the view unhandled) asks to
// quit, as the close light does.
gboolean onSignInKey(GtkWidget*, GdkEventKey* event, gpointer) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (modifiers != 0 || event->keyval != GDK_KEY_Escape) return FALSE;
  if (::ViewMediatorBase* m = mediator()) m->handleMessageFromView("cancelButtonClicked", "");
  return TRUE;
}

void onTrafficLight(GtkButton* button, gpointer host) {
  auto* self = static_cast<GtkWindowHost*>(host);
  const int index = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "light"));
  GtkWidget* window = self->impl().mainWindow;
  if (index == 0)
    gtk_window_close(GTK_WINDOW(window));
  else if (index == 1)
    gtk_window_iconify(GTK_WINDOW(window));
  else
    self->zoomMainWindow();
}

gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer host) {
  // windowDidResize: the views follow the window and the buttons go back to their places.
  auto* self = static_cast<GtkWindowHost*>(host);
  if (self->impl().relayoutSource) return FALSE;
  self->impl().relayoutSource = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* h = static_cast<GtkWindowHost*>(data);
        GtkWindowHost::Impl& impl = h->impl();
        impl.relayoutSource = 0;
        if (impl.shownView == kShownKeyrix)
          impl.showKeyrixView();
        else if (impl.shownView == kShownMain && impl.mainHtmlView.getWebView() &&
                 gtk_widget_get_visible(impl.mainHtmlView.getWebView()))
          impl.showMainView();
        h->adjustTrafficLights();
        return G_SOURCE_REMOVE;
      },
      self);
  return FALSE;
}

}  // namespace

GtkWindowHost::GtkWindowHost(int argc, char** argv) : impl_(std::make_unique<Impl>()) {
  impl_->argc = argc;
  impl_->argv = argv;
  std::string path;
  if (FileUtils::getFolderPath(folder_type::kOrvixLocal, path)) {
    FileUtils::appendPathComponent(path, kTesterLibrary);
    // The same rule as every library root loads: only from a place root alone can change.
    const bool present = FileUtils::fileExists(path);
    const bool usable = present && app::usableAsRoot(path);
    if (present && !usable)
      qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Not loading %s: users other than root can change it",
             path.c_str());
    if (usable && impl_->testerLibrary.load(path)) {
      auto init = reinterpret_cast<InitializeTesterFn>(impl_->testerLibrary.getSymbol("initializeTester"));
      impl_->registerHTMLView = reinterpret_cast<RegisterHTMLViewFn>(impl_->testerLibrary.getSymbol("registerHTMLView"));
      if (init) init(argc, argv);
    }
  }
}

GtkWindowHost::~GtkWindowHost() {
  if (impl_->relayoutSource) g_source_remove(impl_->relayoutSource);
  if (impl_->testerLibrary.isLoaded()) {
    if (auto fin = reinterpret_cast<FinalizeTesterFn>(impl_->testerLibrary.getSymbol("finalizeTester"))) fin();
    impl_->testerLibrary.unload();
  }
  impl_->keyrixType3HtmlView.destroy();
  impl_->keyrixHtmlView.destroy();
  impl_->mainHtmlView.destroy();
  if (impl_->keyrixType3Window) gtk_widget_destroy(impl_->keyrixType3Window);
  if (impl_->mainWindow) gtk_widget_destroy(impl_->mainWindow);
  if (impl_->builder) g_object_unref(impl_->builder);
}

bool GtkWindowHost::launch() {
  Impl& d = *impl_;
  if (d.builder) return true;
  markMainThread();
  // Before anything of the display's is reached or read: root shows a window only on a display
  // that, with everything the toolkit reads, is root's alone.
  const auto refuse = [](const RootDisplayRefusal& refusal) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Not opening the display as root: %s", refusal.reason.c_str());
    std::fputs(rootDisplayRefusalMessage(refusal).c_str(), stderr);
    return false;
  };
  if (const RootDisplayRefusal refusal = rootDisplayRefusal()) return refuse(refusal);
  // The interface file, the page with all it loads, the translations and the icon come from the
  // bundle's resources, the web process's modules from its plug-ins: a root process shows none
  // of them unless only root can change them, whatever the display.
  std::string resources = app::mainBundlePath();
  FileUtils::appendPathComponent(resources, "Contents/Resources");
  for (const std::string& place : {resources, WebViewUtility::webExtensionsFolder()}) {
    if (app::usableAsRootThroughout(place)) continue;
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "%s can be changed by another user: the window is not shown",
           place.c_str());
    std::fprintf(stderr,
                 "The window's resources in %s can be changed by another user: a root installation does not show "
                 "them.\n",
                 place.c_str());
    return false;
  }
  const auto noDisplay = [] {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "No display: the window cannot be shown");
    // Whoever started the run from a terminal is told too, not only the log.
    std::fputs("No display: the windowed installation cannot be shown.\n", stderr);
    return false;
  };
  // A root process's toolkit starts with only what it may have, on a display proven root's
  // (root_display.h); the display is opened before the toolkit's start reads its settings.
  const bool root = ::geteuid() == 0;
  if (root && !gdk_display_get_default()) {
    keepOnlyToolkitEnvironment();
    RootDisplayRefusal refusal;
    if (!openRootDisplay(refusal)) return refusal ? refuse(refusal) : noDisplay();
  }
  if (!gtk_init_check(nullptr, nullptr)) return noDisplay();
  if (root) keepDisplayModules();  // each launch: the toolkit may have been started before
  const std::string file = app::bundleResourcePath("MainWindow", "ui");
  GError* error = nullptr;
  GtkBuilder* builder = gtk_builder_new();
  if (!gtk_builder_add_from_file(builder, file.c_str(), &error)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Cannot load %s: %s", file.c_str(), error->message);
    g_error_free(error);
    g_object_unref(builder);
    return false;
  }
  d.builder = builder;
  d.mainWindow = d.object("mainWindow");
  // The window is never without its translated title, not even before the page is up.
  if (d.title.empty())
    if (auto* windowed = dynamic_cast<ViewMediatorUI*>(mediator())) d.title = windowed->windowTitle();
  gtk_window_set_title(GTK_WINDOW(d.mainWindow), d.title.c_str());
  d.mainView = d.object("mainView");
  d.mainMenu = d.object("mainMenu");
  d.keyrixType3Window = d.object("keyrixType3Window");
  d.keyrixType3MainView = d.object("keyrixType3MainView");
  static const char* const kLights[3] = {"closeButton", "minimizeButton", "zoomButton"};
  static const char* const kLightKinds[3] = {"close", "minimize", "zoom"};
  for (int i = 0; i < 3; ++i) {
    d.trafficLights[i] = d.object(kLights[i]);
    styleTrafficLight(d.trafficLights[i], kLightKinds[i]);
    g_object_set_data(G_OBJECT(d.trafficLights[i]), "light", GINT_TO_POINTER(i));
    g_signal_connect(d.trafficLights[i], "clicked", G_CALLBACK(onTrafficLight), this);
  }
  g_signal_connect(d.mainWindow, "delete-event", G_CALLBACK(onMainDelete), this);
  g_signal_connect(d.mainWindow, "key-press-event", G_CALLBACK(onMainKey), this);
  g_signal_connect(d.mainWindow, "configure-event", G_CALLBACK(onConfigure), this);
  g_signal_connect(d.keyrixType3Window, "delete-event", G_CALLBACK(onType3Delete), this);
  if (GObject* quit = gtk_builder_get_object(builder, "quitItem"))
    g_signal_connect(quit, "activate", G_CALLBACK(onQuitItem), this);
  gtk_widget_realize(d.mainWindow);
  d.dockTileProgress.attach(d.mainWindow);

  // applicationDidFinishLaunching: the main page starts loading; the workflow waits for it.
  gchar* uri = g_filename_to_uri(app::bundleResourcePath("resources/index", "html").c_str(), nullptr, nullptr);
  int w = 0, h = 0;
  d.windowSize(w, h);
  gtk_widget_set_size_request(d.mainView, w, h);
  d.createHtmlViews(d.mainView, uri ? uri : "");
  g_free(uri);
  if (GtkWidget* signIn = d.keyrixHtmlView.getWebView())
    g_signal_connect_after(signIn, "key-press-event", G_CALLBACK(onSignInKey), this);
  d.showMainView();
  adjustTrafficLights();
  d.launched = true;
  return true;
}

namespace {

// A termination signal asked for a quit (main thread). The workflow's thread runs the quit; a
// workflow the page has not started yet starts now, so that its first step is that quit.
gboolean onTerminationRequested(gpointer) {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  WorkflowManager* wm = ctx ? ctx->workflowManager.get() : nullptr;
  if (wm && !wm->workflowStarted()) wm->StartWorkflow();
  return G_SOURCE_REMOVE;
}

}  // namespace

int GtkWindowHost::runUI() {
  if (!launch()) return 1;
  mainLoopStarted();
  // A signal's quit, asked before the loop runs or while it does, reaches the loop's thread.
  app::TerminationRequest::setWaker([] { g_idle_add(onTerminationRequested, nullptr); });
  gtk_main();
  app::TerminationRequest::setWaker({});
  impl_->launched = false;
  // Threads that wait for the window (the workflow, the gateway's progress) must not hang the exit.
  mainLoopEnded();
  return impl_->exitCode;
}

void GtkWindowHost::postToPage(const std::string& name, const std::string& data) {
  impl_->mainHtmlView.sendMessageToView(name, data);
}

void GtkWindowHost::showMainView() {
  if (!impl_->canReachMainThread()) return;
  runOnMainThread([this] { impl_->showMainView(); }, true);
}

void GtkWindowHost::showKeyrixView() {
  if (::ViewMediatorBase* m = mediator()) {
    if (m->ssoSignIn)
      m->showWebSSOPollingScreen();
    else
      m->showZUZUScreen();
  }
  if (!impl_->canReachMainThread()) return;
  runOnMainThread([this] { impl_->showKeyrixView(); }, true);
}

void GtkWindowHost::createKeyrixType3View(const std::string& url, const std::string& title) {
  Impl& d = *impl_;
  if (d.keyrixType3Window) gtk_window_set_title(GTK_WINDOW(d.keyrixType3Window), title.c_str());
  HTMLViewConfig config;
  config.parentView = d.keyrixType3MainView;
  config.userData = &d;
  std::string windowTitle = localized("lui.window.title");
  config.windowTitle = windowTitle.empty() ? productName() : windowTitle;
  config.proxyConnectingText = localized("lui.error.proxy.connecting");
  config.url = url;
  config.loadCompleteCallback = Impl::onType3LoadComplete;
  config.loadErrorCallback = Impl::onType3LoadError;
  config.loadWarningCallback = Impl::onType3LoadWarning;
  // create() destroys the earlier type-3 view: left live it would still call the sign-in
  // callbacks.
  d.keyrixType3HtmlView.create(config);
  ApplicationContext* ctx = ApplicationContext::getInstance();
  // Creating a view resets the shared proxy credentials; the held ones go back.
  if (ctx && !ctx->proxyUserName.empty()) d.keyrixType3HtmlView.setAuthProxy(ctx->proxyUserName, ctx->proxyPassword);
  if (d.registerHTMLView) d.registerHTMLView("keyrixType3", &d.keyrixType3HtmlView);
}

void GtkWindowHost::showKeyrixType3Window() {
  if (!impl_->canReachMainThread()) return;
  runOnMainThread([this] {
    if (impl_->mainWindow) gtk_widget_hide(impl_->mainWindow);
    if (impl_->keyrixType3Window) gtk_window_present(GTK_WINDOW(impl_->keyrixType3Window));
    impl_->shownView = kShownKeyrixType3;
    Impl::giveKeyboard(impl_->keyrixType3HtmlView);
  }, false);
}

void GtkWindowHost::hideType3Window() {
  if (!impl_->canReachMainThread()) return;
  runOnMainThread([this] {
    impl_->hideKeyrixType3Window();
    if (impl_->shownView == kShownKeyrixType3) impl_->shownView = kShownMain;
    impl_->giveKeyboardToShownView();
  }, false);
}

void GtkWindowHost::loadKeyrixUrl(const std::string& url) {
  if (!impl_->canReachMainThread()) return;
  impl_->keyrixHtmlView.setUrl(url);
}

void GtkWindowHost::bringApplicationToFront() {
  if (!impl_->canReachMainThread()) return;
  runOnMainThread([this] {
    if (impl_->mainWindow) gtk_window_present(GTK_WINDOW(impl_->mainWindow));
  }, true);
}

void GtkWindowHost::showWindow(const std::string& title) {
  if (!impl_->canReachMainThread()) return;
  runOnMainThread([this, title] {
    if (!impl_->mainWindow) return;
    impl_->title = title;
    gtk_window_set_title(GTK_WINDOW(impl_->mainWindow), title.c_str());
    impl_->localizeMenu(impl_->mainMenu);
    gtk_window_present(GTK_WINDOW(impl_->mainWindow));
    adjustTrafficLights();
    if (impl_->shownView != kShownKeyrixType3) impl_->giveKeyboardToShownView();
  }, true);
}

void GtkWindowHost::setWindowTitle(const std::string& title) {
  if (!impl_->mainWindow) {
    impl_->title = title;
    return;
  }
  if (!impl_->canReachMainThread()) return;
  runOnMainThread([this, title] {
    impl_->title = title;
    gtk_window_set_title(GTK_WINDOW(impl_->mainWindow), title.c_str());
  }, false);
}

bool GtkWindowHost::proxyCredentialsRefused() {
  return HTMLViewProxyManager::getHTMLViewProxyManagerInstance().heldCredentialsRefused();
}

void GtkWindowHost::hideWindow() {
  if (!impl_->canReachMainThread()) return;
  runOnMainThread([this] {
    if (impl_->mainWindow) gtk_widget_hide(impl_->mainWindow);
  }, true);
}

void GtkWindowHost::terminateUI() {
  if (!impl_->canReachMainThread()) return;
  runOnMainThread([this] { applicationShouldTerminate(); }, false);
}

bool GtkWindowHost::applicationShouldTerminate() {
  ApplicationContext* ctx = ApplicationContext::getInstance();
  if (ctx && ctx->workflowManager && ctx->workflowManager->getCurrentState() == TERMINATE_BOSK) {
    // The entry point destroys the application context once runUI has returned.
    if (gtk_main_level() > 0) gtk_main_quit();
    return true;
  }
  if (::ViewMediatorBase* m = mediator()) m->handleMessageFromView("cancelButtonClicked", "");
  return false;
}

void GtkWindowHost::type3WindowShouldClose() {
  impl_->hideKeyrixType3Window();
  impl_->showMainView();
  if (::ViewMediatorBase* m = mediator()) m->showSpinnerScreen(0);
  ApplicationContext* ctx = ApplicationContext::getInstance();
  if (ctx && ctx->workflowManager) ctx->workflowManager->setCurrentState(START_SIGNIN_WORKFLOW);
}

void GtkWindowHost::adjustTrafficLights() {
  for (int i = 0; i < 3; ++i) {
    GtkWidget* button = impl_->trafficLights[i];
    if (!button) continue;
    GtkWidget* parent = gtk_widget_get_parent(button);
    int height = 0;
    gtk_widget_get_preferred_height(button, &height, nullptr);
    if (parent && GTK_IS_FIXED(parent))
      gtk_fixed_move(GTK_FIXED(parent), button, kTrafficLightX[i], std::max(trafficLightTop(height), 0));
  }
}

void GtkWindowHost::hideDockIcon() {
  if (!impl_->canReachMainThread()) return;
  runOnMainThread([this] {
    if (impl_->mainWindow) gtk_window_set_skip_taskbar_hint(GTK_WINDOW(impl_->mainWindow), TRUE);
  }, true);
}

void GtkWindowHost::setWindowCloseButtonEnabled(bool enabled) {
  if (!impl_->canReachMainThread()) return;
  gtkwin::setWindowCloseButtonEnabled(impl_->mainWindow, enabled);
  runOnMainThread([this, enabled] {
    if (impl_->trafficLights[0]) gtk_widget_set_sensitive(impl_->trafficLights[0], enabled);
  }, true);
}

void GtkWindowHost::setDockTileProgress(int percentage) {
  if (!impl_->canReachMainThread()) return;
  impl_->dockTileProgress.setProgress(static_cast<uint64_t>(std::max(percentage, 0)));
}

double GtkWindowHost::getMainScreenDpiRatio() {
  if (!impl_->canReachMainThread()) return 1.0;
  return gtkwin::getMainScreenDpiRatio();
}

void GtkWindowHost::onTopNavDragStart() {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "OnTopNavDragStart()");
  if (!impl_->canReachMainThread()) return;
  runOnMainThread([this] {
    GtkWidget* window = impl_->mainWindow;
    if (!window || !gtk_widget_get_window(window)) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
  }, false);
}

void GtkWindowHost::zoomMainWindow() {
  if (!impl_->canReachMainThread()) return;
  runOnMainThread([this] {
    GtkWindow* window = GTK_WINDOW(impl_->mainWindow);
    if (!window) return;
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  }, false);
}

void GtkWindowHost::setAuthProxy(const std::string& userName, const std::string& password) {
  auto apply = [this, userName, password] {
    impl_->mainHtmlView.setAuthProxy(userName, password);
    impl_->keyrixHtmlView.setAuthProxy(userName, password);
    impl_->keyrixType3HtmlView.setAuthProxy(userName, password);
  };
  // The views are made and replaced on the main thread; the workflow thread's credentials go
  // there too.
  if (impl_->canReachMainThread())
    runOnMainThread(apply, true);
  else
    apply();
}

std::string GtkWindowHost::getWindowDimsArgument() {
  if (!impl_->canReachMainThread()) return {};
  std::string dims;
  // The window is asked on the main thread; the launch thread waits.
  runOnMainThread([this, &dims] {
    GtkWindow* window = GTK_WINDOW(impl_->mainWindow);
    if (!window) return;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &w, &h);
    dims = formatDimsArgument(x, y, w, h, gtk_window_is_maximized(window));
  }, true);
  return dims;
}

GtkWidget* GtkWindowHost::mainWindow() const { return impl_->mainWindow; }
GtkWidget* GtkWindowHost::mainWebView() const { return impl_->mainHtmlView.getWebView(); }
GtkWidget* GtkWindowHost::keyrixWebView() const { return impl_->keyrixHtmlView.getWebView(); }
GtkWidget* GtkWindowHost::trafficLight(int index) const { return impl_->trafficLights[index]; }
GtkWidget* GtkWindowHost::keyrixType3Window() const { return impl_->keyrixType3Window; }
GtkWidget* GtkWindowHost::keyrixType3MainView() const { return impl_->keyrixType3MainView; }
GObject* GtkWindowHost::builderObject(const char* id) const {
  return impl_->builder ? gtk_builder_get_object(impl_->builder, id) : nullptr;
}

}  // namespace ui::gtkwin
