/*
 * Makes and reads back test images. write_image fills a gdk-pixbuf pixel by pixel from a callback
 * and saves it in the named format, and read_page loads any file gdk-pixbuf can decode into packed
 * RGB. two_frame_gif builds an animated GIF byte by byte without gdk-pixbuf, and write_bytes puts
 * such bytes on disk. The functions share no state.
 */
#include "support/images.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>
#include <stdexcept>

namespace vlm_test {

void write_image(const std::filesystem::path& path, const std::string& format, int w, int h,
                 const std::function<Rgba(int x, int y)>& pixel) {
  // Only PNG gets a fourth channel; JPEG and BMP pixbufs are RGB, so the callback's alpha is
  // dropped for them.
  const bool alpha = format == "png";
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
  if (pb == nullptr) throw std::runtime_error("gdk_pixbuf_new failed");
  const int channels = gdk_pixbuf_get_n_channels(pb);
  // Rows may be padded, so each row starts at y * stride rather than at y * w * channels.
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgba c = pixel(x, y);
      guchar* p = px + y * stride + x * channels;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      if (alpha) p[3] = c.a;
    }
  GError* error = nullptr;
  // Only JPEG gets an option, quality 100; in both calls the variadic option list ends with
  // nullptr.
  const gboolean ok =
      format == "jpeg"
          ? gdk_pixbuf_save(pb, path.c_str(), "jpeg", &error, "quality", "100", nullptr)
          : gdk_pixbuf_save(pb, path.c_str(), format.c_str(), &error, nullptr);
  // The pixbuf is released before the result is checked, so it is freed on failure too, and the
  // error is freed before the throw.
  g_object_unref(pb);
  if (!ok) {
    const std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    throw std::runtime_error("writing " + path.string() + ": " + message);
  }
}

std::vector<std::uint8_t> two_frame_gif() {
  std::vector<std::uint8_t> g = {'G',  'I', 'F', '8',  '9',  'a',  2,    0,    2,   0,
                                 0x80, 0,   0,   0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF};
  // Each pixel code is preceded by a clear code, so every code stays 3 bits wide.
  auto frame = [&g](std::uint8_t index) {
    const std::uint8_t gce[] = {0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00};
    g.insert(g.end(), std::begin(gce), std::end(gce));
    const std::uint8_t descriptor[] = {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0};
    g.insert(g.end(), std::begin(descriptor), std::end(descriptor));
    g.push_back(2);  // LZW minimum code size
    const int codes[] = {4, index, 4, index, 4, index, 4, index, 5};
    std::vector<std::uint8_t> data;
    std::uint32_t acc = 0;
    int bits = 0;
    // Nine 3-bit codes make 27 bits: the loop sends three whole bytes and the last 3 bits fill a
    // fourth, so each frame's data sub-block is 4 bytes long.
    for (const int c : codes) {
      acc |= static_cast<std::uint32_t>(c) << bits;
      bits += 3;
      while (bits >= 8) {
        data.push_back(static_cast<std::uint8_t>(acc & 0xFF));
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0) data.push_back(static_cast<std::uint8_t>(acc & 0xFF));
    // The sub-block's length byte comes before its data, and the zero pushed after it ends the
    // frame's image data.
    g.push_back(static_cast<std::uint8_t>(data.size()));
    g.insert(g.end(), data.begin(), data.end());
    g.push_back(0);
  };
  frame(0);
  frame(1);
  // The GIF trailer ends the file after both frames.
  g.push_back(0x3B);
  return g;
}

// Writes the bytes as they are, replacing any file already at path.
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Page read_page(const std::filesystem::path& png) {
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (pb == nullptr) {
    const std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    throw std::runtime_error("reading " + png.string() + ": " + message);
  }
  Page page;
  page.width = gdk_pixbuf_get_width(pb);
  page.height = gdk_pixbuf_get_height(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  // The pixels are only read here. Just the first three channels of each pixel are copied, so any
  // alpha and the row padding are left out and the rows come out width * 3 bytes long.
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  page.rgb.resize(static_cast<std::size_t>(page.width) * page.height * 3);
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < page.width; ++x)
      for (int c = 0; c < 3; ++c)
        page.rgb[(static_cast<std::size_t>(y) * page.width + x) * 3 + c] =
            px[y * stride + x * channels + c];
  g_object_unref(pb);
  return page;
}

}  // namespace vlm_test
