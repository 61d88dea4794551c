// The view mediator of a process that shows a window: every native-to-page message passes
// through its sendMessageToView, which folds progress reports into one "updateProgress",
// brings the window forward for dialogs and posts the rest to the main page; its page
// handler keeps the window's own messages and relays workflow messages to the elevated child
// while an administrator-only state runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "ui/view_mediator/view_mediator_base.h"
#include "ui/view_mediator/window_host.h"

namespace ui {

// The progress phases that updateProgress folds.
enum ProgressKind : int32_t {
  kProgressOlu = 0,             // desktop-application install, percent
  kProgressVCRedistInit = 1,    // runtime preparation
  kProgressOdsInit = 2,         // desktop service start
  kProgressAsync = 3,           // async products, percent
  kProgressProduct = 4,         // requested product, percent
  kProgressProductExtract = 5,  // product extraction
};

// What the sign-in asks of the machine; tests replace them.
struct SignInActions {
  // Opens a URL in the default browser, without tracking parameters.
  std::function<bool(const std::string& url)> openInDefaultBrowser;
};

class ViewMediatorUI : public ViewMediatorBase {
 public:
  explicit ViewMediatorUI(std::unique_ptr<WindowHost> host);
  ~ViewMediatorUI() override;

  int runUI() override;
  // Any thread.
  void sendMessageToView(const std::string& name, const std::string& data) override;
  // Main thread.
  void handleMessageFromView(const std::string& name, const std::string& data) override;
  // Answers the page's ready report with "initialize" (first) or "reinitialize" and shows the
  // window; the first one starts the workflow.
  void onDocumentReady(bool first);

  // Folds one progress report into "updateProgress".
  void updateProgress(int32_t kind, int32_t value);
  // The page's "initialize" data; title receives the window title.
  std::string getInitializeData(std::string& title);
  std::string getLocalizedString(const std::string& key) override;
  std::string getLocalizedUrl(const std::string& key) override;
  // The page message "sendToastAnalytics".
  void sendToastAnalytics(const std::string& data);
  void setProxyCredentials(const std::string& userName, const std::string& password) override;
  // Stores the content of the locale's translation file (the translation loader) and gives the
  // window its title from it at once.
  void setTranslationText(const std::string& text);
  // The window's title from the translation file, without waiting for the page.
  std::string windowTitle();
  // True when the proxy refused the credentials the installer holds now.
  bool proxyCredentialsRefused();

  void showWindow(const std::string& title) override;
  void hideWindow() override;
  void terminateUI() override;
  void hideDockIcon() override;
  void bringApplicationToFront() override;
  std::string getWindowDimsArgument() override;
  void setCloseButtonEnabled(bool enabled) override;

  // ---- Sign-in (view_mediator_signin.cpp) ----

  // Loads the sign-in page, hands the sign-in to the browser, or moves on when the user is
  // signed in already. Workflow thread, or main thread when a delegation end restarts it.
  void startSignIn() override;
  // Every URL the sign-in view finishes loading or fails to load (fromError), and the code of
  // a browser sign-in; true when the URL was handled.
  bool handleKeyrixLoad(const std::string& url, bool fromError);
  void handleLoadComplete(const std::string& url, bool fromError) override { handleKeyrixLoad(url, fromError); }
  // The intercept address with a trailing slash; the browser sign-in's code is appended.
  std::string signInInterceptUrl() const override;
  // Every URL the type-3 view finishes loading.
  void handleKeyrixType3LoadComplete(const std::string& url);
  // The callbacks of the sign-in and the type-3 views; all return true.
  bool onKeyrixLoadComplete(const std::string& url);
  bool onKeyrixLoadError(int type, const std::string& url, int code);
  bool onKeyrixLoadWarning(int type, const std::string& mainUrl, const std::string& failingUrl, int code);
  bool onKeyrixType3LoadError(int type, const std::string& url, int code);
  bool onKeyrixType3LoadWarning(int type, const std::string& mainUrl, const std::string& failingUrl, int code);
  void setSignInActions(SignInActions actions) { signInActions_ = std::move(actions); }

 protected:
  // The overall percentage of a report; fills the data's title, description and flags.
  // The caller holds mutex_.
  float computeProgress(int32_t kind, int32_t value, Json::Value& data);

 private:
  // Stores the progress shares, each within 0..100 and together at most 100, so that no
  // progress kind reports more than 100. Called with mutex_ held.
  void setShares(int32_t olu, int32_t async, int32_t product);
  // Posts to the main page with the trace line of an ordinary message.
  void postToPage(const std::string& name, const std::string& data);
  // A dialog was shown: its time is left out of the remaining-time estimate.
  void startDialogClock();
  // The user answered a dialog.
  void stopDialogClock();
  // Seconds on the installer's clock.
  static int64_t nowSeconds();

  // Sign-in helpers (view_mediator_signin.cpp).
  std::string interceptBase() const;
  // The "trn.number"/"trn.quantity" pair of a browser sign-in, else nothing.
  std::map<std::string, std::string> transactionPair() const;
  // "SSO" during a browser sign-in, else "ZUZU".
  std::string flowName() const;
  bool completeWithDeviceToken(const std::string& token, int32_t screen);
  bool handleInterceptParameters(const std::string& url);

  std::unique_ptr<WindowHost> host_;
  SignInActions signInActions_;
  // An unhandled load error of the sign-in view, cleared by startSignIn; one of the type-3
  // view, cleared when that view is made again. Main and workflow threads.
  std::atomic<bool> keyrixViewInError_{false};
  std::atomic<bool> keyrixType3ViewInError_{false};

  // Guards every field below: progress reports, weight updates and dialog answers come from
  // the workflow thread, the installers' threads, the gateway's reader and the main thread.
  std::mutex mutex_;
  bool installCompleteToastShown_ = false;
  std::string translationText_;
  Json::Value translations_;
  int32_t oluWeight_ = 50;
  int32_t asyncWeight_ = 50;
  int32_t productWeight_ = 0;
  int64_t progressStartTime_ = 0;
  int64_t dialogStartTime_ = 0;
  int32_t dialogSeconds_ = 0;
  int32_t minutesLeftMin_ = 10000;
  int32_t minutesLeftMax_ = 10002;
};

}  // namespace ui
