// The windowed mediator's GTK window: the main window and the type-3 sign-in window from the
// bundle's interface file, their HTML views, the quit and close handling, the menu titles
// from the translations and the progress icon.
#pragma once

#include <memory>
#include <string>

#include "ui/view_mediator/window_host.h"

class ViewMediatorBase;
typedef struct _GtkWidget GtkWidget;
typedef struct _GObject GObject;

namespace ui::gtkwin {

class HTMLView;

// The HTML views of the windowed mediator.
enum ShownView : int { kShownMain = 0, kShownKeyrix = 1, kShownKeyrixType3 = 2 };

// "--dims=x:y:w:h:z".
std::string formatDimsArgument(int x, int y, int width, int height, bool zoomed);
// The x of the close, minimise and zoom buttons, in that order.
constexpr int kTrafficLightX[3] = {15, 35, 55};
// Their side: each button is a square this wide, so that the three fit 20 pixels apart
// without one covering the next.
constexpr int kTrafficLightSize = 16;
// Their top edge: 28 points below the content's top, measured to their lower edge.
int trafficLightTop(int buttonHeight);

// Reads translations/<locale>.json of the bundle into the windowed mediator; a missing file
// falls back to en_US, which then becomes the application context's locale too. Keys that the
// locale's file lacks take their en_US texts.
void loadTranslations(::ViewMediatorBase& mediator, const std::string& locale);

class GtkWindowHost : public WindowHost {
 public:
  GtkWindowHost(int argc, char** argv);
  ~GtkWindowHost() override;

  // Toolkit start without the loop: builds the windows and the views (the main page starts
  // loading). False when there is no display or no interface file.
  bool launch();
  int runUI() override;
  void postToPage(const std::string& name, const std::string& data) override;
  void showMainView() override;
  void showKeyrixView() override;
  void loadKeyrixUrl(const std::string& url) override;
  void createKeyrixType3View(const std::string& url, const std::string& title) override;
  void showKeyrixType3Window() override;
  void hideType3Window() override;
  void bringApplicationToFront() override;
  void showWindow(const std::string& title) override;
  void setWindowTitle(const std::string& title) override;
  bool proxyCredentialsRefused() override;
  void hideWindow() override;
  void terminateUI() override;
  void hideDockIcon() override;
  void setWindowCloseButtonEnabled(bool enabled) override;
  void setDockTileProgress(int percentage) override;
  double getMainScreenDpiRatio() override;
  void onTopNavDragStart() override;
  void zoomMainWindow() override;
  void setAuthProxy(const std::string& userName, const std::string& password) override;
  std::string getWindowDimsArgument() override;

  // The main window's close button and a quit request: both become "cancelButtonClicked"
  // unless the workflow is ending. True when the application may end.
  bool applicationShouldTerminate();
  // The type-3 window's close button: hides it and restarts sign-in.
  void type3WindowShouldClose();
  void adjustTrafficLights();

  // The widgets, for tests.
  GtkWidget* mainWindow() const;
  GtkWidget* mainWebView() const;
  GtkWidget* keyrixWebView() const;
  GtkWidget* trafficLight(int index) const;
  GtkWidget* keyrixType3Window() const;
  GtkWidget* keyrixType3MainView() const;
  GObject* builderObject(const char* id) const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Test hook entry points, looked up by name in the optional tester library.
extern "C" {
typedef void (*InitializeTesterFn)(int argc, char** argv);
typedef void (*RegisterHTMLViewFn)(const char* name, HTMLView* view);
typedef void (*FinalizeTesterFn)();
}

}  // namespace ui::gtkwin
