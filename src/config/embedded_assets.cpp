// Serving a file: its Brotli stream decompressed whole into a new buffer (libbrotlidec).

#include "config/embedded_assets.h"

#include <brotli/decode.h>

#include <memory>
#include <new>

namespace vlm_print_server::config {

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view path) const {
  const EmbeddedAsset* entry = find(path);
  if (entry == nullptr) return std::nullopt;

  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) throw std::bad_alloc();

  std::vector<std::uint8_t> out;
  // Text files shrink to about a quarter; fonts already compressed hardly at all.
  out.resize(entry->data.size() * 4 + 256);
  std::size_t in_left = entry->data.size();
  const std::uint8_t* in = entry->data.data();
  std::size_t written = 0;
  while (true) {
    std::size_t out_left = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &in_left, &in, &out_left, &next_out, nullptr);
    written = static_cast<std::size_t>(next_out - out.data());
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    // The streams were made by the build, so this cannot happen unless the program is damaged:
    // answer as for a missing file rather than with part of one.
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

}  // namespace vlm_print_server::config
