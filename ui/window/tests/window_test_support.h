// Helpers of the window tests: a GTK display (the tests skip without one), a loop pump with a
// bound, script evaluation in a view and recorded view callbacks.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/preinit/main_bundle.h"
#include "ui/window/html_view.h"
#include "ui/window/main_thread.h"

namespace windowtest {

inline bool haveDisplay() {
  static const bool ok = g_getenv("DISPLAY") && gtk_init_check(nullptr, nullptr);
  return ok;
}

// Runs the main loop until the condition holds; false when it did not within the bound.
inline bool pumpUntil(const std::function<bool()>& done, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Runs the loop for a while (to let work that must not happen show up).
inline void pumpFor(int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
}

// The script's result as text ("<error>" when it failed).
inline std::string evaluate(GtkWidget* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          char* s = jsc_value_to_string(value);
          r->text = s;
          g_free(s);
          g_object_unref(value);
        } else {
          r->text = "<error>";
          g_error_free(error);
        }
        r->done = true;
      },
      &result);
  pumpUntil([&] { return result.done; });
  return result.text;
}

// What the view's callbacks received, in order.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> messages;  // "name|data"
  std::vector<std::string> errors;    // "type|url|code"
  std::vector<std::string> warnings;  // "type|page|failing|code"
  std::vector<std::string> completes;

  static bool onMessage(const std::string& name, const std::string& data, void* self) {
    auto* r = static_cast<Recorded*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->messages.push_back(name + "|" + data);
    return true;
  }
  static bool onError(int type, const std::string& url, int code, void* self) {
    auto* r = static_cast<Recorded*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->errors.push_back(std::to_string(type) + "|" + url + "|" + std::to_string(code));
    return true;
  }
  static bool onWarning(int type, const std::string& page, const std::string& failing, int code, void* self) {
    auto* r = static_cast<Recorded*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->warnings.push_back(std::to_string(type) + "|" + page + "|" + failing + "|" + std::to_string(code));
    return true;
  }
  static bool onComplete(const std::string& url, void* self) {
    auto* r = static_cast<Recorded*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->completes.push_back(url);
    return true;
  }
  size_t count(std::vector<std::string> Recorded::*list) {
    std::lock_guard<std::mutex> lock(mutex);
    return (this->*list).size();
  }
  std::vector<std::string> copy(std::vector<std::string> Recorded::*list) {
    std::lock_guard<std::mutex> lock(mutex);
    return this->*list;
  }
};

// A key pressed in the window, as the window system delivers it: to the window, which hands it
// to its focus widget, with the key's place on the keyboard (Shift+Tab comes as the left-tab
// key of its own, on the Tab key's place).
inline void pressKey(GtkWidget* window, guint keyval, GdkModifierType state = static_cast<GdkModifierType>(0)) {
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  guint16 keycode = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                        keyval == GDK_KEY_ISO_Left_Tab ? GDK_KEY_Tab : keyval, &keys, &count) &&
      count > 0)
    keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  // Down and up: a control that acts on the key's release (Space on a check box) sees both.
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.keyval = keyval;
    event->key.state = state;
    event->key.time = GDK_CURRENT_TIME;
    event->key.hardware_keycode = keycode;
    const gunichar character = gdk_keyval_to_unicode(keyval);
    if (character >= 0x20) {
      char text[8] = {};
      g_unichar_to_utf8(character, text);
      event->key.string = g_strdup(text);
      event->key.length = static_cast<gint>(std::strlen(text));
    }
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(window, event);
    gdk_event_free(event);
  }
}

inline std::string pageUrl(const std::string& file) {
  gchar* uri = g_filename_to_uri((std::string(UI_TEST_PAGES_DIR) + "/" + file).c_str(), nullptr, nullptr);
  std::string out = uri;
  g_free(uri);
  return out;
}

// A window with a 800x600 container for views.
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "no display";
    ui::gtkwin::markMainThread();
    // The views' web processes take their module from the bundle, as the shipped one has it.
    app::setMainBundlePathForTesting(UI_TEST_EXTENSION_BUNDLE_DIR);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    parent_ = gtk_fixed_new();
    gtk_widget_set_size_request(parent_, 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), parent_);
    gtk_widget_show_all(window_);
    pumpFor(50);
  }
  void TearDown() override {
    view_.destroy();
    if (window_) gtk_widget_destroy(window_);
    app::setMainBundlePathForTesting("");
  }
  ui::gtkwin::HTMLViewConfig config(const std::string& url) {
    ui::gtkwin::HTMLViewConfig c;
    c.parentView = parent_;
    c.url = url;
    c.userData = &rec_;
    c.messageCallback = Recorded::onMessage;
    c.loadErrorCallback = Recorded::onError;
    c.loadWarningCallback = Recorded::onWarning;
    c.loadCompleteCallback = Recorded::onComplete;
    return c;
  }
  bool loaded(size_t count = 1) {
    return pumpUntil([&] { return rec_.count(&Recorded::completes) >= count; });
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* parent_ = nullptr;
  ui::gtkwin::HTMLView view_;
  Recorded rec_;
};

}  // namespace windowtest
