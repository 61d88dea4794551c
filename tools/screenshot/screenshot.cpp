// Saves the X display ($DISPLAY) as a PNG file: `screenshot <file.png> [x y width height [raw.ppm]]`,
// the whole display or the given rectangle of it (a window's, for instance); with raw.ppm the
// same pixels also as a plain RGB image, which a script reads without decoding.
#include <gdk/gdk.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The picture as a binary PPM: a short header, then the red, green and blue of each pixel.
bool saveRaw(GdkPixbuf* shot, const char* path) {
  FILE* file = std::fopen(path, "wb");
  if (!file) {
    std::fprintf(stderr, "screenshot: %s: cannot write\n", path);
    return false;
  }
  const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  bool ok = std::fprintf(file, "P6\n%d %d\n255\n", width, height) > 0;
  for (int y = 0; ok && y < height; ++y)
    for (int x = 0; ok && x < width; ++x) ok = std::fwrite(pixels + y * stride + x * channels, 3, 1, file) == 1;
  ok = std::fclose(file) == 0 && ok;
  if (!ok) std::fprintf(stderr, "screenshot: %s: cannot write\n", path);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: screenshot <file.png> [x y width height [raw.ppm]]\n");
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
  if (argc >= 6) {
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
  bool raw = true;
  if (saved && argc == 7) raw = saveRaw(shot, argv[6]);
  g_object_unref(shot);
  return saved && raw ? 0 : 1;
}
