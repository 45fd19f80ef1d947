// One badge job on the virtual label printer (62 x 100 mm at 300 dpi, a 732 x 1181 PNG with
// transparency), split into its parts: load (decode and convert), copy, flatten, draw
// (StretchDIBits into the page) and page output (the PNG and its record, which the virtual
// spooler writes after EndDoc has returned); and the whole job through print_image_file, as its
// caller waits for it and with its page written.
// VLM_BADGE=<png> measures with that image instead of the generated one.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/stand_in/virtual_printers.h"
#include "platform/win32.h"
#include "support/images.h"
#include "support/scratch_folder.h"
#include "windows_print/gdi_renderer.h"

namespace {

namespace gdi = vlm_print_server::windows_print::gdi_renderer;
using vlm_print_server::print_records::PrintSettings;
using vlm_print_server::print_records::ScaleMode;

struct Setup {
  vlm_test::ScratchFolder dir;
  std::string badge;
  Setup() {
    vlm_stand_in::Description d = vlm_stand_in::builtin_description();
    d.output_dir = dir.path() / "out";
    vlm_stand_in::install(std::move(d));
    badge = (dir.path() / "badge.png").string();
    if (const char* given = std::getenv("VLM_BADGE"); given != nullptr && given[0] != 0) {
      std::filesystem::copy_file(given, badge);
      return;
    }
    // Something like a badge: a photo-like gradient, a white card with rounded transparency.
    vlm_test::write_image(badge, "png", 732, 1181, [](int x, int y) {
      const bool corner = std::hypot(std::max(0, 40 - x), std::max(0, 40 - y)) > 40;
      return vlm_test::Rgba{static_cast<std::uint8_t>(x * 255 / 732),
                            static_cast<std::uint8_t>(y * 255 / 1181),
                            static_cast<std::uint8_t>((x ^ y) & 0xFF),
                            static_cast<std::uint8_t>(corner ? 0 : (y < 200 ? 255 : 200))};
    });
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

const char* kPrinter = "Label Printer QL-62";

void BM_Load(benchmark::State& state) {
  for (auto _ : state) {
    auto image = gdi::load_image_wic(setup().badge);
    benchmark::DoNotOptimize(image->width());
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_CopyPixels(benchmark::State& state) {
  auto image = gdi::load_image_wic(setup().badge);
  for (auto _ : state) {
    auto pixels = gdi::copy_bgra_pixels(*image);
    benchmark::DoNotOptimize(pixels->data());
  }
}
BENCHMARK(BM_CopyPixels)->Unit(benchmark::kMillisecond);

void BM_Flatten(benchmark::State& state) {
  auto image = gdi::load_image_wic(setup().badge);
  auto original = gdi::copy_bgra_pixels(*image);
  std::vector<std::uint8_t> pixels(original->data(), original->data() + original->size());
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(original->data(), original->data() + original->size(), pixels.begin());
    state.ResumeTiming();
    gdi::flatten_onto_white(pixels.data(), pixels.size() / 4);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Flatten)->Unit(benchmark::kMillisecond);

// A started page on the label printer, ready to draw.
struct Page {
  HDC hdc;
  explicit Page(bool start_page = true) {
    const auto name = vlm_print_server::platform::to_wide(kPrinter);
    hdc = CreateDCW(nullptr, name.c_str(), nullptr, nullptr);
    static const auto doc = vlm_print_server::platform::to_wide("Print Job");
    DOCINFOW info{static_cast<int>(sizeof(DOCINFOW)), doc.c_str(), nullptr, nullptr, 0};
    StartDocW(hdc, &info);
    if (start_page) StartPage(hdc);
  }
  ~Page() {
    AbortDoc(hdc);
    DeleteDC(hdc);
  }
};

void BM_Draw(benchmark::State& state) {
  auto image = gdi::load_image_wic(setup().badge);
  auto pixels = gdi::copy_bgra_pixels(*image);
  gdi::flatten_onto_white(pixels->data(), pixels->size() / 4);
  Page page;
  const int pw = GetDeviceCaps(page.hdc, HORZRES), ph = GetDeviceCaps(page.hdc, VERTRES);
  const auto p = gdi::place_image(ScaleMode::Fit, pw, ph, image->width(), image->height());
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER),
                    static_cast<LONG>(image->width()),
                    -static_cast<LONG>(image->height()),
                    1,
                    32,
                    BI_RGB,
                    0,
                    0,
                    0,
                    0,
                    0};
  for (auto _ : state) {
    const int lines = StretchDIBits(
        page.hdc, p.x, p.y, p.width, p.height, 0, 0, static_cast<int>(image->width()),
        static_cast<int>(image->height()), pixels->data(), &info, DIB_RGB_COLORS, SRCCOPY);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_Draw)->Unit(benchmark::kMillisecond);

void BM_PageOutput(benchmark::State& state) {
  auto image = gdi::load_image_wic(setup().badge);
  auto pixels = gdi::copy_bgra_pixels(*image);
  gdi::flatten_onto_white(pixels->data(), pixels->size() / 4);
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER),
                    static_cast<LONG>(image->width()),
                    -static_cast<LONG>(image->height()),
                    1,
                    32,
                    BI_RGB,
                    0,
                    0,
                    0,
                    0,
                    0};
  for (auto _ : state) {
    state.PauseTiming();
    Page page;
    StretchDIBits(page.hdc, 0, 0, GetDeviceCaps(page.hdc, HORZRES),
                  GetDeviceCaps(page.hdc, VERTRES), 0, 0, static_cast<int>(image->width()),
                  static_cast<int>(image->height()), pixels->data(), &info, DIB_RGB_COLORS,
                  SRCCOPY);
    EndPage(page.hdc);
    state.ResumeTiming();
    benchmark::DoNotOptimize(EndDoc(page.hdc));
    vlm_stand_in::flush_page_output();
  }
}
BENCHMARK(BM_PageOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeJob(benchmark::State& state) {
  const PrintSettings settings{"portrait", "high", ScaleMode::Fit, "62x100mm", 259};
  for (auto _ : state) {
    auto result = gdi::print_image_file(kPrinter, setup().badge, settings);
    if (!result) state.SkipWithError(result.error().c_str());
  }
}
BENCHMARK(BM_WholeJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);

void BM_WholeJobWithPageWritten(benchmark::State& state) {
  const PrintSettings settings{"portrait", "high", ScaleMode::Fit, "62x100mm", 259};
  for (auto _ : state) {
    auto result = gdi::print_image_file(kPrinter, setup().badge, settings);
    if (!result) state.SkipWithError(result.error().c_str());
    vlm_stand_in::flush_page_output();
  }
}
BENCHMARK(BM_WholeJobWithPageWritten)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
