#pragma once
// The front end's files, embedded in the program when it is built: each one a Brotli stream,
// found by its exact path ("/index.html", "/assets/...") through a hash table that the build made
// too. The table is constant: a file is decompressed into a new buffer each time it is served.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vlm_print_server::config {

struct EmbeddedAsset {
  std::string_view path{};
  // The file's bytes as one Brotli stream.
  std::span<const std::uint8_t> data{};
  // The file's size, which the served bytes must have.
  std::size_t size = 0;
};

// FNV-1a, 64 bits, of the path's bytes: the hash the build placed the entries by.
constexpr std::uint64_t asset_path_hash(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : path) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

class EmbeddedAssets {
 public:
  constexpr EmbeddedAssets() = default;
  // `slots` has a power-of-two size; each holds 0 (empty) or an entry's index + 1, placed at the
  // entry's hash (masked) or the first empty slot after it.
  constexpr EmbeddedAssets(std::span<const EmbeddedAsset> entries,
                           std::span<const std::uint16_t> slots)
      : entries_(entries), slots_(slots) {}

  // The entry whose path is exactly `path` (whole text, case-sensitive), or null.
  constexpr const EmbeddedAsset* find(std::string_view path) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = asset_path_hash(path) & mask, probes = 0; probes < slots_.size();
         i = (i + 1) & mask, ++probes) {
      const std::uint16_t slot = slots_[i];
      if (slot == 0) return nullptr;
      const EmbeddedAsset& entry = entries_[slot - 1];
      if (entry.path == path) return &entry;
    }
    return nullptr;
  }

  // The file's bytes, decompressed, or nothing when no entry has this path.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

  std::span<const EmbeddedAsset> entries() const { return entries_; }

 private:
  std::span<const EmbeddedAsset> entries_{};
  std::span<const std::uint16_t> slots_{};
};

// The front end of this build (the folder named by the build's VLM_FRONTEND_DIST).
extern const EmbeddedAssets EMBEDDED_ASSETS;

}  // namespace vlm_print_server::config
