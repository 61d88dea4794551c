// What the windowed mediator asks of its window: the main window with its HTML views, the
// type-3 sign-in window and the Dock tile. Operations that wait for the main thread say so;
// the others return at once.
#pragma once

#include <memory>
#include <string>

namespace ui {

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Hands the application's thread to the window's loop; its result when the application ends.
  virtual int runUI() = 0;
  // Posts one message to the main page (its "messageFromNative"); never waits.
  virtual void postToPage(const std::string& name, const std::string& data) = 0;
  // Makes the main view the shown view (hiding the sign-in views); waits for the main thread.
  virtual void showMainView() = 0;
  // Hides the type-3 sign-in window; does not wait.
  virtual void hideType3Window() = 0;
  // The sign-in page under a strip of the main page; waits for the main thread.
  virtual void showKeyrixView() {}
  // Loads a URL into the sign-in view; waits for the main thread.
  virtual void loadKeyrixUrl(const std::string& /*url*/) {}
  // Makes the type-3 sign-in view (replacing an earlier one) and loads the URL; main thread.
  virtual void createKeyrixType3View(const std::string& /*url*/, const std::string& /*title*/) {}
  // Shows the type-3 sign-in window in place of the main window; does not wait.
  virtual void showKeyrixType3Window() {}
  // Activates the application and brings the main window to the front; waits.
  virtual void bringApplicationToFront() = 0;
  // Shows the main window with this title.
  virtual void showWindow(const std::string& title) = 0;
  virtual void hideWindow() = 0;
  // Ends the application.
  virtual void terminateUI() = 0;
  virtual void hideDockIcon() = 0;
  // Enables or disables the main window's close button.
  virtual void setWindowCloseButtonEnabled(bool enabled) = 0;
  // Sets the Dock tile's progress bar (percent; 0 hides it); waits for the main thread.
  virtual void setDockTileProgress(int percentage) = 0;
  // The main screen's resolution ratio (1.0 on an ordinary screen, 2.0 on a high-density one).
  virtual double getMainScreenDpiRatio() = 0;
  // The window follows a drag that starts in the page's top bar; zooms the main window.
  virtual void onTopNavDragStart() = 0;
  virtual void zoomMainWindow() = 0;
  // Hands proxy credentials to the main, sign-in and type-3 sign-in views, in this order.
  virtual void setAuthProxy(const std::string& userName, const std::string& password) = 0;
  // True when a proxy refused the credentials the views hold now (not ones given since).
  virtual bool proxyCredentialsRefused() { return false; }
  // The window's title, as soon as the translations give it; the window is shown later.
  virtual void setWindowTitle(const std::string& /*title*/) {}
  // "--dims=" and the main window's frame for the desktop application; empty without a window.
  virtual std::string getWindowDimsArgument() = 0;
};

// The host of a process without a window toolkit: each operation logs that no window exists,
// runUI returns 0 at once and no message reaches a page.
std::unique_ptr<WindowHost> makePlainWindowHost();

}  // namespace ui
