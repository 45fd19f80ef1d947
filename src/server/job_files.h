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
#include <vector>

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

// A job file that an earlier run left, as it was when it was found.
struct LeftJobFile {
  std::filesystem::path path;
  std::filesystem::file_time_type written;
};

struct LeftJobFiles {
  std::size_t removed = 0;           // older than the age: removed
  std::vector<LeftJobFile> younger;  // not yet that old: left for later, oldest first
};

// Looks at the job files ("print_{number}.{extension}", regular files only) in `dir`, which a
// service left behind when it ended before their delayed removal: removes those last written more
// than `age` ago and gives the others. A missing folder has none.
LeftJobFiles remove_stale_job_files(const std::filesystem::path& dir,
                                    std::filesystem::file_time_type::duration age);

// Removes a left job file, unless it has been written since it was found (a new job's file of
// the same name). True when it was removed.
bool remove_left_job_file(const LeftJobFile& file);

// The path as UTF-8 text, or nothing when it is not valid Unicode.
std::optional<std::string> path_text(const std::filesystem::path& path);

}  // namespace vlm_print_server::server
