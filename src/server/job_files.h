#pragma once
// The job files: where they live, how they are named and created, and how they go away.
//
// On Windows the folder is "vlm-print-server" in the user's own temporary folder. Elsewhere the
// temporary folder is shared by every user, so the folder is kept the user's own: under
// $XDG_RUNTIME_DIR when set, else "vlm-print-server-{uid}" in the temporary folder; it is made
// with mode 0700 and refused when it is a link or belongs to someone else, and job files are
// created exclusively without following links.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vlm_print_server::server {

inline constexpr std::string_view JOB_DIR_NAME = "vlm-print-server";

// Milliseconds since 1970 by the system clock; 0 when the clock stands before 1970.
std::uint64_t job_timestamp_ms();

// The folder the job files go to when the service is given none.
std::expected<std::filesystem::path, std::string> default_job_dir();

// Creates the folder (and its missing parents) and checks that it is safe to use.
// Error: "Failed to create temp directory: {}".
std::expected<void, std::string> prepare_job_dir(const std::filesystem::path& dir);

// The caller's format when it names one of png, jpg, jpeg, bmp, gif, pdf (any case), spelled as
// sent; otherwise the image's leading bytes decide: jpg, pdf, else png.
std::string choose_extension(const std::optional<std::string>& format, std::string_view image);

// "print_{number}.{extension}"
std::string job_file_name(std::uint64_t number, std::string_view extension);

struct JobFile {
  std::filesystem::path path;
  std::uint64_t number = 0;  // the job id: the number in the file's name
};

// Creates a new job file named from `number` (the next number on a clash with an existing file)
// and writes the bytes. A failed write removes what it created.
// Error: "Failed to save image: {}".
std::expected<JobFile, std::string> write_job_file(const std::filesystem::path& dir,
                                                   std::uint64_t number, std::string_view extension,
                                                   std::string_view bytes);

// Removes one job file. Error: the system's text, "{message} (os error {code})".
std::expected<void, std::string> remove_job_file(const std::filesystem::path& path);

// Removes the job files ("print_{number}.{extension}", regular files only) in `dir` that were
// last written more than `age` ago: files a service left behind when it ended before their
// delayed removal. Younger files may belong to a job that still runs and are not touched.
// Gives how many were removed; a missing folder has none.
std::size_t remove_stale_job_files(const std::filesystem::path& dir,
                                   std::filesystem::file_time_type::duration age);

// The path as UTF-8 text, or nothing when it is not valid Unicode.
std::optional<std::string> path_text(const std::filesystem::path& path);

}  // namespace vlm_print_server::server
