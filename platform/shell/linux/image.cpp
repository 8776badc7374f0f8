/*
 * Feeds the bytes to a GdkPixbuf loader, converts the result to four channels and copies it into a
 * tightly packed RgbaImage. A failure at any of these steps returns text instead of an image.
 */
#include "platform/shell/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "platform/shell/linux/gobject.hpp"

namespace platform::shell {

std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  using detail::GRef;
  auto loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error)) {
    // A loader must be closed before its last reference goes; the write error is already held, so
    // a second one is not asked for.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return std::unexpected(detail::take_message(error));
  }
  if (!gdk_pixbuf_loader_close(loader.get(), &error)) return std::unexpected(detail::take_message(error));
  // Borrowed from the loader, so it is not released here.
  GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (loaded == nullptr) return std::unexpected(std::string("no image in the data"));
  // Always hand out four channels, whatever the source had.
  auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0));
  if (!pixbuf) return std::unexpected(std::string("image conversion failed"));

  RgbaImage image;
  image.width = gdk_pixbuf_get_width(pixbuf.get());
  image.height = gdk_pixbuf_get_height(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guint8* src = gdk_pixbuf_read_pixels(pixbuf.get());
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  image.pixels.resize(row_bytes * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    // Source rows may be padded, so they are copied one by one: at width 3, row 2 lands at byte
    // 24, whatever the stride.
    std::memcpy(image.pixels.data() + row_bytes * static_cast<std::size_t>(y),
                src + static_cast<std::ptrdiff_t>(stride) * y, row_bytes);
  }
  return image;
}

}  // namespace platform::shell
