#include "server/print_job.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/logging.h"
#include "print/printer_list.h"
#include "print/settings.h"
#include "print/windows/print_document.h"
#include "server/base64.h"
#include "server/blocking.h"
#include "server/job_files.h"
#include "server/print_work.h"
#include "windows_print/gdi_renderer.h"

namespace vlm_print_server::server {
namespace {

constexpr const char* kTarget = "vlm_print_server::server";

using JobResult = std::expected<JobSuccess, std::string>;

void log_cleanup_failure(const std::filesystem::path& path, std::string_view error) {
  VLM_WARN(kTarget, "⚠ Print server: Failed to clean up temporary print file '{}': {}",
           path_text(path).value_or(path.string()), error);
}

boost::asio::awaitable<void> remove_after_delay(std::filesystem::path path,
                                                std::shared_ptr<WaitingJobFiles> waiting,
                                                boost::asio::thread_pool* pool,
                                                std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;  // the runtime is going away: the file stays, as when the process ends
  if (!waiting->take(path)) co_return;  // removed early, to keep the folder within its bound
  auto removed = co_await run_blocking(pool, [&path] { return remove_job_file(path); });
  if (!removed) log_cleanup_failure(path, removed.error());
}

void log_left_files_removed(std::size_t removed) {
  if (removed > 0) {
    VLM_INFO(kTarget, "✓ Print server: Removed {} job files left by an earlier run", removed);
  }
}

// The job files of an earlier run that were too young to remove at the start, each removed when
// it reaches the age (oldest first); one line for those it removed, as at the start.
boost::asio::awaitable<void> remove_when_old(std::vector<LeftJobFile> files,
                                             std::chrono::milliseconds age,
                                             boost::asio::thread_pool* pool) {
  using FileClock = std::filesystem::file_time_type::clock;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::size_t removed = 0;
  for (const LeftJobFile& file : files) {
    const auto wait = file.written + age - FileClock::now();
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::max(wait, FileClock::duration::zero())));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) break;  // the runtime is going away: the files stay, as when the process ends
    const auto gone = co_await run_blocking(
        pool, [&file]() -> std::expected<bool, std::string> { return remove_left_job_file(file); });
    if (gone && *gone) ++removed;
  }
  log_left_files_removed(removed);
}

// A job that fails once its file exists takes the file with it: badges are personal data, and
// failing jobs would otherwise fill the folder.
boost::asio::awaitable<void> remove_now(const ServiceContext& ctx,
                                        const std::filesystem::path& path) {
  auto removed =
      co_await run_blocking(ctx.blocking_pool, [&path] { return remove_job_file(path); });
  if (!removed) log_cleanup_failure(path, removed.error());
}

// The printer of the job: the stored selection, else the default choice. With a healthy store
// the selection lock stays held while the default is chosen, so that a selection arriving
// meanwhile waits rather than racing the choice.
std::expected<std::string, std::string> job_printer(SelectedPrinterStore& selection) {
  auto guard = selection.lock();
  if (!guard.poisoned()) {
    if (guard.value()) return *guard.value();
    return choose_default_printer();
  }
  VLM_WARN(kTarget,
           "⚠ Print server: Internal state error (mutex poisoned), attempting recovery for "
           "printer selection");
  std::optional<std::string> stored = guard.value();
  guard.unlock();
  if (stored) return std::move(*stored);
  return choose_default_printer();
}

std::optional<print::PrintSettings> job_settings(PrinterSettingsStore& store) {
  auto guard = store.lock();
  if (guard.poisoned()) {
    VLM_WARN(kTarget,
             "⚠ Print server: Failed to retrieve printer settings from app state: {}. Using "
             "default settings.",
             POISONED_LOCK_ERROR);
    return std::nullopt;
  }
  return guard.value();
}

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

std::expected<std::string, std::string> choose_default_printer_from(
    const std::vector<std::string>& printer_ids) {
  if (printer_ids.empty()) return std::unexpected(std::string("No printers available"));
  for (const auto& id : printer_ids) {
    if (id.find(DEFAULT_PRINTER_MARK) != std::string::npos) return id;
  }
  return printer_ids.front();
}

std::expected<std::string, std::string> choose_default_printer() {
  auto printers = print::read_printer_info_list(print::list_printers_json());
  if (!printers) return std::unexpected("Failed to parse printers: " + printers.error());
  std::vector<std::string> ids;
  ids.reserve(printers->size());
  for (auto& printer : *printers) ids.push_back(std::move(printer.id));
  return choose_default_printer_from(ids);
}

void cleanup_temp_file(std::filesystem::path path, const ServiceContext& context) {
  boost::asio::co_spawn(context.executor,
                        remove_after_delay(std::move(path), context.waiting_job_files,
                                           context.blocking_pool, context.cleanup_delay),
                        boost::asio::detached);
}

void remove_files_of_earlier_runs(const ServiceContext& context, std::chrono::milliseconds age) {
  std::filesystem::path dir = context.job_dir;
  if (dir.empty()) {
    auto found = default_job_dir();
    if (!found) return;
    dir = std::move(*found);
  }
  LeftJobFiles left = remove_stale_job_files(dir, age);
  log_left_files_removed(left.removed);
  if (!left.younger.empty()) {
    boost::asio::co_spawn(context.executor,
                          remove_when_old(std::move(left.younger), age, context.blocking_pool),
                          boost::asio::detached);
  }
}

boost::asio::awaitable<JobResult> process_print_request(PrintRequest request,
                                                        const ServiceContext& context,
                                                        std::string peer) {
  // Made outside the co_await: GCC 12 mishandles by-value temporaries inside one.
  auto job = process_print_request(std::move(request), context, SELECTED_PRINTER.get(),
                                   PRINTER_SETTINGS.get(), std::move(peer));
  co_return co_await std::move(job);
}

boost::asio::awaitable<JobResult> process_print_request(PrintRequest request,
                                                        const ServiceContext& context,
                                                        SelectedPrinterStore& selection,
                                                        PrinterSettingsStore& settings_store,
                                                        std::string peer) {
  const ServiceContext ctx = context;

  if (request.image.size() > MAX_BASE64_SIZE) {
    co_return std::unexpected(std::string("Image too large (max 50MB)"));
  }
  // Decoded over the text itself: a large image is held once, not twice.
  std::string image = std::move(request.image);
  if (auto decoded = decode_base64_in_place(image); !decoded) {
    co_return std::unexpected("Failed to decode base64: " + decoded.error());
  }
  if (image.size() > MAX_IMAGE_SIZE) {
    co_return std::unexpected(std::string("Decoded image too large (max 50MB)"));
  }
  const std::string extension = choose_extension(request.format, image);

  std::filesystem::path dir = ctx.job_dir;
  if (dir.empty()) {
    auto found = default_job_dir();
    if (!found) co_return std::unexpected(std::move(found.error()));
    dir = std::move(*found);
  }
  // The folder and the file in one trip to the pool: each trip costs two thread wake-ups, and
  // the steps still run one after the other, each only when the one before it succeeded.
  // The gate's share is read from the image's header in the same trip: the job asks for it
  // before it runs. A header that cannot be read asks for nothing; the print then says why.
  const auto clock = ctx.job_clock;
  std::uint64_t gate_bytes = 0;
  auto written = co_await run_blocking(
      ctx.blocking_pool,
      [&dir, &extension, &image, &gate_bytes, clock]() -> std::expected<JobFile, std::string> {
        if (auto prepared = prepare_job_dir(dir); !prepared)
          return std::unexpected(std::move(prepared.error()));
        if (!path_text(dir))
          return std::unexpected(std::string("Failed to convert path to string"));
        auto file = write_job_file(dir, process_job_numbers(), clock(), extension, image);
        if (file) {
          gate_bytes =
              windows_print::gdi_renderer::image_gate_bytes(*path_text(file->path)).value_or(0);
        }
        return file;
      });
  if (!written) co_return std::unexpected(std::move(written.error()));
  const std::uint64_t file_size = image.size();
  std::string().swap(image);
  const JobFile file = std::move(*written);
  const std::string file_text = *path_text(file.path);

  // The printer, the settings and the print on the print pool once the gate lets the job in:
  // choosing the default printer asks the spooler, which may take its time too.
  std::expected<std::string, std::string> printer;
  std::optional<print::PrintSettings> settings;
  ServicePrintJobs& jobs = ctx.print_jobs ? *ctx.print_jobs : process_print_jobs();
  auto printing =
      run_print(jobs, windows_print::gdi_renderer::GateTurn{std::move(peer), gate_bytes},
                [&printer, &settings, &selection, &settings_store, &file_text](
                    const ServicePrintJobs::Pass& pass) -> std::expected<void, std::string> {
                  try {
                    printer = job_printer(selection);
                    if (!printer) return std::unexpected(printer.error());
                    settings = job_settings(settings_store);
                    // No store lock is held while it prints.
                    return print::windows::print_document(*printer, file_text, settings, pass);
                  } catch (...) {
                    return std::unexpected(exception_text(std::current_exception()));
                  }
                });
  std::expected<void, std::string> printed = co_await std::move(printing);
  if (!printed) {
    co_await remove_now(ctx, file.path);
    co_return std::unexpected(std::move(printed.error()));
  }

  // Printed: the file waits for its delayed removal, unless the folder's bound wants it (or
  // older ones) gone now.
  const std::vector<std::filesystem::path> over_bound =
      ctx.waiting_job_files->add(file.path, file_size);
  cleanup_temp_file(file.path, ctx);
  for (const auto& path : over_bound) co_await remove_now(ctx, path);
  co_return JobSuccess{fmt::format("Print job sent to {} with settings: {}", *printer,
                                   print::format_print_settings_debug(settings)),
                       std::to_string(file.number)};
}

}  // namespace vlm_print_server::server
