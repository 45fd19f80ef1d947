#pragma once
// Image files that claim a size their bytes do not hold ("image bombs"): a header that says
// width x height, then a few bytes of data (never enough for the picture). A reader that trusts
// the header allocates for the claimed size; one that checks the size first refuses them from
// the header. Written by hand, so that both builds (and the system's own decoders) can use them.

#include <cstdint>
#include <string>

namespace vlm_test {

// A 1-bit greyscale PNG: signature, IHDR, an IDAT of one empty row, IEND (CRCs correct).
std::string bomb_png(std::uint32_t width, std::uint32_t height);
// A GIF89a of 35 bytes: logical screen and one image of width x height, two colours.
std::string bomb_gif(std::uint16_t width, std::uint16_t height);
// A baseline greyscale JPEG: its tables, a SOF0 of width x height, a scan of four blocks.
std::string bomb_jpeg(std::uint16_t width, std::uint16_t height);
// A 24-bit BMP whose info header says width x height, with one row of data.
std::string bomb_bmp(std::int32_t width, std::int32_t height);

}  // namespace vlm_test
