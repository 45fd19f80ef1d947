// The strict base64 decoder. Every input is read twice: as a text to decode, and as bytes whose
// encoding must decode back to them.
//  - A text that decodes is the canonical encoding of what it decodes to.
//  - Decoding into a second buffer and in place agree, in the bytes and in the error.
//  - Each error names what the text holds: the first offending byte in reading order, the length,
//    or the last symbol whose unused bits are set.

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server/base64.h"

namespace {

using vlm_print_server::server::decode_base64;
using vlm_print_server::server::decode_base64_in_place;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_symbol(unsigned char c) {
  return kAlphabet.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The text without its trailing run of "=".
std::size_t unpadded_length(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && text[n - 1] == '=') --n;
  return n;
}

bool all_symbols(std::string_view text) {
  for (const char c : text)
    if (!is_symbol(static_cast<unsigned char>(c))) return false;
  return true;
}

void check_error(std::string_view text, const std::string& error) {
  static const std::regex symbol(R"(Invalid symbol (\d+), offset (\d+)\.)");
  static const std::regex last(R"(Invalid last symbol (\d+), offset (\d+)\.)");
  static const std::regex length(R"(Invalid input length: (\d+))");
  std::smatch m;
  if (std::regex_match(error, m, symbol)) {
    const auto byte = std::stoul(m[1]);
    const auto offset = std::stoul(m[2]);
    FUZZ_CHECK_MSG(offset < text.size(), error);
    FUZZ_CHECK_MSG(static_cast<unsigned char>(text[offset]) == byte, error);
    FUZZ_CHECK_MSG(!is_symbol(static_cast<unsigned char>(byte)), error);
    // A lone trailing byte that is not base64 at all is named first; otherwise every byte before
    // the named one is a symbol.
    const bool lone_last = text.size() % 4 == 1 && offset == text.size() - 1 && byte != '=';
    FUZZ_CHECK_MSG(lone_last || all_symbols(text.substr(0, offset)), error);
  } else if (std::regex_match(error, m, last)) {
    const auto byte = std::stoul(m[1]);
    const auto offset = std::stoul(m[2]);
    FUZZ_CHECK_MSG(offset + 1 == unpadded_length(text), error);
    FUZZ_CHECK_MSG(static_cast<unsigned char>(text[offset]) == byte, error);
    FUZZ_CHECK_MSG(all_symbols(text.substr(0, offset + 1)), error);
    // With its unused bits cleared the symbol is accepted.
    const std::size_t symbols_in_group = (offset % 4) + 1;
    const unsigned keep_mask = symbols_in_group == 2 ? 0x30 : 0x3C;
    std::string mended(text);
    mended[offset] = kAlphabet[kAlphabet.find(mended[offset]) & keep_mask];
    FUZZ_CHECK_MSG(decode_base64(mended).has_value(), error);
  } else if (std::regex_match(error, m, length)) {
    FUZZ_CHECK_MSG(std::stoul(m[1]) == text.size() && text.size() % 4 == 1, error);
    FUZZ_CHECK_MSG(all_symbols(text), error);
  } else {
    FUZZ_CHECK_MSG(error == "Invalid padding", error);
    // Symbols, then nothing but padding, in a wrong amount.
    FUZZ_CHECK_MSG(all_symbols(text.substr(0, unpadded_length(text))), error);
    FUZZ_CHECK_MSG(text.size() % 4 != 0 || text.size() - unpadded_length(text) > 2, error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto decoded = decode_base64(input);
  std::string in_place(input);
  const auto in_place_result = decode_base64_in_place(in_place);
  FUZZ_CHECK(decoded.has_value() == in_place_result.has_value());
  if (decoded) {
    FUZZ_CHECK(*decoded == in_place);
    FUZZ_CHECK(encode(*decoded) == input);
  } else {
    FUZZ_CHECK(decoded.error() == in_place_result.error());
    check_error(input, decoded.error());
  }
  // A text of whole groups of symbols always decodes.
  if (size % 4 == 0 && all_symbols(input)) FUZZ_CHECK(decoded.has_value());

  const std::string encoded = encode(input);
  const auto round_trip = decode_base64(encoded);
  FUZZ_CHECK_MSG(round_trip.has_value(), round_trip ? "" : round_trip.error());
  FUZZ_CHECK(*round_trip == input);
  return 0;
}
