#pragma once
// PNG images made in code for tests and benchmarks: a badge like the kiosks send (732x1181 RGBA,
// 62x100 mm at 300 dpi, around 110 KB), and plain or noisy images of any size.

#include <cstdint>
#include <string>
#include <vector>

namespace vlm_test {

// Encodes 8-bit RGBA rows (width * 4 bytes each) as a PNG; level is zlib's (0: stored).
std::string encode_png_rgba(int width, int height, const std::vector<std::uint8_t>& rgba,
                            int level = 9);

// The same badge every time: header band, a noisy photo box, text lines, a barcode.
std::string make_badge_png();

// One colour all over.
std::string make_plain_png(int width, int height, std::uint32_t rgba = 0x3366ccff);

// Noise that does not compress: a PNG about width * height * 4 bytes long.
std::string make_noise_png(int width, int height);

// Standard base64 with padding.
std::string base64_encode(const std::string& bytes);

}  // namespace vlm_test
