#include "server/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace vlm_print_server::server {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

// One table per position in a group of four, each holding the symbol's six bits already shifted
// into place within the 24-bit group; a byte outside the alphabet sets bit 24 instead, so a whole
// run of groups is checked with one test of the or-ed results.
constexpr std::uint32_t kBadBit = 1u << 24;
constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t b = 0; b < 256; ++b) {
    table[b] = kValues[b] == kInvalid ? kBadBit : std::uint32_t{kValues[b]} << shift;
  }
  return table;
}
constexpr auto kShift0 = make_shifted(18);
constexpr auto kShift1 = make_shifted(12);
constexpr auto kShift2 = make_shifted(6);
constexpr auto kShift3 = make_shifted(0);

std::string invalid_symbol(std::size_t offset, std::uint8_t byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

inline std::uint32_t group(const unsigned char* in) {
  return kShift0[in[0]] | kShift1[in[1]] | kShift2[in[2]] | kShift3[in[3]];
}

inline void put_group(char* out, std::uint32_t bits) {
  out[0] = static_cast<char>(bits >> 16);
  out[1] = static_cast<char>(bits >> 8);
  out[2] = static_cast<char>(bits);
}

// The first byte outside the alphabet in in[0..len) ("=" included: it may stand only at the end).
std::size_t first_bad(const unsigned char* in, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    if (kValues[in[i]] == kInvalid) return i;
  }
  return len;
}

// Decodes in[0..len) to out, which may be the same memory as in (the output never overtakes the
// input: three bytes come out for every four read). Each run of groups is decoded into a local
// buffer and stored only once it checked out, so a failing run's input is still there to name the
// offending byte. Gives the output length.
std::expected<std::size_t, std::string> decode_into(const unsigned char* in, std::size_t len,
                                                    char* out) {
  const std::size_t rem = len % 4;

  // A lone trailing byte that is neither a symbol nor padding (a final line break, say) is
  // reported before anything earlier.
  if (rem == 1 && in[len - 1] != kPad && kValues[in[len - 1]] == kInvalid) {
    return std::unexpected(invalid_symbol(len - 1, in[len - 1]));
  }

  // Every complete group but the last one of all carries no padding; the last group (complete
  // or not) is read on its own below.
  const std::size_t body_len = rem != 0 ? len - rem : (len >= 4 ? len - 4 : 0);
  const std::size_t groups = body_len / 4;

  char* o = out;
  std::size_t g = 0;
  constexpr std::size_t kRun = 8;  // groups per check
  for (; g + kRun <= groups; g += kRun) {
    const unsigned char* p = in + g * 4;
    std::uint32_t bits[kRun];
    std::uint32_t bad = 0;
    for (std::size_t k = 0; k < kRun; ++k) {
      bits[k] = group(p + k * 4);
      bad |= bits[k];
    }
    if (bad & kBadBit) {
      const std::size_t at = g * 4 + first_bad(p, kRun * 4);
      return std::unexpected(invalid_symbol(at, in[at]));
    }
    for (std::size_t k = 0; k < kRun; ++k) put_group(o + k * 3, bits[k]);
    o += kRun * 3;
  }
  for (; g < groups; ++g) {
    const std::uint32_t bits = group(in + g * 4);
    if (bits & kBadBit) {
      const std::size_t at = g * 4 + first_bad(in + g * 4, 4);
      return std::unexpected(invalid_symbol(at, in[at]));
    }
    put_group(o, bits);
    o += 3;
  }

  // The last group: symbols, then only padding.
  const std::size_t start = body_len;
  std::uint8_t values[4] = {0, 0, 0, 0};
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  std::uint8_t last_symbol = 0;
  for (std::size_t i = start; i < len; ++i) {
    const std::uint8_t b = in[i];
    if (b == kPad) {
      if (i - start < 2) return std::unexpected(invalid_symbol(i, b));
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0) return std::unexpected(invalid_symbol(first_pad, kPad));
    if (kValues[b] == kInvalid) return std::unexpected(invalid_symbol(i, b));
    last_symbol = b;
    values[symbols++] = kValues[b];
  }
  if (len > 0 && symbols < 2) {
    return std::unexpected(fmt::format("Invalid input length: {}", start + symbols));
  }
  if ((symbols + pads) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::uint32_t bits = (std::uint32_t{values[0]} << 18) | (std::uint32_t{values[1]} << 12) |
                             (std::uint32_t{values[2]} << 6) | std::uint32_t{values[3]};
  const std::size_t tail_bytes = symbols * 6 / 8;
  // Bits below the last whole byte must be zero: otherwise the text is not the canonical
  // encoding of what it decodes to.
  const std::uint32_t unused_mask = 0xFFFFFFu >> (tail_bytes * 8);
  if (symbols > 0 && (bits & unused_mask) != 0) {
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", last_symbol, start + symbols - 1));
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) {
    o[k] = static_cast<char>(bits >> (16 - 8 * k));
  }
  o += tail_bytes;
  return static_cast<std::size_t>(o - out);
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  std::string out;
  std::expected<std::size_t, std::string> decoded;
  out.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* buf, std::size_t) -> std::size_t {
    decoded = decode_into(reinterpret_cast<const unsigned char*>(text.data()), text.size(), buf);
    return decoded ? *decoded : 0;
  });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return out;
}

std::expected<void, std::string> decode_base64_in_place(std::string& text) {
  auto decoded =
      decode_into(reinterpret_cast<const unsigned char*>(text.data()), text.size(), text.data());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  text.resize(*decoded);
  return {};
}

}  // namespace vlm_print_server::server
