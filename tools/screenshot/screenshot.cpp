// Saves the whole X display ($DISPLAY) as a PNG file: `screenshot <file.png>`.
#include <gdk/gdk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screenshot <file.png>\n");
    return 2;
  }
  const char* out = argv[1];
  if (!gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "screenshot: cannot open the display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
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
