// Progress over the application icon: without a Dock, the bar is drawn over the icon and the
// result becomes the main window's icon.
#pragma once

#include <cstdint>

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWidget GtkWidget;

namespace ui::gtkwin {

struct BarSegments {
  int greenWidth;
  int blackX;
  int blackWidth;
};
// The bar split for a value on a bar of the given width.
BarSegments barSegments(uint64_t value, uint64_t maximum, int width);

// The main screen's resolution ratio to 72 dots per inch, from its resolution in dpi.
float dpiRatioFor(double dpi);
// The ratio of the default screen (main thread; other threads hop there and wait).
float getMainScreenDpiRatio();
// Enables or disables the close button of the window (any thread; hops to the main thread).
void setWindowCloseButtonEnabled(GtkWidget* window, bool enabled);

class DockTileProgress {
 public:
  explicit DockTileProgress(uint64_t maximum);
  ~DockTileProgress();
  DockTileProgress(const DockTileProgress&) = delete;
  DockTileProgress& operator=(const DockTileProgress&) = delete;

  // The window whose icon shows the progress; null detaches.
  void attach(GtkWidget* window);
  // Any thread; waits until the main thread has drawn the icon. 0 hides the bar.
  void setProgress(uint64_t value);
  // The icon as last drawn (owned by this object); null before the first value.
  GdkPixbuf* currentIcon() const { return icon_; }
  // Draws the icon with the bar for a value (a new pixbuf, the caller owns it).
  GdkPixbuf* render(uint64_t value) const;

 private:
  uint64_t maximum_;
  GdkPixbuf* baseIcon_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  GtkWidget* window_ = nullptr;
};

}  // namespace ui::gtkwin
