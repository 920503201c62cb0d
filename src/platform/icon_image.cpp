#include "platform/icon_image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <utility>

namespace talvo::platform {

std::optional<RgbaImage> decode_png_rgba(std::span<const unsigned char> png, std::uint32_t width,
                                         std::uint32_t height) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  gboolean ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<RgbaImage> image;
  if (pixbuf) {
    GdkPixbuf* sized = nullptr;
    if (static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf)) != width ||
        static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf)) != height)
      sized = gdk_pixbuf_scale_simple(pixbuf, static_cast<int>(width), static_cast<int>(height), GDK_INTERP_BILINEAR);
    GdkPixbuf* source = sized ? sized : pixbuf;
    if (gdk_pixbuf_get_bits_per_sample(source) == 8 && gdk_pixbuf_get_colorspace(source) == GDK_COLORSPACE_RGB) {
      const int channels = gdk_pixbuf_get_n_channels(source);
      const int stride = gdk_pixbuf_get_rowstride(source);
      const guchar* pixels = gdk_pixbuf_read_pixels(source);
      RgbaImage out;
      out.width = width;
      out.height = height;
      out.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
          const guchar* p = pixels + y * stride + x * channels;
          out.rgba.insert(out.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : static_cast<guchar>(255)});
        }
      }
      image = std::move(out);
    }
    if (sized) g_object_unref(sized);
  }
  g_object_unref(loader);
  return image;
}

std::pair<int, int> system_large_icon_metrics() { return {32, 32}; }

}  // namespace talvo::platform
