#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "windows_print/gdi_renderer.h"

namespace {

namespace gdi = vlm_print_server::windows_print::gdi_renderer;
using vlm_print_server::print_records::ScaleMode;

TEST(Placement, ExamplesHoldExactly) {
  struct Case {
    ScaleMode mode;
    std::int32_t pw, ph;
    std::uint32_t iw, ih;
    gdi::Placement expected;
  };
  const Case cases[] = {
      // Scale 12.4025: 4961 x 2480 at (0, 2268).
      {ScaleMode::Fit, 4961, 7016, 400, 200, {0, 2268, 4961, 2480}},
      // Scale is the float nearest 8/3: 1066.67 truncates to 1066.
      {ScaleMode::Fit, 1200, 800, 400, 300, {67, 0, 1066, 800}},
      // -501 / 2 truncates toward zero.
      {ScaleMode::None, 1000, 1000, 1501, 1000, {-250, 0, 1501, 1000}},
      {ScaleMode::None, 696, 1145, 100, 50, {298, 547, 100, 50}},
      {ScaleMode::Stretch, 1200, 800, 400, 300, {0, 0, 1200, 800}},
      {ScaleMode::Stretch, 1, 1, 70000, 3, {0, 0, 1, 1}},
      // A zero-sized image: 0/0 is NaN, the other factor is infinite, 0 * inf is NaN -> 0.
      {ScaleMode::Fit, 100, 100, 0, 0, {50, 50, 0, 0}},
      // Only one side NaN-free: the other is taken.
      {ScaleMode::Fit, 100, 50, 0, 10, {50, 0, 0, 50}},
      // An image wider than 2^31 in natural size wraps like 32-bit arithmetic.
      {ScaleMode::None,
       10,
       10,
       0x80000000u,
       2,
       {static_cast<std::int32_t>(0xC0000005), 4, std::numeric_limits<std::int32_t>::min(), 2}},
  };
  for (const auto& c : cases) {
    const auto p = gdi::place_image(c.mode, c.pw, c.ph, c.iw, c.ih);
    EXPECT_EQ(p, c.expected) << c.pw << "x" << c.ph << " " << c.iw << "x" << c.ih << " got (" << p.x
                             << ", " << p.y << ") " << p.width << "x" << p.height;
  }
}

TEST(Placement, FloatToIntSaturatesAndTruncates) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(gdi::saturating_to_int(std::nanf("")), 0);
  EXPECT_EQ(gdi::saturating_to_int(inf), 2147483647);
  EXPECT_EQ(gdi::saturating_to_int(3e9f), 2147483647);
  EXPECT_EQ(gdi::saturating_to_int(-inf), -2147483647 - 1);
  EXPECT_EQ(gdi::saturating_to_int(-3e9f), -2147483647 - 1);
  EXPECT_EQ(gdi::saturating_to_int(1066.67f), 1066);
  EXPECT_EQ(gdi::saturating_to_int(-250.9f), -250);
  EXPECT_EQ(gdi::saturating_to_int(2147483520.0f), 2147483520);  // the largest float below 2^31
}

// The formula, one rounding per operation (volatile keeps each step a float of its own).
std::uint8_t reference(std::uint8_t c, std::uint8_t alpha) {
  volatile float a = static_cast<float>(alpha) / 255.0f;
  volatile float product = static_cast<float>(c) * a;
  volatile float rest = 1.0f - a;
  volatile float white = rest * 255.0f;
  volatile float v = product + white;
  float r = v;
  r = r < 0.0f ? 0.0f : r > 255.0f ? 255.0f : r;
  return static_cast<std::uint8_t>(r);
}

TEST(Flattening, MatchesTheFloatFormulaForEveryChannelAndAlpha) {
  std::vector<std::uint8_t> pixels;
  for (int alpha = 0; alpha < 256; ++alpha)
    for (int c = 0; c < 256; ++c)
      pixels.insert(pixels.end(),
                    {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(255 - c),
                     static_cast<std::uint8_t>(c ^ 0x5A), static_cast<std::uint8_t>(alpha)});
  const auto original = pixels;
  gdi::flatten_onto_white(pixels.data(), pixels.size() / 4);
  long mismatches = 0;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    const std::uint8_t alpha = original[i + 3];
    for (int k = 0; k < 3; ++k) mismatches += pixels[i + k] != reference(original[i + k], alpha);
    mismatches += pixels[i + 3] != 255;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Flattening, ExamplesOnBlackAndTheTwoEnds) {
  struct Case {
    std::uint8_t b, g, r, a;
    std::uint8_t out;
  };
  const Case cases[] = {
      {0, 0, 0, 128, 126},    // just under 127
      {0, 0, 0, 1, 254},      // just under 255
      {0, 0, 0, 254, 0},      // just under 1
      {77, 77, 77, 255, 77},  // opaque keeps its colour
      {12, 200, 99, 0, 255},  // fully transparent becomes white
  };
  for (const auto& c : cases) {
    std::uint8_t px[4] = {c.b, c.g, c.r, c.a};
    gdi::flatten_onto_white(px, 1);
    EXPECT_EQ(px[0], c.out);
    EXPECT_EQ(px[1], c.out);
    EXPECT_EQ(px[2], c.out);
    EXPECT_EQ(px[3], 255);
  }
}

}  // namespace
