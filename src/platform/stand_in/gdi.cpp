/*
 * Stands in for the GDI printing calls over the virtual printers of the current description.
 * CreateDCW lays a device out in pixels from the printer's paper, margins and resolution and any
 * DEVMODE, and keeps it in a mutex-guarded registry under a handle that is its own address. A job
 * runs StartDocW, then StartPage, StretchDIBits and EndPage per page, then EndDoc; document_open
 * and the current page enforce that order. Pages are white RGB pixbufs that StretchDIBits draws
 * 32-bit DIBs onto. EndDoc hands a copy of the context to background writers, which save PNG pages
 * and a JSON record and then return the pages to a small pool for reuse.
 */
#include "platform/stand_in/gdi.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/stand_in/com.h"
#include "platform/stand_in/virtual_printers.h"
#include "platform/wide_text.h"

namespace {

using vlm_print_server::platform::from_wide;

// Drops the reference that gdk_pixbuf_new hands over, so the last shared_ptr owner frees the
// pixels.
struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
// Shared, so that EndDoc can hand the finished pages to the output writers with a copy of the
// context they were drawn on.
using Pixbuf = std::shared_ptr<GdkPixbuf>;

// The DEVMODE fields the device was made with, as they came.
struct DevmodeFields {
  // Kept as given, even where lay_out ignores them, so the job record shows what the caller asked
  // for.
  DWORD fields = 0;
  short orientation = 0;
  short paper_size = 0;
  short paper_width = 0;
  short paper_length = 0;
  short print_quality = 0;
  short y_resolution = 0;
};

// One per HDC. Fields up to stretch_mode are fixed by CreateDCW and lay_out; the fields after them
// belong to the current job and are reset by StartDocW and close_document.
struct DeviceContext {
  std::string printer;
  // A copy of the printer's injected results; std::less<> lets injected() look a string_view up
  // without building a string.
  std::map<std::string, std::int64_t, std::less<>> results;
  std::filesystem::path output_dir;
  bool page_output = true;
  std::optional<DevmodeFields> devmode;
  std::string paper_name;
  bool landscape = false;
  // Resolution after the landscape swap, so dpi_x always goes with the page's width.
  int dpi_x = 0, dpi_y = 0;
  int physical_width = 0, physical_height = 0;
  // Left and top margins in pixels, which are where StretchDIBits' printable area starts on the
  // page.
  int offset_x = 0, offset_y = 0;
  int printable_width = 0, printable_height = 0;
  // Only stored and written to the record; StretchDIBits always samples the nearest pixel,
  // whatever the mode.
  int stretch_mode = BLACKONWHITE;

  // True from StartDocW until EndDoc, AbortDoc or DeleteDC; open_document_count moves with it.
  bool document_open = false;
  int job_id = 0;
  std::string document_name;
  std::optional<std::filesystem::path> output_file;
  std::vector<Pixbuf> pages;
  Pixbuf page;  // the page being drawn, between StartPage and EndPage

  // The injected value for key, if any; each call that has one returns it in place of its real
  // result, before any check of arguments or state.
  std::optional<std::int64_t> injected(std::string_view key) const {
    const auto it = results.find(key);
    if (it == results.end()) return std::nullopt;
    return it->second;
  }
};

// One mutex guards the contexts, the finished jobs and the spare pages.
struct Registry {
  std::mutex mutex;
  std::unordered_map<HDC, std::unique_ptr<DeviceContext>> contexts;
  std::vector<vlm_stand_in::PrintedJob> printed;
  // Written pages kept for the next jobs: fresh memory for every page costs more than the drawing.
  std::vector<Pixbuf> spare_pages;
};

// Built on first use; OutputQueue's constructor calls this, so the registry is destroyed after the
// queue.
Registry& registry() {
  static Registry instance;
  return instance;
}

// Process-wide: job ids count from 1 over every context, and file numbers make each stem
// reserve_stem tries different.
std::atomic<long> open_document_count{0};
std::atomic<int> next_job_id{1};
std::atomic<unsigned long> next_file_number{1};

// The pointer is used after the lock is released, so it is valid only while no DeleteDC of the
// same handle runs alongside.
DeviceContext* find(HDC hdc) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.contexts.find(hdc);
  if (it == reg.contexts.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second.get();
}

// The pool keeps at most four pages and 32 MiB. An A4 page at 600 dpi, 4961 x 7016 pixels of 3
// bytes, is about 104 MB and is never kept.
constexpr std::size_t kSparePages = 4;
constexpr std::size_t kSpareBytes = 32u
                                    << 20;  // a few label pages; an A4 page at 600 dpi is not kept

// Rowstride times height counts the last row's padding too; close enough for the pool's budget.
std::size_t page_bytes(GdkPixbuf* page) {
  return static_cast<std::size_t>(gdk_pixbuf_get_rowstride(page)) *
         static_cast<std::size_t>(gdk_pixbuf_get_height(page));
}

// A use count of 1 means no job snapshot or other holder still shares the pixels, so they can be
// overwritten later. A page that is refused is freed when this parameter goes out of scope.
void recycle(Pixbuf page) {
  if (!page || page.use_count() != 1) return;
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::size_t kept = page_bytes(page.get());
  for (const auto& spare : reg.spare_pages) kept += page_bytes(spare.get());
  if (reg.spare_pages.size() < kSparePages && kept <= kSpareBytes)
    reg.spare_pages.push_back(std::move(page));
}

// A white page of w x h pixels, reusing a spare one of that size when there is one.
Pixbuf white_page(int w, int h) {
  // The first spare of exactly w x h is taken; any other size means a new 8-bit RGB pixbuf without
  // alpha. Null only when gdk_pixbuf_new fails.
  Pixbuf page;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (auto it = reg.spare_pages.begin(); it != reg.spare_pages.end(); ++it) {
      if (gdk_pixbuf_get_width(it->get()) == w && gdk_pixbuf_get_height(it->get()) == h) {
        page = std::move(*it);
        reg.spare_pages.erase(it);
        break;
      }
    }
  }
  if (!page) {
    GdkPixbuf* made = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    if (made == nullptr) return nullptr;
    page = Pixbuf(made, PixbufDeleter{});
  }
  // White: every byte 0xFF (gdk_pixbuf_fill goes pixel by pixel).
  std::memset(gdk_pixbuf_get_pixels(page.get()), 0xFF,
              static_cast<std::size_t>(gdk_pixbuf_get_rowstride(page.get())) *
                      static_cast<std::size_t>(h - 1) +
                  static_cast<std::size_t>(w) * 3);
  return page;
}

// 254 tenths of a millimetre make an inch, and adding 127 rounds to nearest: 2100 at 300 dpi gives
// (630000 + 127) / 254 = 2480.
int to_pixels(std::int64_t tenths_mm, int dpi) {
  return static_cast<int>((tenths_mm * dpi + 127) / 254);
}

// Folds only ASCII A to Z, so "winspool" matches "WINSPOOL".
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Lays the device out from the printer and the DEVMODE it is made with.
void lay_out(DeviceContext& dc, const vlm_stand_in::VirtualPrinter& printer,
             const DEVMODEW* devmode) {
  // Starts from the printer's defaults; each DEVMODE value replaces one only when it is usable.
  std::int64_t width = 0, length = 0;
  short orientation = printer.default_orientation;
  int dpi_x = printer.dpi_x, dpi_y = printer.dpi_y;
  std::uint16_t paper_id = printer.default_paper;

  if (devmode != nullptr) {
    DevmodeFields f;
    f.fields = devmode->dmFields;
    f.orientation = devmode->dmOrientation;
    f.paper_size = devmode->dmPaperSize;
    f.paper_width = devmode->dmPaperWidth;
    f.paper_length = devmode->dmPaperLength;
    f.print_quality = devmode->dmPrintQuality;
    // dmYResolution is read only when dmSize reaches dmTTOption, the field after it, so a short
    // DEVMODE gives 0.
    f.y_resolution =
        devmode->dmSize >= offsetof(DEVMODEW, dmTTOption) ? devmode->dmYResolution : short{0};
    dc.devmode = f;
    // Any other orientation value keeps the printer's default.
    if (f.orientation == DMORIENT_PORTRAIT || f.orientation == DMORIENT_LANDSCAPE)
      orientation = f.orientation;
    // A user size with both sides positive is used as it stands. Any other paper id is taken only
    // when the printer lists it, so 0 or an unknown id keeps the default paper.
    if (f.paper_size == DMPAPER_USER && f.paper_width > 0 && f.paper_length > 0) {
      width = f.paper_width;
      length = f.paper_length;
      dc.paper_name = "user";
    } else if (f.paper_size != 0 && printer.find_paper(static_cast<std::uint16_t>(f.paper_size))) {
      paper_id = static_cast<std::uint16_t>(f.paper_size);
    }
    // Print quality sets both resolutions only when its field bit is set and it is positive; a
    // usable y resolution then overrides dpi_y.
    if ((f.fields & DM_PRINTQUALITY) != 0 && f.print_quality > 0) {
      dpi_x = f.print_quality;
      dpi_y = (f.fields & DM_YRESOLUTION) != 0 && f.y_resolution > 0 ? f.y_resolution : dpi_x;
    }
  }
  // Takes a paper only when both sides are positive; its name is the paper's wide name, else its
  // id in decimal.
  auto use = [&](const vlm_stand_in::VirtualPaper* paper) {
    if (paper == nullptr || paper->width <= 0 || paper->length <= 0) return false;
    width = paper->width;
    length = paper->length;
    dc.paper_name =
        paper->name ? from_wide(std::u16string_view(*paper->name)) : std::to_string(paper->id);
    return true;
  };
  // A paper without a usable size falls back, as a driver corrects it: the first paper that has
  // one, else A4.
  if (width == 0 && !use(printer.find_paper(paper_id))) {
    for (const auto& paper : printer.papers)
      if (use(&paper)) break;
    if (width == 0) width = 2100, length = 2970, dc.paper_name = "A4";
  }

  // In landscape, width and length swap, and so do the two resolutions; the margins are rebuilt
  // from the printer's own in the order top, right, bottom, left.
  auto margins = printer.margins;
  dc.landscape = orientation == DMORIENT_LANDSCAPE;
  if (dc.landscape) {
    std::swap(width, length);
    std::swap(dpi_x, dpi_y);
    margins = {printer.margins.top, printer.margins.right, printer.margins.bottom,
               printer.margins.left};
  }
  dc.dpi_x = dpi_x;
  dc.dpi_y = dpi_y;
  dc.physical_width = to_pixels(width, dpi_x);
  dc.physical_height = to_pixels(length, dpi_y);
  // Offsets are clamped to the page and printable sizes floored at 0, so a margin wider than the
  // paper gives an empty printable area rather than negative numbers.
  dc.offset_x = std::min(to_pixels(margins.left, dpi_x), dc.physical_width);
  dc.offset_y = std::min(to_pixels(margins.top, dpi_y), dc.physical_height);
  dc.printable_width =
      std::max(0, dc.physical_width - dc.offset_x - to_pixels(margins.right, dpi_x));
  dc.printable_height =
      std::max(0, dc.physical_height - dc.offset_y - to_pixels(margins.bottom, dpi_y));
}

std::string folder_name(std::string_view printer) {
  std::string out;
  for (const char c : printer) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || std::strchr("/\\:*?\"<>|", c) != nullptr ? '_' : c);
  }
  if (out.empty() || out == "." || out == "..") out = "_";
  return out;
}

// Creates "<dir>/<stamp>-<pid>-<n>.json" exclusively; the pages take the same stem.
std::optional<std::filesystem::path> reserve_stem(const std::filesystem::path& dir) {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d-%06lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros % 1000000));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto stem = dir / (std::string(stamp) + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(next_file_number++));
    const auto record = std::filesystem::path(stem.string() + ".json");
    const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return stem;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Kept apart from any C++ object with a destructor: libpng reports errors by longjmp.
bool write_png_rows(FILE* file, const guchar* pixels, int width, int height, int stride) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  // Page output competes with the jobs for the processors: the fastest deflate, after the Sub
  // filter, which turns a badge's gradients and flat areas into runs (on a badge page half the
  // time and a sixth of the bytes of unfiltered rows).
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, Z_RLE);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Each row starts at y times the stride; only its first width*3 bytes are read, so padding never
  // reaches the file.
  for (int y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(pixels + static_cast<std::ptrdiff_t>(y) * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// fclose runs even after a failed write, and both must succeed for true.
bool save_png(GdkPixbuf* page, const std::filesystem::path& path) {
  FILE* file = std::fopen(path.c_str(), "wbe");  // "e": close-on-exec
  if (file == nullptr) return false;
  const bool written =
      write_png_rows(file, gdk_pixbuf_read_pixels(page), gdk_pixbuf_get_width(page),
                     gdk_pixbuf_get_height(page), gdk_pixbuf_get_rowstride(page));
  return std::fclose(file) == 0 && written;
}

// Writes the finished job; false when anything could not be written.
bool write_job(const DeviceContext& dc) {
  std::error_code ec;
  std::filesystem::path stem;
  std::filesystem::path record;
  std::vector<std::filesystem::path> pages;
  if (dc.output_file) {
    stem = *dc.output_file;
    const auto parent = stem.parent_path();
    // Errors of create_directories land in ec and are not checked here; a directory that cannot be
    // made shows up as fopen failing.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    for (std::size_t i = 0; i < dc.pages.size(); ++i)
      pages.push_back(i == 0 ? stem
                             : std::filesystem::path(stem.string() + "-p" + std::to_string(i + 1)));
    record = stem.string() + ".json";
  } else {
    const auto dir = dc.output_dir / folder_name(dc.printer);
    std::filesystem::create_directories(dir, ec);
    const auto reserved = reserve_stem(dir);
    if (!reserved) return false;
    stem = *reserved;
    for (std::size_t i = 0; i < dc.pages.size(); ++i)
      pages.push_back(stem.string() + (i == 0 ? "" : "-p" + std::to_string(i + 1)) + ".png");
    record = stem.string() + ".json";
  }

  for (std::size_t i = 0; i < dc.pages.size(); ++i)
    if (!save_png(dc.pages[i].get(), pages[i])) return false;

  nlohmann::ordered_json json;
  json["printer"] = dc.printer;
  json["document"] = dc.document_name;
  json["job_id"] = dc.job_id;
  if (dc.devmode) {
    const auto& f = *dc.devmode;
    char fields[16];
    // dmFields as eight upper-case hex digits, for example "0x00000003".
    std::snprintf(fields, sizeof fields, "0x%08X", static_cast<unsigned>(f.fields));
    json["devmode"] = {{"dmFields", fields},
                       {"dmOrientation", f.orientation},
                       {"dmPaperSize", f.paper_size},
                       {"dmPaperWidth", f.paper_width},
                       {"dmPaperLength", f.paper_length},
                       {"dmPrintQuality", f.print_quality},
                       {"dmYResolution", f.y_resolution}};
  } else {
    json["devmode"] = nullptr;
  }
  json["paper"] = dc.paper_name;
  json["orientation"] = dc.landscape ? "landscape" : "portrait";
  json["page"] = {{"physical_width", dc.physical_width},
                  {"physical_height", dc.physical_height},
                  {"offset_x", dc.offset_x},
                  {"offset_y", dc.offset_y},
                  {"printable_width", dc.printable_width},
                  {"printable_height", dc.printable_height},
                  {"dpi_x", dc.dpi_x},
                  {"dpi_y", dc.dpi_y}};
  json["stretch_mode"] = dc.stretch_mode;
  auto files = nlohmann::ordered_json::array();
  // The record lists page file names without their directory, since they sit next to it.
  for (const auto& p : pages) files.push_back(p.filename().string());
  json["pages"] = files;

  const std::string text = json.dump() + '\n';
  FILE* out = std::fopen(record.c_str(), "wbe");  // "e": close-on-exec
  if (out == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fclose(out) != 0 || !written) return false;

  // Added only after the pages and the record are all written, so printed_jobs never lists a
  // half-written job.
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.printed.push_back({pages, record});
  return true;
}

// The output writers: EndDoc hands a finished job over and returns, as a spooler returns once a
// job is spooled; the pages are written in the background. printed_jobs() waits for them.
class OutputQueue {
 public:
  OutputQueue() { registry(); }  // made first, so it outlives this queue at exit
  // Writers leave only once the queue is empty, so jobs still queued at exit are written before
  // the join returns.
  ~OutputQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();  // the writers drain the queue first
  }

  // Blocks while 16 jobs wait. Each push starts one more writer until there are four, so a single
  // job never starts more than one thread.
  void push(std::shared_ptr<const DeviceContext> job) {
    std::unique_lock lock(mutex_);
    // Bounded: a burst of jobs waits here rather than holding every page in memory.
    idle_.wait(lock, [&] { return jobs_.size() < kMaxQueued; });
    jobs_.push_back(std::move(job));
    if (threads_.size() < kWriters) threads_.emplace_back([this] { run(); });
    wake_.notify_one();
  }

  // busy_ covers a job already popped but still being written, so an empty queue alone does not
  // end the wait.
  void flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return jobs_.empty() && busy_ == 0; });
  }

 private:
  static constexpr std::size_t kMaxQueued = 16;
  static constexpr std::size_t kWriters = 4;

  // The lock is held only around the queue; write_job and recycle run unlocked so the writers work
  // in parallel.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      // Wakes any push waiting for room, as well as flush.
      idle_.notify_all();
      lock.unlock();
      write_job(*job);
      // The snapshot is dropped before recycling; its pages' use counts can then fall to 1, since
      // close_document already cleared the context's own references.
      std::vector<Pixbuf> pages = job->pages;
      job.reset();
      for (auto& page : pages) recycle(std::move(page));
      lock.lock();
      --busy_;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::shared_ptr<const DeviceContext>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

// Built by the first EndDoc with page output or the first flush, after the registry, so it is
// destroyed before the registry.
OutputQueue& output_queue() {
  static OutputQueue instance;
  return instance;
}

// Does nothing when no document is open, so EndDoc, AbortDoc and DeleteDC can each call it. A page
// still held by a queued snapshot stays alive there.
void close_document(DeviceContext& dc) {
  if (!dc.document_open) return;
  dc.document_open = false;
  dc.pages.clear();
  dc.page.reset();
  --open_document_count;
}

}  // namespace

// driver may be null or "WINSPOOL" in any case. An injected CreateDCW makes no context: -1 returns
// INVALID_HANDLE_VALUE and any other value returns null.
HDC WINAPI CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR, const DEVMODEW* devmode) {
  if (driver != nullptr && !equals_ascii_nocase(from_wide(driver), "WINSPOOL")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (device == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto description = vlm_stand_in::current();
  const std::string name = from_wide(device);
  const auto* printer = description->find_printer(name);
  if (printer == nullptr) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
  }
  if (const auto it = printer->results.find("CreateDCW"); it != printer->results.end())
    return it->second == -1 ? static_cast<HDC>(INVALID_HANDLE_VALUE) : nullptr;

  auto dc = std::make_unique<DeviceContext>();
  dc->printer = name;
  dc->results = printer->results;
  dc->output_dir = description->output_dir.empty() ? vlm_stand_in::default_output_dir()
                                                   : description->output_dir;
  dc->page_output = description->page_output;
  lay_out(*dc, *printer, devmode);
  // The handle is the context's address, so it is unique while the context lives.
  HDC hdc = reinterpret_cast<HDC>(dc.get());
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.contexts.emplace(hdc, std::move(dc));
  return hdc;
}

// Traced before the lookup, so unknown handles appear in the trace too. The context leaves the
// registry under the lock and is destroyed outside it.
BOOL WINAPI DeleteDC(HDC hdc) {
  vlm_stand_in::trace_event("DeleteDC");
  std::unique_ptr<DeviceContext> dc;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    const auto it = reg.contexts.find(hdc);
    if (it == reg.contexts.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    dc = std::move(it->second);
    reg.contexts.erase(it);
  }
  close_document(*dc);  // a job still open is discarded
  // An injected result is returned only after the context is already gone.
  if (const auto result = dc->injected("DeleteDC")) return static_cast<BOOL>(*result);
  return TRUE;
}

// An unknown index returns 0 without looking at injections. HORZRES and VERTRES give the printable
// area, not the whole page.
int WINAPI GetDeviceCaps(HDC hdc, int index) {
  DeviceContext* dc = find(hdc);
  if (dc == nullptr) return 0;
  const char* key = nullptr;
  int value = 0;
  switch (index) {
    case HORZRES:
      key = "GetDeviceCaps.HORZRES", value = dc->printable_width;
      break;
    case VERTRES:
      key = "GetDeviceCaps.VERTRES", value = dc->printable_height;
      break;
    case LOGPIXELSX:
      key = "GetDeviceCaps.LOGPIXELSX", value = dc->dpi_x;
      break;
    case LOGPIXELSY:
      key = "GetDeviceCaps.LOGPIXELSY", value = dc->dpi_y;
      break;
    case PHYSICALWIDTH:
      key = "GetDeviceCaps.PHYSICALWIDTH", value = dc->physical_width;
      break;
    case PHYSICALHEIGHT:
      key = "GetDeviceCaps.PHYSICALHEIGHT", value = dc->physical_height;
      break;
    case PHYSICALOFFSETX:
      key = "GetDeviceCaps.PHYSICALOFFSETX", value = dc->offset_x;
      break;
    case PHYSICALOFFSETY:
      key = "GetDeviceCaps.PHYSICALOFFSETY", value = dc->offset_y;
      break;
    default:
      return 0;
  }
  if (const auto result = dc->injected(key)) return static_cast<int>(*result);
  return value;
}

// Job ids rise across all contexts; a second StartDocW before EndDoc fails. output_file is cleared
// first so one job's lpszOutput never carries over to the next.
int WINAPI StartDocW(HDC hdc, const DOCINFOW* info) {
  DeviceContext* dc = find(hdc);
  if (dc == nullptr) return SP_ERROR;
  if (const auto result = dc->injected("StartDocW")) return static_cast<int>(*result);
  if (info == nullptr || info->cbSize < static_cast<int>(sizeof(DOCINFOW)) || dc->document_open) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  dc->document_open = true;
  dc->job_id = next_job_id++;
  dc->document_name = from_wide(info->lpszDocName);
  dc->output_file.reset();
  if (info->lpszOutput != nullptr) dc->output_file = from_wide(info->lpszOutput);
  ++open_document_count;
  return dc->job_id;
}

// One page at a time. The page has the physical size; StretchDIBits places drawing inside it at
// the margin offsets.
int WINAPI StartPage(HDC hdc) {
  DeviceContext* dc = find(hdc);
  if (dc == nullptr) return SP_ERROR;
  if (const auto result = dc->injected("StartPage")) return static_cast<int>(*result);
  if (!dc->document_open || dc->page || dc->physical_width < 1 || dc->physical_height < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  Pixbuf page = white_page(dc->physical_width, dc->physical_height);
  if (!page) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return SP_ERROR;
  }
  dc->page = std::move(page);
  return 1;
}

// Needs no document_open check: a page exists only inside an open document. Moving it out lets the
// next StartPage begin.
int WINAPI EndPage(HDC hdc) {
  DeviceContext* dc = find(hdc);
  if (dc == nullptr) return SP_ERROR;
  if (const auto result = dc->injected("EndPage")) return static_cast<int>(*result);
  if (!dc->page) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  dc->pages.push_back(std::move(dc->page));
  return 1;
}

// A page still open is kept as the last page. Without page_output the pages go back to the pool
// and nothing is recorded. Otherwise a copy sharing the pages is queued, and EndDoc returns 1
// before anything is written; a failed write shows only as a job missing from printed_jobs.
int WINAPI EndDoc(HDC hdc) {
  DeviceContext* dc = find(hdc);
  if (dc == nullptr) return SP_ERROR;
  if (const auto result = dc->injected("EndDoc")) return static_cast<int>(*result);
  if (!dc->document_open) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  if (dc->page) dc->pages.push_back(std::move(dc->page));
  if (!dc->page_output) {
    std::vector<Pixbuf> pages = std::move(dc->pages);
    close_document(*dc);
    for (auto& page : pages) recycle(std::move(page));
    return 1;
  }
  auto finished = std::make_shared<const DeviceContext>(*dc);
  close_document(*dc);
  // May block while the queue already holds 16 jobs.
  output_queue().push(std::move(finished));
  return 1;
}

// Traced before the lookup, like DeleteDC. Its pages are freed, not pooled.
int WINAPI AbortDoc(HDC hdc) {
  vlm_stand_in::trace_event("AbortDoc");
  DeviceContext* dc = find(hdc);
  if (dc == nullptr) return SP_ERROR;
  if (const auto result = dc->injected("AbortDoc")) return static_cast<int>(*result);
  if (!dc->document_open) return SP_ERROR;
  close_document(*dc);
  return 1;
}

// Returns the previous mode; a mode outside BLACKONWHITE to HALFTONE returns 0 and changes
// nothing.
int WINAPI SetStretchBltMode(HDC hdc, int mode) {
  DeviceContext* dc = find(hdc);
  if (dc == nullptr) return 0;
  if (const auto result = dc->injected("SetStretchBltMode")) return static_cast<int>(*result);
  if (mode < BLACKONWHITE || mode > HALFTONE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int previous = dc->stretch_mode;
  dc->stretch_mode = mode;
  return previous;
}

// Accepts only uncompressed 32-bit DIBs copied with SRCCOPY onto an open page. Destination
// coordinates are inside the printable area; success returns src_height, even when clipping leaves
// nothing to draw.
int WINAPI StretchDIBits(HDC hdc, int x_dest, int y_dest, int dest_width, int dest_height,
                         int x_src, int y_src, int src_width, int src_height, const void* bits,
                         const BITMAPINFO* info, UINT usage, DWORD rop) {
  DeviceContext* dc = find(hdc);
  if (dc == nullptr) return 0;
  if (const auto result = dc->injected("StretchDIBits")) return static_cast<int>(*result);
  if (bits == nullptr || info == nullptr || usage != DIB_RGB_COLORS || rop != SRCCOPY ||
      info->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) || info->bmiHeader.biPlanes != 1 ||
      info->bmiHeader.biBitCount != 32 || info->bmiHeader.biCompression != BI_RGB ||
      info->bmiHeader.biWidth <= 0 || info->bmiHeader.biHeight == 0 || src_width <= 0 ||
      src_height <= 0 || !dc->page) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::int64_t bitmap_width = info->bmiHeader.biWidth;
  const bool top_down = info->bmiHeader.biHeight < 0;
  const std::int64_t bitmap_height =
      top_down ? -static_cast<std::int64_t>(info->bmiHeader.biHeight) : info->bmiHeader.biHeight;
  const auto* source = static_cast<const BYTE*>(bits);
  // 32-bit rows need no padding, so each row is width times 4 bytes.
  const std::size_t source_stride = static_cast<std::size_t>(bitmap_width) * 4;

  // The destination rectangle, normalised; a negative extent mirrors.
  std::int64_t left = x_dest, top = y_dest, width = dest_width, height = dest_height;
  const bool mirror_x = width < 0, mirror_y = height < 0;
  if (mirror_x) left += width, width = -width;
  if (mirror_y) top += height, height = -height;
  if (width == 0 || height == 0) return src_height;

  // Visible part: the printable area.
  const std::int64_t x0 = std::max<std::int64_t>(left, 0);
  const std::int64_t x1 = std::min<std::int64_t>(left + width, dc->printable_width);
  const std::int64_t y0 = std::max<std::int64_t>(top, 0);
  const std::int64_t y1 = std::min<std::int64_t>(top + height, dc->printable_height);
  if (x0 >= x1 || y0 >= y1) return src_height;

  // Nearest source pixel of each destination pixel's centre.
  std::vector<std::int64_t> columns(static_cast<std::size_t>(x1 - x0));
  for (std::int64_t x = x0; x < x1; ++x) {
    std::int64_t k = x - left;
    if (mirror_x) k = width - 1 - k;
    // Centre sampling: src_width 100 onto width 200 gives k 0 and 1 both column 0 and k 2 column
    // 1. Mirroring counts k from the far edge.
    columns[static_cast<std::size_t>(x - x0)] = x_src + (2 * k + 1) * src_width / (2 * width);
  }

  GdkPixbuf* page = dc->page.get();
  guchar* pixels = gdk_pixbuf_get_pixels(page);
  const int page_stride = gdk_pixbuf_get_rowstride(page);
  for (std::int64_t y = y0; y < y1; ++y) {
    std::int64_t k = y - top;
    if (mirror_y) k = height - 1 - k;
    const std::int64_t row_in_rect = (2 * k + 1) * src_height / (2 * height);
    // Source rows counted from the top of the picture; bottom-up DIBs start at the bottom row.
    const std::int64_t picture_row =
        top_down ? y_src + row_in_rect : bitmap_height - 1 - (y_src + src_height - 1 - row_in_rect);
    // Rows or columns outside the bitmap leave the page as it was.
    if (picture_row < 0 || picture_row >= bitmap_height) continue;
    const std::int64_t memory_row = top_down ? picture_row : bitmap_height - 1 - picture_row;
    const BYTE* src_row = source + static_cast<std::size_t>(memory_row) * source_stride;
    guchar* dst = pixels + static_cast<std::ptrdiff_t>(dc->offset_y + y) * page_stride +
                  static_cast<std::ptrdiff_t>(dc->offset_x + x0) * 3;
    for (const std::int64_t column : columns) {
      if (column >= 0 && column < bitmap_width) {
        const BYTE* p = src_row + static_cast<std::size_t>(column) * 4;
        // DIB pixels are B, G, R, A in memory; alpha is dropped.
        dst[0] = p[2];
        dst[1] = p[1];
        dst[2] = p[0];
      }
      dst += 3;
    }
  }
  return src_height;
}

namespace vlm_stand_in {

// Contexts made by CreateDCW and not yet deleted.
long live_device_contexts() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return static_cast<long>(reg.contexts.size());
}

long open_documents() { return open_document_count.load(); }

void flush_page_output() { output_queue().flush(); }

// Waits for the writers first, so every job ended before this call is either listed or failed.
// Returns a copy.
std::vector<PrintedJob> printed_jobs() {
  flush_page_output();
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.printed;
}

// XDG_DATA_HOME counts only when absolute, HOME only when non-empty; the temporary directory is
// the last resort. With HOME /h this gives /h/.local/share/<folder>/printed.
std::filesystem::path default_output_dir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != 0) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  const auto folder = program_folder_name();
  return base / (folder.empty() ? std::string("vlm_stand_in") : folder) / "printed";
}

}  // namespace vlm_stand_in
