/*
 * Draws a progress bar over the application icon and makes the result the attached window's icon,
 * plus small main-thread screen and close-button helpers. setProgress runs on the main thread and
 * waits: it loads the base icon once into baseIcon_, has render composite the bar with cairo, then
 * replaces icon_ and sets it on window_.
 */
#include "ui/window/dock_tile_progress.h"

#include <gtk/gtk.h>

#include <cmath>

#include "app/preinit/main_bundle.h"
#include "ui/window/main_thread.h"

namespace ui::gtkwin {
namespace {

const int kIconSize = 128;
const int kBarHeight = 10;

// Returns a new pixbuf the caller owns; a missing or unreadable file gives the grey tile.
GdkPixbuf* loadBaseIcon() {
  const std::string path = app::bundleResourcePath("AppIcon", "png");
  // A root process draws no icon that anyone but root can change.
  GdkPixbuf* icon =
      app::usableAsRoot(path) ? gdk_pixbuf_new_from_file_at_size(path.c_str(), kIconSize, kIconSize, nullptr) : nullptr;
  if (icon) return icon;
  // Without an icon file root may use: a plain grey tile.
  icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize);
  gdk_pixbuf_fill(icon, 0x808080ff);
  return icon;
}

}  // namespace

// Example: value 50, maximum 100, width 128 gives floor(64) green, black from x 64 for 64. Value
// 150 clamps green to 128 and black to 0; maximum 0 leaves the bar all black.
BarSegments barSegments(uint64_t value, uint64_t maximum, int width) {
  int green = 0;
  if (maximum > 0) {
    const double filled = std::floor(static_cast<double>(value) / static_cast<double>(maximum) * width);
    green = static_cast<int>(std::min<double>(std::max(filled, 0.0), width));
  }
  return {green, green, width - green};
}

// The dpi is truncated before dividing: 96.5 gives 96/72, about 1.33, and 144 gives 2.0.
float dpiRatioFor(double dpi) { return static_cast<float>(static_cast<int>(dpi)) / 72.0f; }

float getMainScreenDpiRatio() {
  float ratio = 1.0f;
  runOnMainThread([&ratio] {
    GdkScreen* screen = gdk_screen_get_default();
    const double dpi = screen ? gdk_screen_get_resolution(screen) : -1.0;
    // A missing screen or an unset resolution (not positive) leaves the ratio at 1.0.
    if (dpi > 0) ratio = dpiRatioFor(dpi);
  }, true);
  return ratio;
}

void setWindowCloseButtonEnabled(GtkWidget* window, bool enabled) {
  if (!window) return;
  runOnMainThread([window, enabled] { gtk_window_set_deletable(GTK_WINDOW(window), enabled); }, true);
}

DockTileProgress::DockTileProgress(uint64_t maximum) : maximum_(maximum) {}

DockTileProgress::~DockTileProgress() {
  if (icon_) g_object_unref(icon_);
  if (baseIcon_) g_object_unref(baseIcon_);
}

// Only stores the pointer; the window gets the icon at the next setProgress.
void DockTileProgress::attach(GtkWidget* window) { window_ = window; }

GdkPixbuf* DockTileProgress::render(uint64_t value) const {
  // Outside setProgress the base may not be loaded yet: a temporary one is used and released
  // below.
  GdkPixbuf* base = baseIcon_ ? baseIcon_ : loadBaseIcon();
  const int width = gdk_pixbuf_get_width(base);
  const int height = gdk_pixbuf_get_height(base);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gdk_cairo_set_source_pixbuf(cr, base, 0, 0);
  cairo_paint(cr);
  // Value 0 paints only the icon, which removes the bar.
  if (value != 0) {
    // The bar sits on the icon's lower edge.
    const BarSegments bar = barSegments(value, maximum_, width);
    // On a 128-pixel icon the bar covers rows 118 to 127.
    const int y = height - kBarHeight;
    cairo_set_source_rgb(cr, 0.16, 0.80, 0.25);
    cairo_rectangle(cr, 0, y, bar.greenWidth, kBarHeight);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, bar.blackX, y, bar.blackWidth, kBarHeight);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  GdkPixbuf* result = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
  cairo_surface_destroy(surface);
  if (base != baseIcon_) g_object_unref(base);
  return result;
}

void DockTileProgress::setProgress(uint64_t value) {
  runOnMainThread([this, value] {
    // The base icon is loaded once and reused by every later value.
    if (!baseIcon_) baseIcon_ = loadBaseIcon();
    GdkPixbuf* icon = render(value);
    // The earlier icon is released only after the new one exists, so icon_ always holds a drawn
    // icon from then on.
    if (icon_) g_object_unref(icon_);
    icon_ = icon;
    if (window_) gtk_window_set_icon(GTK_WINDOW(window_), icon_);
  }, true);
}

}  // namespace ui::gtkwin
