#pragma once
// Printing one image file as a one-page GDI job: the image loaded through the imaging component
// (converted to 32-bit BGRA), the printer device context, the document and its page, and the
// placement and drawing of the image on that page.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32.h"
#include "print_records/print_records.h"
#include "windows_print/devmode_config.h"
#include "windows_print/pixel_memory_gate.h"

namespace vlm_print_server::windows_print::gdi_renderer {

// An image loaded through the imaging component: a bitmap source delivering frame 0 as 32-bit
// BGRA, its size, and the COM initialisation made for the load. Giving it up releases the source
// first, then ends that initialisation. Used on the thread that loaded it.
class WicImage {
 public:
  WicImage(IWICBitmapSource* source, std::uint32_t width, std::uint32_t height,
           bool owns_com_initialisation);
  WicImage(WicImage&& other) noexcept;
  WicImage& operator=(WicImage&& other) noexcept;
  WicImage(const WicImage&) = delete;
  WicImage& operator=(const WicImage&) = delete;
  ~WicImage();

  IWICBitmapSource* source() const { return source_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // The bytes its decode holds at once, the buffer included (at least width x 4 x height).
  std::uint64_t decode_memory() const { return decode_memory_; }
  void set_decode_memory(std::uint64_t bytes) { decode_memory_ = bytes; }

 private:
  void release();

  IWICBitmapSource* source_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint64_t decode_memory_ = 0;
  // False when the thread was already in a single-threaded apartment: that one is used as found.
  bool owns_com_initialisation_ = false;
};

// The most pixels a frame may have. A whole page at 600 dpi passes (A4, 4961 x 7016, is 34.8
// million; US Legal, 5100 x 8400, 42.8 million); its buffer takes at most 200 MB. A larger frame
// is refused from its size alone, before a pixel is decoded: a file of a few bytes can claim
// 30000 x 30000 pixels, which would take 3.6 GB.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 50'000'000;

// Loads frame 0 of the file as 32-bit BGRA with straight alpha; a frame of more than
// MAX_IMAGE_PIXELS pixels, and a JPEG of more scans than image_header::MAX_JPEG_SCANS, are
// refused before any pixel is decoded.
std::expected<WicImage, std::string> load_image_wic(std::string_view path);

// The process's gate: two buffers of the largest image, or about a hundred badges, at once, and
// as many jobs as the print pool has threads.
inline constexpr std::uint64_t MAX_PIXEL_BYTES_AT_ONCE = 2 * 4 * MAX_IMAGE_PIXELS;
PixelMemoryGate& pixel_memory_gate();

// The bytes a job on this image asks of the gate before it runs: its BGRA buffer, from the
// image's header (no pixel is decoded).
std::expected<std::uint64_t, std::string> image_gate_bytes(std::string_view path);

// width x 4 x height bytes, top-down rows, BGRA; zero-filled when made. Holds its share of a
// gate, given back after the bytes are freed.
class PixelBuffer {
 public:
  static std::optional<PixelBuffer> allocate(std::size_t size);
  void hold(PixelMemoryGate::Pass pass) { pass_ = std::move(pass); }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  PixelBuffer(std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

  PixelMemoryGate::Pass pass_;  // declared first: given back after the bytes are freed
  std::unique_ptr<std::uint8_t, Free> bytes_;
  std::size_t size_ = 0;
};

// The image's pixels, in the room of the job's pass (taken at the gate before the job ran; it
// must cover the buffer). Fails, with a message, for 4 GiB or more and when memory runs out.
std::expected<PixelBuffer, std::string> copy_bgra_pixels(const WicImage& image,
                                                         const PixelMemoryGate::Pass& pass);
// The same for a caller outside the print pool (tools, tests): it waits on this thread until the
// process's gate (or the given one) lets the buffer in, and the buffer holds that pass.
std::expected<PixelBuffer, std::string> copy_bgra_pixels(const WicImage& image);
std::expected<PixelBuffer, std::string> copy_bgra_pixels(const WicImage& image,
                                                         PixelMemoryGate& gate);

// A failed COM or imaging call as text: the thread's error object's description, else the
// system's message for the code, then " (0x%08X)"; the code alone when there is no message.
std::string windows_error_text(HRESULT code);
// The same, from the system's message only (for calls that succeeded without giving an object).
std::string system_error_text(HRESULT code);

// Float to int32: NaN gives 0, out-of-range values saturate, everything else truncates.
std::int32_t saturating_to_int(float value);

// Composites every pixel onto white in place (straight alpha); alpha becomes 255.
void flatten_onto_white(std::uint8_t* bgra, std::size_t pixel_count);

struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Placement&) const = default;
};

// Where an image of iw x ih pixels goes on a page of pw x ph device pixels.
Placement place_image(print_records::ScaleMode mode, std::int32_t pw, std::int32_t ph,
                      std::uint32_t iw, std::uint32_t ih);

// Draws the image on the current page of the job on hdc, its pixels in the room of the pass.
std::expected<void, std::string> render_image(HDC hdc, const WicImage& image,
                                              print_records::ScaleMode mode,
                                              const devmode_config::DevmodeBuffer& devmode,
                                              const PixelMemoryGate::Pass& pass);

// Owner of a printer device context made by CreateDCW.
class PrinterDC {
 public:
  static std::expected<PrinterDC, std::string> create(std::string_view printer_name,
                                                      const devmode_config::DevmodeBuffer& devmode);
  PrinterDC(PrinterDC&& other) noexcept;
  PrinterDC& operator=(PrinterDC&& other) noexcept;
  PrinterDC(const PrinterDC&) = delete;
  PrinterDC& operator=(const PrinterDC&) = delete;
  ~PrinterDC();

  HDC get() const { return hdc_; }

 private:
  explicit PrinterDC(HDC hdc) : hdc_(hdc) {}
  HDC hdc_ = nullptr;
};

// Owner of a started document: aborts it, with a warning, unless marked finished.
class PrintJobGuard {
 public:
  explicit PrintJobGuard(HDC hdc) : hdc_(hdc) {}
  PrintJobGuard(const PrintJobGuard&) = delete;
  PrintJobGuard& operator=(const PrintJobGuard&) = delete;
  ~PrintJobGuard();

  void mark_finished() { finished_ = true; }

 private:
  HDC hdc_;
  bool finished_ = false;
};

// StartDocW with the document "Print Job".
std::expected<void, std::string> start_document(HDC hdc);

// DeleteDC; a failure is only logged.
void release_printer_dc(HDC hdc);

// Prints the image file as one page on the named printer, with the job's pass from the gate.
std::expected<void, std::string> print_image_file(
    std::string_view printer_name, std::string_view file_path,
    const std::optional<print_records::PrintSettings>& settings, const PixelMemoryGate::Pass& pass);
// The same outside the print pool (tools, tests): waits on this thread for the process's gate.
std::expected<void, std::string> print_image_file(
    std::string_view printer_name, std::string_view file_path,
    const std::optional<print_records::PrintSettings>& settings);

}  // namespace vlm_print_server::windows_print::gdi_renderer
