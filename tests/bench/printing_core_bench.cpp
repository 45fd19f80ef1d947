// Figures for the printer-facing calls on the stand-in spooler: the printer list, the lookup by
// name, the paper-size list and the DEVMODE steps of one job. Logging has no output here, so the
// figures are the work of the calls themselves.
#include <benchmark/benchmark.h>

#include "print/media_sizes.h"
#include "print/printer_list.h"
#include "printers/enumeration.h"
#include "support/virtual_printers.h"
#include "windows_print/devmode_config.h"

namespace {

// Installs count printers: odd indexes become office printers named "Office i", even ones label
// printers named "Label QL i". With 50, index 49 is the last and an office printer, which
// BM_FindPrinterLast relies on.
void install_many(int count) {
  std::vector<vlm_stand_in::VirtualPrinter> printers;
  for (int i = 0; i < count; ++i)
    printers.push_back(i % 2 ? vlm_test::office_printer("Office " + std::to_string(i))
                             : vlm_test::label_printer("Label QL " + std::to_string(i)));
  vlm_test::install_printers(std::move(printers));
}

void BM_ListPrintersJson(benchmark::State& state) {
  install_many(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vlm_print_server::print::list_printers_json());
}
// Each Arg becomes state.range(0), the printer count: a short list and a long one.
BENCHMARK(BM_ListPrintersJson)->Arg(2)->Arg(50);

void BM_ReadPrinterInfoList(benchmark::State& state) {
  install_many(static_cast<int>(state.range(0)));
  // The JSON is built once before the loop, so only reading it is timed.
  const auto text = vlm_print_server::print::list_printers_json();
  for (auto _ : state)
    benchmark::DoNotOptimize(vlm_print_server::print::read_printer_info_list(text));
  // Bytes per iteration times iterations lets the library report a throughput in bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPrinterInfoList)->Arg(2)->Arg(50);

// Looks up "Office 49", the last of the 50 printers installed.
void BM_FindPrinterLast(benchmark::State& state) {
  install_many(50);
  for (auto _ : state)
    benchmark::DoNotOptimize(vlm_print_server::printers::find_printer("Office 49"));
}
BENCHMARK(BM_FindPrinterLast);

void BM_GetPrinterMediaSizes(benchmark::State& state) {
  vlm_test::install_printers({vlm_test::label_printer()});
  for (auto _ : state)
    benchmark::DoNotOptimize(
        vlm_print_server::print::windows::get_printer_media_sizes("Label QL-62"));
}
BENCHMARK(BM_GetPrinterMediaSizes);

void BM_DevmodeForOneJob(benchmark::State& state) {
  using namespace vlm_print_server::windows_print::devmode_config;
  vlm_test::install_printers({vlm_test::label_printer()});
  // Built once outside the loop, so each iteration times only the three DEVMODE calls.
  const vlm_print_server::print_records::PrintSettings settings{
      "landscape", "high", vlm_print_server::print_records::ScaleMode::Fit, "62x29mm",
      std::int16_t{260}};
  // One job's steps, in order: a fresh default buffer, the settings applied to it (the buffer is
  // moved in), then validation of the result against the printer.
  for (auto _ : state) {
    auto buffer = get_default_devmode("Label QL-62");
    auto applied = apply_print_settings(std::move(*buffer), settings);
    benchmark::DoNotOptimize(validate_devmode("Label QL-62", applied));
  }
}
BENCHMARK(BM_DevmodeForOneJob);

}  // namespace

BENCHMARK_MAIN();
