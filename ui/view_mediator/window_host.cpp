/*
 * Gives a process without a window toolkit a WindowHost through makePlainWindowHost, which returns
 * a PlainWindowHost. Construction and most operations write one debug line naming the operation
 * and do nothing else. runUI also logs, then returns 0 at once. The sign-in, title and
 * proxy-refusal calls that are not overridden keep the header's empty defaults.
 */
#include "ui/view_mediator/window_host.h"

#include "app/context/app_log.h"

namespace ui {
namespace {

class PlainWindowHost : public WindowHost {
 public:
  PlainWindowHost() { missing("construction"); }
  int runUI() override {
    missing("runUI");
    return 0;
  }
  void postToPage(const std::string&, const std::string&) override { missing("postToPage"); }
  void showMainView() override { missing("showMainView"); }
  void hideType3Window() override { missing("hideType3Window"); }
  void bringApplicationToFront() override { missing("bringApplicationToFront"); }
  void showWindow(const std::string&) override { missing("showWindow"); }
  void hideWindow() override { missing("hideWindow"); }
  void terminateUI() override { missing("terminateUI"); }
  void hideDockIcon() override { missing("hideDockIcon"); }
  void setWindowCloseButtonEnabled(bool) override { missing("setWindowCloseButtonEnabled"); }
  void setDockTileProgress(int) override { missing("setDockTileProgress"); }
  // These two log nothing: a ratio of 1.0 for an ordinary screen, and an empty dims argument, as
  // for any host without a window.
  double getMainScreenDpiRatio() override { return 1.0; }
  void onTopNavDragStart() override { missing("onTopNavDragStart"); }
  void zoomMainWindow() override { missing("zoomMainWindow"); }
  void setAuthProxy(const std::string&, const std::string&) override { missing("setAuthProxy"); }
  std::string getWindowDimsArgument() override { return {}; }

 private:
  // Debug level, so a run without a window does not raise warnings for every call.
  static void missing(const char* operation) {
    qevLog("WindowHost", zuvu::LOG_LEVEL_DEBUG, nullptr, "WindowHost: no window, %s does nothing", operation);
  }
};

}  // namespace

std::unique_ptr<WindowHost> makePlainWindowHost() { return std::make_unique<PlainWindowHost>(); }

}  // namespace ui
