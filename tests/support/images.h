#pragma once
// Small test images made at test time (gdk-pixbuf writes them), and printed pages read back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vlm_test {

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

// Writes a w x h image; format "png" (with alpha), "jpeg", "bmp" (both without alpha).
void write_image(const std::filesystem::path& path, const std::string& format, int w, int h,
                 const std::function<Rgba(int x, int y)>& pixel);

// A 2 x 2 GIF of two frames: the first all red, the second all blue.
std::vector<std::uint8_t> two_frame_gif();

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A page (or any image) read back as RGB.
struct Page {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  Rgba at(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2], 255};
  }
};
Page read_page(const std::filesystem::path& png);

}  // namespace vlm_test
