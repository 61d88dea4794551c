// Saves the X display ($DISPLAY) as a PNG file: `screenshot <file.png> [x y width height]`,
// the whole display or the given rectangle of it (a window's, for instance).
#include <gdk/gdk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: screenshot <file.png> [x y width height]\n");
    return 2;
  }
  const char* out = argv[1];
  if (!gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "screenshot: cannot open the display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  const int rootWidth = gdk_window_get_width(root), rootHeight = gdk_window_get_height(root);
  int x = 0, y = 0, width = rootWidth, height = rootHeight;
  if (argc == 6) {
    x = std::atoi(argv[2]);
    y = std::atoi(argv[3]);
    width = std::atoi(argv[4]);
    height = std::atoi(argv[5]);
    // Only what lies on the display can be read.
    if (x < 0) width += x, x = 0;
    if (y < 0) height += y, y = 0;
    if (x + width > rootWidth) width = rootWidth - x;
    if (y + height > rootHeight) height = rootHeight - y;
    if (width <= 0 || height <= 0) {
      std::fprintf(stderr, "screenshot: the rectangle lies outside the display\n");
      return 2;
    }
  }
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, width, height);
  if (!shot) {
    std::fprintf(stderr, "screenshot: cannot read the display\n");
    return 1;
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(shot, out, "png", &error, nullptr);
  if (!saved) std::fprintf(stderr, "screenshot: %s: %s\n", out, error ? error->message : "cannot write");
  if (error) g_error_free(error);
  g_object_unref(shot);
  return saved ? 0 : 1;
}
