#pragma once
// One print job: bound and decode the image, write it to a job file of its own, take the
// printer and the settings from the stores, print, and leave the file to a delayed clean-up.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "print/stores.h"
#include "server/http_types.h"
#include "server/job_files.h"
#include "server/print_request.h"

namespace vlm_print_server::server {

inline constexpr std::size_t MAX_IMAGE_SIZE = 52'428'800;               // 50 MiB decoded
inline constexpr std::size_t MAX_BASE64_SIZE = MAX_IMAGE_SIZE * 4 / 3;  // 69,905,066 symbols
inline constexpr std::chrono::seconds CLEANUP_DELAY{30};
inline constexpr std::string_view DEFAULT_PRINTER_MARK = "QL";

struct JobSuccess {
  std::string message;  // "Print job sent to {} with settings: {}"
  std::string job_id;   // the number in the job file's name
};

// The first printer id containing "QL", else the first; "No printers available" for none.
std::expected<std::string, std::string> choose_default_printer_from(
    const std::vector<std::string>& printer_ids);
// The same over the installed printers. Error also "Failed to parse printers: {}".
std::expected<std::string, std::string> choose_default_printer();

// Runs one job. File work goes to the context's blocking pool; the print (with the choice of
// printer and settings) waits at the pixel gate, in the turn of the client's address `peer`, and
// runs on the print pool: the calling worker is free meanwhile. The stores default to the
// process-wide ones.
boost::asio::awaitable<std::expected<JobSuccess, std::string>> process_print_request(
    PrintRequest request, const ServiceContext& context, std::string peer = {});
boost::asio::awaitable<std::expected<JobSuccess, std::string>> process_print_request(
    PrintRequest request, const ServiceContext& context, SelectedPrinterStore& selection,
    PrinterSettingsStore& settings, std::string peer = {});

// At a service's start: removes the job files that an earlier service left in the context's job
// folder (empty: the default one) older than `age`, with one Info line when there were any, and
// removes the younger ones when they reach that age, as their own jobs would have (a task on the
// context's executor, with one more such line when it has removed any; the files stay when the
// service ends first). Runs once the service holds
// the port, so no other service's job can still be running on it.
void remove_files_of_earlier_runs(const ServiceContext& context, std::chrono::milliseconds age);

// Removes the job file after the context's clean-up delay, as a task of its own on the context's
// executor, if it is still among the context's waiting job files (it is taken off them); a
// failure is logged. A printed job's file is added to them first, and the files that the
// folder's bound then wants gone are removed at once.
void cleanup_temp_file(std::filesystem::path path, const ServiceContext& context);

}  // namespace vlm_print_server::server
