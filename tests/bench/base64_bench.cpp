// Speed of the strict base64 decoder on a badge-sized text and on the largest accepted image.
// Prints the throughput in bytes of base64 text per second.

#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "server/base64.h"

namespace {

std::string encode(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

void BM_DecodeBase64(benchmark::State& state) {
  const std::string text = encode(random_bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto decoded = vlm_print_server::server::decode_base64(text);
    if (!decoded) state.SkipWithError(decoded.error().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

// What a job does: decode over the request's own text, which it owns. The copy of the text that
// each round needs is made outside the timing.
void BM_DecodeBase64InPlace(benchmark::State& state) {
  const std::string text = encode(random_bytes(static_cast<std::size_t>(state.range(0))));
  std::string work;
  for (auto _ : state) {
    state.PauseTiming();
    work.assign(text);
    state.ResumeTiming();
    auto decoded = vlm_print_server::server::decode_base64_in_place(work);
    if (!decoded) state.SkipWithError(decoded.error().c_str());
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

}  // namespace

// A 119 KB badge PNG, and the 50 MiB limit. The copying form includes the allocation (and first
// touch) of the output buffer.
BENCHMARK(BM_DecodeBase64)->Arg(119 * 1024)->Arg(52'428'798)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeBase64InPlace)->Arg(119 * 1024)->Arg(52'428'798)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
