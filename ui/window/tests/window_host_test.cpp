#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/preinit/main_bundle.h"
#include "app/workflow/workflow_state.h"
#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/files/file_utils.h"
#include "tools/test_http_server/test_http_server.h"
#include "ui/tests/ui_test_support.h"
#include "ui/window/dock_tile_progress.h"
#include "ui/window/gtk_window_host.h"
#include "ui/window/proxy_manager.h"
#include "ui/window/tests/window_test_support.h"

namespace windowtest {
namespace {

using ui::gtkwin::GtkWindowHost;

// The red, green and blue of a pixel of what a widget draws. Drawn by the widget itself, not
// read back from the display, which the tests running beside this one share: another test's
// window lying over this one would be read instead.
std::vector<int> drawnPixel(GtkWidget* widget, int x, int y) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, gtk_widget_get_allocated_width(widget),
                                                        gtk_widget_get_allocated_height(widget));
  if (x >= cairo_image_surface_get_width(surface) || y >= cairo_image_surface_get_height(surface)) {
    cairo_surface_destroy(surface);
    return {};
  }
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  uint32_t pixel = 0;
  std::memcpy(&pixel, cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface) + x * 4,
              sizeof pixel);
  cairo_surface_destroy(surface);
  return {int((pixel >> 16) & 0xff), int((pixel >> 8) & 0xff), int(pixel & 0xff)};
}

// The windowed mediator with the GTK window over the shipped bundle, owned by the context.
class HostTest : public uitest::MediatorTest {
 protected:
  void SetUp() override {
    uitest::MediatorTest::SetUp();
    if (!haveDisplay()) GTEST_SKIP() << "no display";
    ui::gtkwin::markMainThread();
    app::setMainBundlePathForTesting(UI_TEST_BUNDLE_DIR);
  }
  void TearDown() override {
    ctx_->viewMediator.reset();
    app::setMainBundlePathForTesting("");
    uitest::MediatorTest::TearDown();
  }
  // The host and its mediator, owned by the context; no window yet.
  void make() {
    static char name[] = "installer";
    static char* argv[] = {name, nullptr};
    auto host = std::make_unique<GtkWindowHost>(1, argv);
    host_ = host.get();
    auto mediator = std::make_unique<ui::ViewMediatorUI>(std::move(host));
    mediator_ = mediator.get();
    ctx_->viewMediator = std::move(mediator);
  }
  // Makes the window and waits until the page has been initialised.
  void start() {
    make();
    ui::gtkwin::loadTranslations(*mediator_, "en_US");
    ASSERT_TRUE(host_->launch());
    ASSERT_TRUE(pumpUntil([&] { return pageHas("initialize"); }));
  }
  GtkWidget* mainWeb() { return host_->mainWebView(); }
  GtkWidget* keyrixWeb() { return host_->keyrixWebView(); }
  bool pageHas(const std::string& name) {
    return evaluate(mainWeb(), "received.indexOf('" + name + "') >= 0") == "true";
  }
  static std::vector<int> frame(GtkWidget* w) {
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    return {a.x, a.y, a.width, a.height};
  }

  GtkWindowHost* host_ = nullptr;
  ui::ViewMediatorUI* mediator_ = nullptr;
};

TEST_F(HostTest, ThePageReportsReadyGetsInitializeAndTheWindowShowsIt) {
  start();
  EXPECT_EQ(counting_->starts, 1);
  GtkWidget* window = host_->mainWindow();
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(window) && gtk_widget_get_mapped(mainWeb()); }));
  // The page's white top bar above its light grey body, once painted.
  auto screenshot = [&] {
    std::vector<int> out = drawnPixel(mainWeb(), 500, 20), body = drawnPixel(mainWeb(), 500, 400);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const std::vector<int> expected{0xff, 0xff, 0xff, 0xf6, 0xf7, 0xf9};
  EXPECT_TRUE(pumpUntil([&] { return screenshot() == expected; })) << ::testing::PrintToString(screenshot());
}

// The window carries its translated title from the moment it is made (task switchers show it
// long before the page is up), never the interface file's; a title known later replaces it.
TEST_F(HostTest, TheWindowCarriesItsTranslatedTitleFromTheMomentItIsMade) {
  make();
  ui::gtkwin::loadTranslations(*mediator_, "en_US");
  ASSERT_TRUE(host_->launch());
  const std::string product = ctx_->configXml.getProductName();
  auto title = [&] {
    const char* text = gtk_window_get_title(GTK_WINDOW(host_->mainWindow()));
    return std::string(text ? text : "<none>");
  };
  EXPECT_EQ(title(), product + " Installer");
  const struct {
    const char* translations;
    std::string title;
  } later[] = {
      {R"({"lui.window.title":"Installation de {appName}"})", "Installation de " + product},
      {"{}", "Dazuz Udurod"},
  };
  for (const auto& c : later) {
    mediator_->setTranslationText(c.translations);
    EXPECT_TRUE(pumpUntil([&] { return title() == c.title; }, 10)) << c.translations << ": " << title();
  }
}

TEST_F(HostTest, SignInViewSitsUnderAStripOfTheMainPage) {
  start();
  host_->showKeyrixView();
  pumpFor(200);
  EXPECT_EQ(frame(mainWeb()), (std::vector<int>{0, 0, 1000, 40}));
  EXPECT_EQ(frame(keyrixWeb()), (std::vector<int>{0, 40, 1000, 640}));
  EXPECT_TRUE(pumpUntil([&] { return pageHas("showZUZUScreen"); }));
  host_->showMainView();
  pumpFor(200);
  EXPECT_EQ(frame(mainWeb()), (std::vector<int>{0, 0, 1000, 680}));
  EXPECT_FALSE(gtk_widget_get_visible(keyrixWeb()));
  // The window buttons sit over the page's top bar.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frame(host_->trafficLight(i))[0], ui::gtkwin::kTrafficLightX[i]);
}

TEST_F(HostTest, AMainViewThatCannotReachAWebHostRaisesTheProxyError) {
  start();
  test_http::TestHttpServer closed;
  ASSERT_TRUE(closed.start());
  const std::string refused = closed.url() + "/";
  closed.stop();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(mainWeb()), refused.c_str());
  ASSERT_TRUE(pumpUntil([&] { return data().errorCode == 212; }));
  EXPECT_TRUE(gtk_widget_get_visible(mainWeb()));
}

TEST_F(HostTest, QuitAndTheCloseButtonAskThePageUnlessTheWorkflowEnds) {
  start();
  GtkWidget* window = host_->mainWindow();
  wm_->setCurrentState(SHOW_MAIN_SCREEN);
  gtk_window_close(GTK_WINDOW(window));
  pumpFor(100);
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionCancel);
  EXPECT_TRUE(gtk_widget_get_visible(window));
  wm_->setCurrentUIAction(kUIActionNone);
  EXPECT_FALSE(host_->applicationShouldTerminate());
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionCancel);
  wm_->setCurrentState(TERMINATE_BOSK);
  EXPECT_TRUE(host_->applicationShouldTerminate());
}

// Each window button is a light of its own: its glyph inside it, no light over another (the
// toolkit's wide buttons once put the minimise button over the close glyph), all on the bar.
TEST_F(HostTest, TheWindowButtonsHoldTheirGlyphsAndDoNotOverlap) {
  start();
  GtkWidget* window = host_->mainWindow();
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(host_->trafficLight(2)); }));
  pumpFor(100);
  std::vector<GdkRectangle> lights;
  for (int i = 0; i < 3; ++i) {
    GtkWidget* button = host_->trafficLight(i);
    SCOPED_TRACE(i);
    EXPECT_TRUE(gtk_widget_is_visible(button));
    GdkRectangle b;
    gtk_widget_get_allocation(button, &b);
    EXPECT_EQ(b.x, ui::gtkwin::kTrafficLightX[i]);
    EXPECT_EQ(b.width, ui::gtkwin::kTrafficLightSize);
    EXPECT_EQ(b.height, ui::gtkwin::kTrafficLightSize);
    // Within the page's 40-pixel top bar.
    EXPECT_GE(b.y, 0);
    EXPECT_LE(b.y + b.height, 40);
    GtkWidget* glyph = gtk_bin_get_child(GTK_BIN(button));
    ASSERT_NE(glyph, nullptr);
    GdkRectangle g;
    gtk_widget_get_allocation(glyph, &g);
    EXPECT_GE(g.x, b.x);
    EXPECT_GE(g.y, b.y);
    EXPECT_LE(g.x + g.width, b.x + b.width);
    EXPECT_LE(g.y + g.height, b.y + b.height);
    lights.push_back(b);
  }
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j) EXPECT_FALSE(gdk_rectangle_intersect(&lights[i], &lights[j], nullptr)) << i << j;
  // The lights are painted: the close light's centre is not the bar's dark grey.
  const GdkRectangle& close = lights[0];
  auto centre = [&] { return drawnPixel(window, close.x + 2, close.y + 2); };
  EXPECT_TRUE(pumpUntil([&] {
    const std::vector<int> c = centre();
    return c.size() == 3 && c[0] > 0xc0 && c[1] < 0xa0;
  })) << ::testing::PrintToString(centre());
}

// Ctrl+Q, the window manager's close and the close light all ask the page's quit confirmation.
TEST_F(HostTest, CtrlQAndTheCloseLightAskTheSameQuitConfirmation) {
  start();
  GtkWidget* window = host_->mainWindow();
  wm_->setCurrentState(SHOW_MAIN_SCREEN);
  pressKey(window, GDK_KEY_q, GDK_CONTROL_MASK);
  pumpFor(50);
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionCancel);
  EXPECT_TRUE(gtk_widget_get_visible(window));
  wm_->setCurrentUIAction(kUIActionNone);
  pressKey(window, GDK_KEY_q);
  pumpFor(50);
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionNone);
  gtk_button_clicked(GTK_BUTTON(host_->trafficLight(0)));
  pumpFor(50);
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionCancel);
  EXPECT_TRUE(gtk_widget_get_visible(window));
}

// The page holds the keyboard from the start: Enter and Escape do what its default and cancel
// controls do, and the window's lights are out of the keyboard's way (the keyboard once started
// on the close light, so Enter on the welcome screen asked to quit and Escape did nothing).
TEST_F(HostTest, ThePageHoldsTheKeyboardAndTheLightsAreNotInTheTabChain) {
  start();
  GtkWidget* window = host_->mainWindow();
  wm_->setCurrentState(SHOW_WELCOME_SCREEN);
  host_->showWindow("Installer");
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(window) && gtk_widget_get_mapped(mainWeb()); }));
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), mainWeb());
  // Tab or Shift+Tab into the window from nowhere reaches the page, never a light.
  for (GtkDirectionType direction : {GTK_DIR_TAB_FORWARD, GTK_DIR_TAB_BACKWARD}) {
    gtk_window_set_focus(GTK_WINDOW(window), nullptr);
    gtk_widget_child_focus(window, direction);
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), mainWeb()) << direction;
  }
  host_->postToPage("showWelcomeScreen", "{}");
  ASSERT_TRUE(pumpUntil([&] { return evaluate(mainWeb(), "screen") == "welcome"; }));
  // A click on the close light leaves the keyboard with the page.
  gtk_button_clicked(GTK_BUTTON(host_->trafficLight(0)));
  pumpFor(50);
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), mainWeb());
  wm_->setCurrentUIAction(kUIActionNone);
  pressKey(window, GDK_KEY_Escape);
  EXPECT_TRUE(pumpUntil([&] { return wm_->getCurrentUIAction() == kUIActionCancel; }, 10));
  wm_->setCurrentUIAction(kUIActionNone);
  pressKey(window, GDK_KEY_Return);
  EXPECT_TRUE(pumpUntil([&] { return wm_->getCurrentState() == START_SIGNIN_WORKFLOW; }, 10));
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionNone);
}

// While the sign-in page holds the keyboard, an Escape it leaves unused asks to quit as the
// close light does; one it uses itself (to close a list of its own) stays its own.
TEST_F(HostTest, EscapeOnTheSignInPageAsksWhatTheCloseLightAsks) {
  start();
  GtkWidget* window = host_->mainWindow();
  host_->showWindow("Installer");
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(mainWeb()); }));
  wm_->setCurrentState(SHOWING_SIGNIN_SCREEN);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(keyrixWeb()), pageUrl("signin_keys.html").c_str());
  ASSERT_TRUE(pumpUntil([&] { return evaluate(keyrixWeb(), "typeof escapes") == "number"; }));
  host_->showKeyrixView();
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(keyrixWeb()); }));
  ASSERT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), keyrixWeb());

  gtk_button_clicked(GTK_BUTTON(host_->trafficLight(0)));
  EXPECT_TRUE(pumpUntil([&] { return wm_->getCurrentUIAction() == kUIActionCancel; }, 10));
  wm_->setCurrentUIAction(kUIActionNone);
  host_->showKeyrixView();  // the close light left the keyboard where it was
  ASSERT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), keyrixWeb());

  const struct {
    bool pageKeepsIt;
    int action;
  } cases[] = {{false, kUIActionCancel}, {true, kUIActionNone}, {false, kUIActionCancel}};
  int escapes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pageKeepsIt ? "the page uses Escape" : "the page leaves Escape");
    evaluate(keyrixWeb(), std::string("keepEscape = ") + (c.pageKeepsIt ? "true" : "false") + "; 0");
    wm_->setCurrentUIAction(kUIActionNone);
    pressKey(window, GDK_KEY_Escape);
    ++escapes;
    // The page has seen the key before the window knows whether it was used.
    ASSERT_TRUE(pumpUntil([&] { return evaluate(keyrixWeb(), "escapes") == std::to_string(escapes); }, 10));
    if (c.action == kUIActionCancel)
      EXPECT_TRUE(pumpUntil([&] { return wm_->getCurrentUIAction() == kUIActionCancel; }, 10));
    else
      pumpFor(300);
    EXPECT_EQ(wm_->getCurrentUIAction(), c.action);
  }
  // Escape with a modifier is no request to quit.
  wm_->setCurrentUIAction(kUIActionNone);
  pressKey(window, GDK_KEY_Escape, GDK_SHIFT_MASK);
  ASSERT_TRUE(pumpUntil([&] { return evaluate(keyrixWeb(), "escapes") == std::to_string(escapes + 1); }, 10));
  pumpFor(300);
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionNone);
}

// Each view takes the keyboard when it is shown and hands it back when it goes.
TEST_F(HostTest, EachViewTakesTheKeyboardWhenShownAndGivesItBack) {
  start();
  GtkWidget* window = host_->mainWindow();
  host_->showWindow("Installer");
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(mainWeb()); }));
  auto focusOf = [](GtkWidget* w) { return gtk_window_get_focus(GTK_WINDOW(w)); };
  host_->showKeyrixView();
  EXPECT_EQ(focusOf(window), keyrixWeb());
  host_->showMainView();
  EXPECT_EQ(focusOf(window), mainWeb());

  host_->createKeyrixType3View(pageUrl("bridge.html"), "Sign in");
  host_->showKeyrixType3Window();
  pumpFor(50);
  GList* views = gtk_container_get_children(GTK_CONTAINER(host_->keyrixType3MainView()));
  ASSERT_EQ(g_list_length(views), 1u);
  EXPECT_EQ(focusOf(host_->keyrixType3Window()), GTK_WIDGET(views->data));
  g_list_free(views);
  host_->hideType3Window();
  pumpFor(50);
  EXPECT_EQ(focusOf(window), mainWeb());
}

TEST_F(HostTest, ClosingTheType3WindowRestartsSignInAndCredentialsComeBackToNewViews) {
  start();
  ctx_->proxyUserName = "held";
  ctx_->proxyPassword = "pw";
  host_->createKeyrixType3View(pageUrl("bridge.html"), "Sign in");
  EXPECT_EQ(ui::gtkwin::HTMLViewProxyManager::getHTMLViewProxyManagerInstance().getProxyUsername(), "held");
  host_->createKeyrixType3View(pageUrl("bridge.html"), "Sign in");
  // The earlier view is gone, not left behind the new one.
  GList* children = gtk_container_get_children(GTK_CONTAINER(host_->keyrixType3MainView()));
  EXPECT_EQ(g_list_length(children), 1u);
  g_list_free(children);

  host_->showKeyrixType3Window();
  pumpFor(100);
  host_->type3WindowShouldClose();
  EXPECT_FALSE(gtk_widget_get_visible(host_->keyrixType3Window()));
  EXPECT_TRUE(gtk_widget_get_visible(host_->mainWindow()));
  EXPECT_EQ(wm_->getCurrentState(), START_SIGNIN_WORKFLOW);
  EXPECT_TRUE(pumpUntil([&] { return pageHas("showSpinnerScreen"); }));

  ctx_->proxyUserName.clear();
  host_->createKeyrixType3View(pageUrl("bridge.html"), "Sign in");
  EXPECT_EQ(ui::gtkwin::HTMLViewProxyManager::getHTMLViewProxyManagerInstance().getProxyUsername(), "");

  // Credentials from the workflow thread reach the views through the main thread.
  std::atomic<bool> applied{false};
  std::thread workflow([&] {
    mediator_->setProxyCredentials("entered", "pw2");
    applied = true;
  });
  pumpUntil([&] { return applied.load(); }, 10);
  workflow.join();
  EXPECT_EQ(ui::gtkwin::HTMLViewProxyManager::getHTMLViewProxyManagerInstance().getProxyUsername(), "entered");
}

TEST_F(HostTest, TheTestHookSeesEachViewAsItIsMade) {
  std::string folder;
  ASSERT_TRUE(FileUtils::getFolderPath(folder_type::kOrvixLocal, folder));
  std::filesystem::create_directories(folder);
  const std::string hook = folder + "/HTMLViewTester.dylib";
  std::filesystem::copy_file(UI_TESTER_HOOK_PATH, hook, std::filesystem::copy_options::overwrite_existing);
  start();
  host_->createKeyrixType3View(pageUrl("bridge.html"), "a");
  host_->createKeyrixType3View(pageUrl("bridge.html"), "b");
  void* handle = dlopen(hook.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto calls = reinterpret_cast<const char* (*)()>(dlsym(handle, "testerCalls"));
  ASSERT_NE(calls, nullptr);
  EXPECT_STREQ(calls(), "initialize:1,main,keyrix,keyrixType3,keyrixType3");
  dlclose(handle);
}

// The tester library is loaded by a root process only from a place root alone can change, as
// every library root loads; an ordinary user (65534) owning its folder or the library itself
// keeps it out. A process that is not root loads it from anywhere.
TEST_F(HostTest, ARootProcessLoadsTheTestHookOnlyFromARootOnlyPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  std::string folder;
  ASSERT_TRUE(FileUtils::getFolderPath(folder_type::kOrvixLocal, folder));
  std::filesystem::create_directories(folder);
  const std::string hook = folder + "/HTMLViewTester.dylib";
  std::filesystem::copy_file(UI_TESTER_HOOK_PATH, hook, std::filesystem::copy_options::overwrite_existing);
  struct Case {
    const char* name;
    bool root;
    const char* usersOwn;  // given to uid 65534, if anything
    bool loaded;
  };
  const Case cases[] = {
      {"root, root's own place", true, nullptr, true},
      {"root, the user's folder", true, "folder", false},
      {"root, the user's library", true, "library", false},
      // The seam's word that the process is not root changes nothing in one that is.
      {"root the seam calls not root, the user's folder", false, "folder", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {folder, hook}) ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    if (c.usersOwn) {
      const std::string& given = std::string(c.usersOwn) == "folder" ? folder : hook;
      ASSERT_EQ(::chown(given.c_str(), 65534, 65534), 0);
    }
    compat::Settings::instance().setRootOverride(c.root);
    make();
    void* handle = dlopen(hook.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(handle != nullptr, c.loaded);
    if (handle) dlclose(handle);
    ctx_->viewMediator.reset();  // the host goes, and the library with it
    ASSERT_EQ(dlopen(hook.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "left loaded by the case before";
  }
}

TEST_F(HostTest, MenuTitlesComeFromTheTranslationsAndGeometryIsAskedOnTheMainThread) {
  start();
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(host_->mainWindow()); }));
  const std::string product = ctx_->configXml.getProductName();
  GObject* quit = host_->builderObject("quitItem");
  EXPECT_EQ(std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(quit))), "Quit " + product + " Installer");
  // Asked from another thread, the window answers through the main thread.
  std::string dims;
  std::atomic<bool> answered{false};
  std::thread asker([&] {
    dims = host_->getWindowDimsArgument();
    answered = true;
  });
  pumpUntil([&] { return answered.load(); }, 10);
  asker.join();
  EXPECT_EQ(dims.substr(dims.size() - 11), ":1000:680:0") << dims;
}

// A thread that waits for the main thread (the workflow showing a view, the gateway's progress)
// while the loop quits is released, and a wait asked after the loop ended returns at once.
TEST_F(HostTest, AThreadWaitingForTheWindowIsReleasedWhenTheLoopEnds) {
  static char name[] = "installer";
  static char* argv[] = {name, nullptr};
  auto host = std::make_unique<GtkWindowHost>(1, argv);
  host_ = host.get();
  ctx_->viewMediator = std::make_unique<ui::ViewMediatorUI>(std::move(host));
  struct Run {
    GtkWindowHost* host;
    std::thread worker;
    std::promise<void> returned;
  } run{host_, {}, {}};
  std::future<void> returned = run.returned.get_future();
  // Once the loop runs: a worker waits for the main thread, and the loop quits before serving it.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        r->worker = std::thread([r] {
          r->host->showMainView();
          r->returned.set_value();
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ui::gtkwin::pendingMainThreadWaits() == 0 && std::chrono::steady_clock::now() < end) g_usleep(1000);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &run);
  host_->runUI();
  // Released by the end of the loop itself: no wait is left once runUI has returned.
  const int leftWaiting = ui::gtkwin::pendingMainThreadWaits();
  // A wait left behind is served here, so that the test ends either way.
  pumpUntil([&] { return returned.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  run.worker.join();
  EXPECT_EQ(leftWaiting, 0);

  std::atomic<bool> ran{false}, answered{true}, done{false};
  std::thread late([&] {
    answered = ui::gtkwin::runOnMainThread([&] { ran = true; }, true);
    done = true;
  });
  // A wait that was not refused would be served by this loop.
  pumpUntil([&] { return done.load(); });
  late.join();
  EXPECT_FALSE(answered);
  EXPECT_FALSE(ran);
  ui::gtkwin::mainLoopStarted();
}

TEST_F(HostTest, AMissingLocaleFallsBackToEnglishInTheContextToo) {
  ctx_->locale = "fr_FR";
  auto mediator = std::make_unique<ui::ViewMediatorUI>(ui::makePlainWindowHost());
  ui::gtkwin::loadTranslations(*mediator, ctx_->locale);
  EXPECT_EQ(ctx_->locale, "en_US");
  std::string title;
  mediator->getInitializeData(title);  // parses the translation text
  EXPECT_EQ(mediator->getLocalizedString("lui.menu.Edit"), "Edit");
}

TEST_F(HostTest, KeysALocaleLacksTakeTheirEnglishTexts) {
  const std::string bundle = ::testing::TempDir() + "/locale-bundle-" + std::to_string(::getpid());
  std::filesystem::create_directories(bundle + "/Contents/Resources/translations");
  std::ofstream(bundle + "/Contents/Resources/translations/en_US.json")
      << R"({"lui.menu.Edit":"Edit","lui.menu.Quit":"Quit","lui.button.ok":"OK"})";
  std::ofstream(bundle + "/Contents/Resources/translations/fr_FR.json")
      << R"({"lui.menu.Edit":"\u00c9dition","lui.button.ok":""})";
  app::setMainBundlePathForTesting(bundle);
  ctx_->locale = "fr_FR";
  auto mediator = std::make_unique<ui::ViewMediatorUI>(ui::makePlainWindowHost());
  ui::gtkwin::loadTranslations(*mediator, ctx_->locale);
  EXPECT_EQ(ctx_->locale, "fr_FR");
  std::string title;
  const std::string data = mediator->getInitializeData(title);
  EXPECT_EQ(mediator->getLocalizedString("lui.menu.Edit"), "\xc3\x89" "dition");
  EXPECT_EQ(mediator->getLocalizedString("lui.menu.Quit"), "Quit");
  EXPECT_EQ(mediator->getLocalizedString("lui.button.ok"), "OK");
  // The page gets the merged map.
  EXPECT_NE(data.find(R"("lui.menu.Quit":"Quit")"), std::string::npos) << data;
  std::filesystem::remove_all(bundle);
}

// A root process shows no window from resources another user can change. Played by uid 65534,
// who owns the bundle, its resources folder, the interface file, the page's folder or a file
// the page loads, a translation, the icon, or the web processes' module folder: the window is
// not made, no page is loaded, and whoever started the run reads why on stderr. Given back to
// root, the same bundle shows its page.
class RootHostTest : public HostTest, public testing::WithParamInterface<const char*> {};

TEST_P(RootHostTest, ShowsNoWindowFromResourcesAnotherUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root refuses another user's resources";
  const std::string bundle = scratch_.sub("Lumora Installer.app");
  std::filesystem::create_directories(bundle + "/Contents/PlugIns");
  std::filesystem::copy(UI_TEST_BUNDLE_DIR "/Contents/Resources", bundle + "/Contents/Resources",
                        std::filesystem::copy_options::recursive);
  std::filesystem::copy(UI_TEST_EXTENSION_BUNDLE_DIR "/Contents/PlugIns", bundle + "/Contents/PlugIns",
                        std::filesystem::copy_options::recursive);
  std::ofstream(bundle + "/Contents/Resources/AppIcon.png") << "icon";
  app::setMainBundlePathForTesting(bundle);
  compat::Settings::instance().setRootOverride(true);  // plays root
  const std::string theirs = bundle + "/" + GetParam();
  ASSERT_EQ(::chown(theirs.c_str(), compat::test::kOtherUid, compat::test::kOtherGid), 0) << theirs;

  make();
  testing::internal::CaptureStderr();
  const bool launched = host_->launch();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(launched);
  EXPECT_EQ(mainWeb(), nullptr);
  EXPECT_NE(said.find("can be changed by another user: a root installation does not show them."),
            std::string::npos)
      << said;

  ASSERT_EQ(::chown(theirs.c_str(), 0, 0), 0);
  ctx_->viewMediator.reset();
  start();
}

INSTANTIATE_TEST_SUITE_P(TheUsers, RootHostTest,
                         testing::Values(".", "Contents", "Contents/Resources", "Contents/Resources/MainWindow.ui",
                                         "Contents/Resources/resources", "Contents/Resources/resources/installer.js",
                                         "Contents/Resources/translations/en_US.json",
                                         "Contents/Resources/AppIcon.png", "Contents/PlugIns",
                                         "Contents/PlugIns/WebExtensions",
                                         "Contents/PlugIns/WebExtensions/libui_web_extension.so"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           if (name == ".") return std::string("TheBundle");
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// Where they are read, the translations and the icon pass the root-only rule too: a root process
// takes neither from uid 65534 (the texts stay empty, the icon is the plain grey tile), and both
// once root owns them again.
TEST_F(HostTest, ARootProcessReadsNoTranslationOrIconAnotherUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root refuses another user's resources";
  const std::string bundle = scratch_.sub("Icon.app");
  std::filesystem::create_directories(bundle + "/Contents/Resources/translations");
  const std::string texts = bundle + "/Contents/Resources/translations/en_US.json";
  std::ofstream(texts) << R"({"lui.menu.Edit":"Edit"})";
  const std::string icon = bundle + "/Contents/Resources/AppIcon.png";
  GdkPixbuf* red = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 128, 128);
  gdk_pixbuf_fill(red, 0xff0000ff);
  ASSERT_TRUE(gdk_pixbuf_save(red, icon.c_str(), "png", nullptr, nullptr));
  g_object_unref(red);
  app::setMainBundlePathForTesting(bundle);
  compat::Settings::instance().setRootOverride(true);  // plays root
  const auto shown = [&] {
    auto mediator = std::make_unique<ui::ViewMediatorUI>(ui::makePlainWindowHost());
    ui::gtkwin::loadTranslations(*mediator, "en_US");
    std::string title;
    mediator->getInitializeData(title);
    ui::gtkwin::DockTileProgress dock(100);
    GdkPixbuf* tile = dock.render(0);
    const guchar* pixel = gdk_pixbuf_get_pixels(tile);
    const std::string drawn = pixel[0] == 0xff && pixel[1] == 0 ? "red" : "grey";
    g_object_unref(tile);
    return mediator->getLocalizedString("lui.menu.Edit") + "|" + drawn;
  };
  EXPECT_EQ(shown(), "Edit|red");
  for (const std::string& path : {texts, icon})
    ASSERT_EQ(::chown(path.c_str(), compat::test::kOtherUid, compat::test::kOtherGid), 0);
  EXPECT_EQ(shown(), "|grey");
}

TEST(WindowHelpersTest, DimsArgumentBarSplitAndResolutionRatio) {
  using namespace ui::gtkwin;
  EXPECT_EQ(formatDimsArgument(10, 20, 1000, 680, false), "--dims=10:20:1000:680:0");
  EXPECT_EQ(formatDimsArgument(0, 0, 1920, 1080, true), "--dims=0:0:1920:1080:1");
  const BarSegments third = barSegments(33, 100, 128);
  EXPECT_EQ(third.greenWidth, 42);
  EXPECT_EQ(third.blackX, 42);
  EXPECT_EQ(third.blackWidth, 86);
  EXPECT_EQ(barSegments(100, 100, 128).greenWidth, 128);
  EXPECT_EQ(barSegments(5, 0, 128).greenWidth, 0);
  EXPECT_FLOAT_EQ(dpiRatioFor(108.5), 1.5f);
  EXPECT_FLOAT_EQ(dpiRatioFor(144), 2.0f);
  EXPECT_FLOAT_EQ(dpiRatioFor(72), 1.0f);
}

TEST(DockTileTest, TheBarIsDrawnOnTheIconsLowerEdgeAndZeroHidesIt) {
  if (!haveDisplay()) GTEST_SKIP() << "no display";
  ui::gtkwin::DockTileProgress dock(100);
  GdkPixbuf* empty = dock.render(0);
  GdkPixbuf* third = dock.render(33);
  ASSERT_EQ(gdk_pixbuf_get_width(third), 128);
  auto pixel = [](GdkPixbuf* p, int x, int y) {
    const guchar* px = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
    return std::vector<int>{px[0], px[1], px[2]};
  };
  const std::vector<int> black{0, 0, 0};
  EXPECT_GT(pixel(third, 41, 127)[1], 150);  // green
  EXPECT_LT(pixel(third, 41, 127)[0], 100);
  EXPECT_EQ(pixel(third, 42, 127), black);
  EXPECT_EQ(pixel(third, 127, 118), black);
  EXPECT_NE(pixel(third, 60, 117), black);  // above the bar: the icon
  EXPECT_NE(pixel(empty, 42, 127), black);
  g_object_unref(empty);
  g_object_unref(third);
}

}  // namespace
}  // namespace windowtest
