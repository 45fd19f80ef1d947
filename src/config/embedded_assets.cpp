// Serving a file: its Brotli stream decompressed whole into a new buffer of the file's size
// (libbrotlidec).

#include "config/embedded_assets.h"

#include <brotli/decode.h>

namespace vlm_print_server::config {

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view path) const {
  const EmbeddedAsset* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  // One byte more than the file: a stream that decodes to more than its file fails here too.
  std::vector<std::uint8_t> out(entry->size + 1);
  std::size_t decoded = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(entry->data.size(), entry->data.data(), &decoded, out.data());
  // The streams were made by the build, so a failure means a damaged program: answer as for a
  // missing file rather than with part of one.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->size) return std::nullopt;
  out.resize(decoded);
  return out;
}

}  // namespace vlm_print_server::config
