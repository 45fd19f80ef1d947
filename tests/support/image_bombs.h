#pragma once
// Image files that claim a size their bytes do not hold ("image bombs"): a header that says
// width x height, then a few bytes of data (never enough for the picture). A reader that trusts
// the header allocates for the claimed size; one that checks the size first refuses them from
// the header. Written by hand, so that both builds (and the system's own decoders) can use them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlm_test {

// A 1-bit greyscale PNG: signature, IHDR, an IDAT of one empty row, IEND (CRCs correct).
std::string bomb_png(std::uint32_t width, std::uint32_t height);
// A GIF89a of 35 bytes: logical screen and one image of width x height, two colours.
std::string bomb_gif(std::uint16_t width, std::uint16_t height);
// A baseline greyscale JPEG: its tables, a SOF0 of width x height, a scan of four blocks.
std::string bomb_jpeg(std::uint16_t width, std::uint16_t height);
// A 24-bit BMP whose info header says width x height, with one row of data.
std::string bomb_bmp(std::int32_t width, std::int32_t height);

// Whole, decodable files written by hand, for what a decoder does beside the pixels:

// A progressive JPEG of width x height pixels and 1 (grey), 3 or 4 (CMYK) components, none
// subsampled, of `scans` scans: the DC scan of all components, then AC scans of one band each,
// in turn over the components, all of zero coefficients (every pixel mid-grey). Each scan after
// the first repeats a band already sent, as a file made to keep a decoder busy does.
std::string progressive_jpeg(std::uint16_t width, std::uint16_t height, int components,
                             std::uint32_t scans);

// A PNG chunk with its length and CRC.
std::string png_chunk(std::string_view type, std::string_view data);
// Text chunks: tEXt as it stands, zTXt and iTXt compressed (as zlib streams of stored blocks).
std::string text_chunk(std::string_view type, std::string_view keyword, std::string_view text);
// The PNG with `before` inserted after its IHDR and `after` before its IEND.
std::string with_chunks(std::string png, std::string_view before, std::string_view after);
// An 8-bit greyscale PNG of width x height whose pixel (x, y) is (x + y) % 251.
std::string grey_png(std::uint32_t width, std::uint32_t height);

}  // namespace vlm_test
